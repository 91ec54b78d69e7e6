// KXTransceiverServerL1HTTP: the HTTP/1.1 server: request assembly, answers and the access log.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/kxsocketservers.h"

class KXAnswerTally;
class KXTransceiverClient;

// The HTTP/1.1 server. The bytes of each connection are fed into one partial message per
// connection until the parser reports it complete; the message then goes to the request handler
// in a work item (see KXTransceiverServer; a listening server works its connections off on one
// lane per socket loop of its engine, each connection in the lane of its loop), which normally
// answers it at once through the engine's send, which calls sendAnswer. Every answer is reported
// as one access-log line (event 7, "logging") once its bytes have left, or were dropped with their
// connection; bytes counts what left:
//   remote - scheme - [ctime] "METHOD target" --> status bytes "referer" "user agent"
// where the values copied from the request have control bytes, '"' and '\' written as \xNN.
//
// Bytes that follow a complete request are the start of the next one (pipelining); a request
// with more body bytes than its Content-Length, or one the handler refuses at its head, closes
// the connection without an answer; a malformed request is answered 400 and the connection
// closes. A request whose handling throws is answered 500 and the server goes on. A request head
// not complete within the handler's head time limit from its first byte ends the connection; an
// HTTP/1.1 request that expects it gets "HTTP/1.1 100 Continue" once its head is accepted and
// before its body has come. After a listening server's plain connection ends its input (a
// half-close), every request received before is answered, then the connection closes.
//
// Fairness and order: one work item takes at most a few requests of a connection (or a few
// hundred KiB of them) and then queues the connection again behind the others; the bytes behind
// the requests taken wait in the connection, moved, never copied per request. A request whose
// answer the handler defers (a program's run) holds the connection's later requests back until
// that answer has come, so answers leave in the order of their requests while other connections
// are served. A connection whose unsent answers pass their bound is not worked off until they
// drain.
//
// The state of each connection lies in the shard of its lane. A shard's requests mutex guards its
// partial requests and reply channels; it is never held while a message's mutex is taken or the
// handler runs (a message's mutex comes before it).
class KXTransceiverServerL1HTTP : public KXTransceiverServerL0Socket {
public:
  // Server role.
  KXTransceiverServerL1HTTP(KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader,
                            KXTransceiver *transceiver, std::string handlerId,
                            std::string serviceId, std::string notifyTarget,
                            KXServerCallback callback, std::string typeText);
  // Client role.
  KXTransceiverServerL1HTTP(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                            std::string handlerId, std::string serviceId,
                            std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
                            KXServerCallback callback, std::string typeText);
  ~KXTransceiverServerL1HTTP() override;

  // Queues the connection for the buffer-process job and wakes it.
  void signalData(std::string connectionId) override;
  // Works the connection off at once on the receive loop's thread when no work waits; else as
  // signalData.
  void signalArrival(const std::string &connectionId) override;
  // Moves the connection's input into its partial message and hands complete messages on.
  void _bufferworkfunction(const std::string &connectionId, const std::string &handlerId) override;
  // Queues the head and then the file or the body on the connection, wakes the send loop and
  // reports the access-log line. True while the server is active (also when the connection is
  // gone: nothing is sent then), false when it is not.
  bool sendAnswer(const std::string &connectionId, KXXHeader *message) override;

  // A listening server's plain connections stay after the client's end of input (a half-close)
  // until every request received before it has been answered.
  std::shared_ptr<KXTransceiverConnection>
  _createConnection(KXTransceiver &transceiver, std::string ownerId, KXServerCallback_t &record,
                    std::shared_ptr<KXSocketIPvx> &socket) override;

  // The number of partial requests kept, for tests and diagnostics.
  std::size_t partialRequestCount();
  // The number of answers queued on connections so far (their log lines come once they have
  // left), for tests and diagnostics.
  std::uint64_t answersQueued() const { return answersQueued_.load(); }

protected:
  void _connectionRemoved(const std::string &connectionId) override;

private:
  // The connection's partial message, made (with its reply channel) when there is none.
  std::shared_ptr<KXXHeader> _partialRequest(const std::string &connectionId,
                                             KXTransceiverConnection &connection,
                                             KXTransceiverClient &handler);
  // What feeding one message came to.
  enum class Fed { NeedMore, Stop, Done, AwaitAnswer };
  // Feeds the message and acts on the result.
  Fed _handleInput(const std::shared_ptr<KXXHeader> &message,
                   const std::shared_ptr<KXTransceiverConnection> &connection,
                   KXTransceiverClient &handler);
  // After the client's end of input, once nothing received waits and no answer is awaited: the
  // connection ends when its output has gone.
  void _endAfterInput(KXTransceiverConnection &connection, const std::string &connectionId);
  // Queues a work item for the connection unless one waits already.
  void _queueConnection(const std::string &connectionId);
  // Leaves the answer's reply channel when the server joined it to answer (client role).
  void _leaveReplyChannel(const std::string &channel);
  // The tally of an answer on the connection: it reports the access-log line once the answer's
  // buffers have gone, with the bytes that left.
  std::shared_ptr<KXAnswerTally> _makeTally(KXTransceiverConnection &connection,
                                            KXXHeader &message);
  // The buffer, made to count what leaves of it into the tally (`size` bytes in all).
  static std::unique_ptr<KXStringBuf> _counted(std::unique_ptr<KXStringBuf> buffer,
                                               std::uint64_t size,
                                               const std::shared_ptr<KXAnswerTally> &tally);
  // Forgets the connection: its partial message, and its reply channel (closed by its owner).
  void _forgetConnection(const std::string &connectionId, KXTransceiverClient *handler);
  // A listening server's work that ended its connection forgets it at once (in its lane).
  void _forgetIfRemoved(const std::string &connectionId, KXTransceiver &engine,
                        KXTransceiverClient *handler);
  // Whether any state of the connection is kept (work, a partial request, a reply channel).
  // Takes only the work lock.
  bool _remembers(const std::string &connectionId);

  // The work state of each connection.
  struct ConnectionWork {
    bool queued = false;             // a work item for it waits
    bool dispatching = false;        // a request of it is with the handler
    bool answeredInDispatch = false; // that request's answer came meanwhile
    bool awaitingAnswer = false;     // its later requests wait for a deferred answer
    bool closeAfterAnswer = false;   // and the connection ends after that answer
  };
  // The state of the connections of one lane, so that lanes never wait for each other's locks.
  struct Shard {
    std::recursive_mutex requestsMutex;
    // The request each connection is reading; empty between requests.
    std::map<std::string, std::shared_ptr<KXXHeader>> partialRequests;
    // The reply channel opened for each connection's first request.
    std::map<std::string, std::string> replyChannels;
    // Guards work alone; nothing else is locked while it is held, so data may be signalled
    // from any thread, whatever locks that thread holds.
    std::mutex workMutex;
    std::map<std::string, ConnectionWork> work;
  };
  // One shard per lane, made with the lanes.
  void _makeShards();
  Shard &_shardOf(const std::string &connectionId) { return *shards_[laneIndex(connectionId)]; }

  std::vector<std::unique_ptr<Shard>> shards_;
  // The event callback, shared with the tallies of answers still on their way.
  std::shared_ptr<const KXServerCallback> sharedCallback_;
  std::atomic<std::uint64_t> answersQueued_{0};
};
