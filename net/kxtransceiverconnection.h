// KXTransceiverConnection: one TCP connection's input buffer, output queue and idle deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/kxjob.h"
#include "net/kxstringbuf.h"

class KXTransceiver;
class KXSocketIPvx;

// A server event record: an event code and named values. Codes: 0 none (the empty record of a
// client-role connection), 1 server created, 2 gone, 3 bind failed, 4 listening, 5 accepted,
// 6 raw-socket answer sent, 7 access-log line.
struct KXServerCallback_t {
  int event = 0;
  std::map<std::string, std::string> values;

  bool has(const std::string &name) const { return values.count(name) != 0; }
};

constexpr int kServerEventNone = 0;
constexpr int kServerEventCreated = 1;
constexpr int kServerEventGone = 2;
constexpr int kServerEventBindFailed = 3;
constexpr int kServerEventListening = 4;
constexpr int kServerEventAccepted = 5;
constexpr int kServerEventRawAnswerSent = 6;
constexpr int kServerEventLogging = 7;

// Idle time-out of a connection: nothing arrived and nothing was queued for 115 s.
constexpr std::uint64_t kConnectionTimeoutMicroseconds = kKXConnectionTimeoutMicroseconds;
// Bytes taken from a plain socket per read.
constexpr std::uint64_t kConnectionReadBytes = 2048;
// Input of at most this many bytes is copied into the message that takes it, not handed over
// with its storage.
constexpr std::uint64_t kCopiedInputBytes = 4096;
// A read turn of a plain connection reads at most this many rounds before it yields to the others.
constexpr int kConnectionReadRounds = 16;
// Unprocessed input above which a connection is no longer read, and unsent output above which it
// is neither read nor are further requests of it worked off; both go on once it falls below. A
// file answer counts with its loaded piece only. Input taken by the server but not worked off yet
// counts as input; every queued output buffer counts with its bytes and kQueuedBufferBytes for
// its own storage, so that many small answers are bounded as well as a few large ones.
constexpr std::uint64_t kConnectionInputBound = 1u << 20;
constexpr std::uint64_t kConnectionOutputBound = 4u << 20;
constexpr std::uint64_t kQueuedBufferBytes = 512;

// One connection between a socket and the server that owns it. The receive loop reads into it
// (readFromSocket), the send loop writes from it (writeToSocket), the owning server drains its
// input and queues answers on its buffer-process job, and the housekeeping thread ends it after
// the idle time-out. Every arrival of bytes is announced to the owner with a bus message of kind 8
// (kKXJobMessageDataArrived) whose subject is the connection's job id. The connection takes itself
// off the bus: its job id only names it.
//
// inputMutex_ guards the input buffer, outputMutex_ the output queue; the delivery mutex guards the
// channel name, the server record and the close call. No operation holds two of them at once
// except the destructor.
class KXTransceiverConnection : public KXJobWithTimeout {
public:
  using CloseCallback = std::function<void(KXTransceiver &, KXTransceiverConnection *)>;

  // `ownerId` receives the data-arrived messages, `notifyTarget` the engine's removal notice;
  // `record` is the accepting server's event record (event 5 with "remoteaddress" and the other
  // peer keys), kept as a copy; `closeCallback` ends the connection (the servers' callback makes
  // the engine forget it). The time-out is the idle time-out, given only by tests.
  KXTransceiverConnection(KXTransceiver &transceiver, const std::string &ownerId,
                          const std::string &notifyTarget, const KXServerCallback_t &record,
                          CloseCallback closeCallback,
                          std::uint64_t timeoutMicroseconds = kConnectionTimeoutMicroseconds);
  KXTransceiverConnection(const KXTransceiverConnection &) = delete;
  KXTransceiverConnection &operator=(const KXTransceiverConnection &) = delete;
  ~KXTransceiverConnection() override;

  // Accepts and ignores every message.
  bool onMessage(const KXJobMessage &message) override;
  // Record the channel name under the delivery mutex, then the job's own operation.
  bool joinChannel(const std::string &channelId) override;
  bool leaveCurrentChannel(const std::string &channelId) override;

  // Leaves the current bus channel, empties the input, drops every queued answer and clears both
  // flags (and a pending close-after-output wish). Waits for a write turn in progress.
  virtual void resetBuffers();
  // Ends the connection now: clears the active flag (the idle deadline no longer restarts) and
  // calls the close callback, at most once.
  virtual void invokeCallback();
  // Queues a copy of the bytes (an empty buffer for a count of 0, which the next write turn
  // drops); `written` becomes `count`. Restarts the idle deadline. Always 0.
  virtual int queueBytes(const char *bytes, std::uint64_t count, std::uint64_t &written);
  // Takes a buffer that holds unread bytes into the queue (the connection owns it now) and gives
  // the caller a fresh empty one; an empty or missing buffer stays with the caller. Restarts the
  // idle deadline. Always 0.
  virtual int queueBuffer(std::unique_ptr<KXStringBuf> &buffer);
  // The same for a caller that would drop the fresh buffer: none is made.
  void queueTaken(std::unique_ptr<KXStringBuf> buffer);
  // Appends the front buffer's unread bytes to `text`; consumes nothing.
  virtual void peekOutput(std::string &text);
  // Appends at most `maxBytes` of the front buffer's unread bytes to `text`; consumes nothing.
  void peekOutputPrefix(std::string &text, std::uint64_t maxBytes);
  // Consumes up to `count` bytes of the front buffer; a front buffer left without unread bytes is
  // dropped, and an empty queue clears the pending flag (and closes the connection when a close
  // after output was asked for).
  virtual void consumeOutput(std::uint64_t count);
  // One write turn: writes queued buffers straight from their read positions (one writev over the
  // first few) and consumes what the socket took; the rest stays queued for the next turn.
  virtual void writeToSocket(KXSocketIPvx &socket);
  // Appends received bytes to the input, restarts the idle deadline and posts the data-arrived
  // message (after releasing the input lock). No bytes: nothing happens. Always 0.
  virtual int appendInput(const char *bytes, std::uint64_t count);
  // One read turn: reads what the socket has, in pieces of 2048 bytes, into the input buffer (one
  // data-arrived message per piece). The number of bytes read; 1 when the socket had nothing yet
  // (the read would block or was interrupted), which is not end of stream; 0 when the peer closed
  // and -1 after a read error. The receive loop ends the connection on a result below 1.
  virtual std::int64_t readFromSocket(KXSocketIPvx &socket);
  // Moves every unread input byte to the end of `target` and empties the input buffer (so a long
  // connection does not keep what it received); clears the unread flag. The number moved. A
  // target that never held bytes takes the buffer itself, without a copy.
  virtual std::uint64_t drainInput(KXStringBuf &target);
  // As drainInput, but the bytes moved go on counting against the input bound until the server
  // gives back what it did not work off (returnInput) or keeps them for a request it is still
  // reading (settleInput): pipelined requests taken in one piece are not a license to read more.
  std::uint64_t takeInput(KXStringBuf &target);
  // Puts bytes that were taken but not worked off (requests behind the one worked off) back in
  // front of the input, where they count against the input bound; `bytes` is left empty. The
  // input then counts what it holds. Posts no arrival notice.
  void returnInput(KXStringBuf &bytes);
  // The bytes taken stay with the server (the request it is reading, within its own limits): the
  // input counts only what it holds.
  void settleInput();

  // The receive loop stops reading the connection because a bound is passed: true when it stays
  // stopped until the connection falls below its bounds (which asks the engine to read it again);
  // false when it fell below meanwhile and reading goes on.
  bool holdReading();
  // The owning server stops working off requests because the output bound is passed: true when it
  // stays stopped until the output falls below (which posts a data-arrived notice); false when it
  // fell below meanwhile.
  bool holdProcessing();
  bool inputOverBound() const { return inputBytes_.load() > kConnectionInputBound; }
  bool outputOverBound() const {
    return outputBytes_.load() + queuedBuffers_.load() * kQueuedBufferBytes >
           kConnectionOutputBound;
  }
  // Unsent output bytes held by the connection (loaded pieces of files only).
  std::uint64_t outputBytes() const { return outputBytes_.load(); }
  // Whether any thread may give the connection a write turn as soon as output is queued (the
  // engine then writes at once from the queueing thread); a TLS connection keeps its turns on the
  // socket loops.
  virtual bool writesFromAnyThread() const { return true; }
  // Whether a large file may go from its descriptor to the socket without being loaded (a plain
  // connection); a TLS connection encrypts what it sends.
  virtual bool sendsFilesDirectly() const { return true; }
  // Whether buffers queued one after another leave in one write (a plain connection gathers
  // them); a TLS connection writes each buffer as records of its own.
  virtual bool gathersWrites() const { return true; }

  // Whether the send loop should offer this connection a write turn once its socket is writable:
  // output is pending. A TLS connection also asks for one when a read waits for the socket to
  // become writable, and not while a write waits for input.
  virtual bool wantsWriteTurn() { return hasPendingOutput(); }
  // Whether the receive loop should run a read turn without waiting for the socket: received
  // bytes wait inside the connection (a TLS connection's decrypted record). Never for a plain
  // connection.
  virtual bool wantsReadTurn() { return false; }

  // The same as invokeCallback.
  void close() { invokeCallback(); }
  // Asked by the housekeeping thread when the idle deadline has passed: true (and the deadline
  // restarts) when the kernel still holds unsent bytes of this connection and their amount changed
  // since the last question, so a slow peer is still taking a download that left the queue.
  bool sendQueueStillDraining(int descriptor);
  // Asks for the connection to end once everything queued has been written: at once when nothing
  // is queued, else when a write turn empties the queue.
  void closeAfterOutput();
  bool closeAfterOutputRequested() const { return closeAfterOutput_.load(); }
  // Whether the socket was ever entered into the engine's send set (only sockets whose output
  // waited for them are): a removal takes it out of that set only then.
  bool enteredSendSet() const { return enteredSendSet_.load(); }
  void markEnteredSendSet() { enteredSendSet_.store(true); }
  // The owner answers what the connection received after the peer ended its input (a
  // half-close) and ends the connection itself: the receive loop then stops reading it at the
  // end of its input instead of ending it.
  void setAnswersAfterEndOfInput() { answersAfterEndOfInput_.store(true); }
  bool answersAfterEndOfInput() const { return answersAfterEndOfInput_.load(); }
  // A deadline of the owner's beside the idle one (a request head that must be complete by
  // then), this many microseconds from now; 0 clears it. The connection times out once it has
  // passed.
  void setOwnerDeadline(std::uint64_t microseconds);
  bool hasOwnerDeadline() const { return ownerDeadline_.load() != 0; }
  // The idle time-out, or the owner's deadline.
  bool isTimedOut() override;
  // The peer ended its input: marks it and tells the owner as an arrival would.
  void endInput();
  bool inputEnded() const { return inputEnded_.load(); }
  // appendInput without bytes; nothing happens. The receive loop calls it before each wait.
  void touch() { appendInput(nullptr, 0); }

  std::string channelName();
  bool isInChannel(const std::string &channelId);
  const KXServerCallback_t &serverRecord();
  // The same record, for a message of the connection to keep without a copy.
  std::shared_ptr<const KXServerCallback_t> sharedServerRecord();
  bool hasPendingOutput() const { return outputPending_.load(); }
  bool hasUnreadInput() const { return unreadInput_.load(); }
  // Unread input bytes and queued output buffers, for tests and diagnostics.
  std::uint64_t inputSize();
  std::size_t queuedBufferCount();
  std::string ownerId() const { return ownerId_; }
  std::string notifyTarget() const { return notifyTarget_; }
  KXTransceiver &transceiver() { return transceiver_; }

protected:
  // appendInput without the arrival notice, for a caller that gives it once it holds no lock;
  // false when there were no bytes.
  bool _append(const char *bytes, std::uint64_t count);
  // Runs the close callback when a close after output was asked for and nothing is queued.
  void _closeIfDrained();
  // Restarts the idle deadline and takes a buffer that holds unread bytes into the queue;
  // answers whether it was taken.
  bool _enqueue(std::unique_ptr<KXStringBuf> &buffer);
  // Takes drained buffers off the front of the output queue; a buffer that loads its content in
  // pieces (a file) loads its next one instead. Under the output mutex.
  void _dropDrainedFrontNL();
  // Ends the output at the front buffer, whose source ended early (output lock held).
  void _endAtFrontNL();
  // Counts the queued buffers for the output bound (output lock held).
  void _countQueueNL() { queuedBuffers_.store(outputQueue_.size()); }
  // After input or output shrank: a stopped reading or processing goes on once the bounds allow.
  void _releaseHolds();
  // Tells the owner that input waits (a data-arrived notice); `fromReceiveLoop` when the
  // connection's loop read it in its read turn.
  void _announceArrival(bool fromReceiveLoop);

private:
  KXTransceiver &transceiver_;
  std::atomic<int> kernelQueued_{0};
  std::string ownerId_;
  std::string notifyTarget_;
  std::mutex inputMutex_;
  KXStringBuf inputBuffer_;
  std::atomic<bool> unreadInput_{false};
  std::mutex outputMutex_;
  std::deque<std::unique_ptr<KXStringBuf>> outputQueue_;
  std::atomic<bool> outputPending_{false};
  CloseCallback closeCallback_;
  const std::shared_ptr<const KXServerCallback_t> serverRecordCopy_;
  std::string channelNameText_;
  std::atomic<bool> closeAfterOutput_{false};
  std::atomic<bool> closed_{false};
  // Unread input bytes and unsent output bytes, kept beside the buffers for lock-free checks.
  std::atomic<std::uint64_t> inputBytes_{0};
  std::atomic<std::uint64_t> outputBytes_{0};
  std::atomic<std::uint64_t> queuedBuffers_{0};
  std::atomic<bool> readingHeld_{false};
  std::atomic<bool> processingHeld_{false};
  std::atomic<bool> enteredSendSet_{false};
  std::atomic<bool> answersAfterEndOfInput_{false};
  std::atomic<bool> inputEnded_{false};
  std::atomic<std::int64_t> ownerDeadline_{0}; // steady-clock nanoseconds; 0 for none
};
