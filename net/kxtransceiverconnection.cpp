// KXTransceiverConnection: buffering, queued output, idle deadline and arrival notices.
#include "net/kxtransceiverconnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <sys/uio.h>

#include "net/kxcoreservices.h"
#include "net/kxsocketipvx.h"
#include "net/kxtransceiver.h"

namespace {

// Queued buffers offered to one writev; a head and its body leave together.
constexpr int kWritePieces = 8;

} // namespace

KXTransceiverConnection::KXTransceiverConnection(KXTransceiver &transceiver,
                                                 const std::string &ownerId,
                                                 const std::string &notifyTarget,
                                                 const KXServerCallback_t &record,
                                                 CloseCallback closeCallback,
                                                 std::uint64_t timeoutMicroseconds)
    : KXJobWithTimeout(timeoutMicroseconds), transceiver_(transceiver), ownerId_(ownerId),
      notifyTarget_(notifyTarget), closeCallback_(std::move(closeCallback)),
      serverRecordCopy_(std::make_shared<const KXServerCallback_t>(record)) {
  // The job id only names the connection; no bus message is ever delivered to it.
  KXJob::unregister();
}

KXTransceiverConnection::~KXTransceiverConnection() {
  unregister();
  std::unique_lock<std::recursive_mutex> delivery(deliveryMutex(), std::defer_lock);
  std::unique_lock<std::mutex> output(outputMutex_, std::defer_lock);
  std::unique_lock<std::mutex> input(inputMutex_, std::defer_lock);
  std::lock(delivery, output, input);
  outputQueue_.clear();
}

bool KXTransceiverConnection::onMessage(const KXJobMessage &) { return true; }

bool KXTransceiverConnection::joinChannel(const std::string &channelId) {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  channelNameText_ = channelId;
  return KXJobWithTimeout::joinChannel(channelId);
}

bool KXTransceiverConnection::leaveCurrentChannel(const std::string &channelId) {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  channelNameText_.clear();
  return KXJobWithTimeout::leaveCurrentChannel(channelId);
}

std::string KXTransceiverConnection::channelName() {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  return channelNameText_;
}

bool KXTransceiverConnection::isInChannel(const std::string &channelId) {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  return channelNameText_ == channelId;
}

const KXServerCallback_t &KXTransceiverConnection::serverRecord() { return *serverRecordCopy_; }

std::shared_ptr<const KXServerCallback_t> KXTransceiverConnection::sharedServerRecord() {
  return serverRecordCopy_;
}

void KXTransceiverConnection::resetBuffers() {
  {
    std::lock_guard<std::mutex> input(inputMutex_);
    leaveChannel(currentChannel());
    inputBuffer_.Clear();
    inputBytes_.store(0);
    unreadInput_.store(false);
  }
  {
    // Taking the output lock waits for a write turn in progress, which holds it.
    std::lock_guard<std::mutex> output(outputMutex_);
    outputQueue_.clear();
    _countQueueNL();
    outputBytes_.store(0);
    outputPending_.store(false);
  }
  closeAfterOutput_.store(false);
  _releaseHolds();
}

void KXTransceiverConnection::invokeCallback() {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  setActive(false);
  if (closed_.exchange(true))
    return;
  if (closeCallback_)
    closeCallback_(transceiver_, this);
}

int KXTransceiverConnection::queueBytes(const char *bytes, std::uint64_t count,
                                        std::uint64_t &written) {
  restartTimeout();
  written = count;
  auto buffer = std::make_unique<KXStringBuf>();
  if (bytes != nullptr && count > 0)
    buffer->Append(bytes, static_cast<std::size_t>(count));
  std::lock_guard<std::mutex> output(outputMutex_);
  outputBytes_.fetch_add(buffer->Size());
  outputQueue_.push_back(std::move(buffer));
  _countQueueNL();
  outputPending_.store(true);
  return 0;
}

int KXTransceiverConnection::queueBuffer(std::unique_ptr<KXStringBuf> &buffer) {
  if (_enqueue(buffer))
    buffer = std::make_unique<KXStringBuf>();
  return 0;
}

void KXTransceiverConnection::queueTaken(std::unique_ptr<KXStringBuf> buffer) { _enqueue(buffer); }

bool KXTransceiverConnection::_enqueue(std::unique_ptr<KXStringBuf> &buffer) {
  restartTimeout();
  if (!buffer || (buffer->Size() == 0 && !buffer->MoreToCome()))
    return false;
  std::lock_guard<std::mutex> output(outputMutex_);
  outputBytes_.fetch_add(buffer->Size());
  outputQueue_.push_back(std::move(buffer));
  _countQueueNL();
  outputPending_.store(true);
  return true;
}

void KXTransceiverConnection::peekOutput(std::string &text) {
  std::lock_guard<std::mutex> output(outputMutex_);
  if (!outputQueue_.empty())
    outputQueue_.front()->CopyTo(text, 0, KXStringBuf::kWholeRest);
}

void KXTransceiverConnection::peekOutputPrefix(std::string &text, std::uint64_t maxBytes) {
  std::lock_guard<std::mutex> output(outputMutex_);
  if (!outputQueue_.empty())
    outputQueue_.front()->CopyTo(text, 0, maxBytes);
}

void KXTransceiverConnection::_dropDrainedFrontNL() {
  struct Counted {
    KXTransceiverConnection &connection;
    ~Counted() { connection._countQueueNL(); }
  } counted{*this};
  while (!outputQueue_.empty()) {
    KXStringBuf &front = *outputQueue_.front();
    if (front.Size() > 0)
      return;
    if (!front.MoreToCome()) {
      outputQueue_.pop_front();
      continue;
    }
    // A buffer sent straight from its source waits at the front for the write turn.
    if (front.SendsDirectly())
      return;
    if (front.Refill()) {
      outputBytes_.fetch_add(front.Size());
      continue;
    }
    _endAtFrontNL();
  }
}

void KXTransceiverConnection::_endAtFrontNL() {
  // The front buffer's source ended before the announced length: whatever follows would be read
  // as part of this answer. The rest of the queue goes, and the connection ends once the loaded
  // bytes are out.
  std::unique_ptr<KXStringBuf> loaded = std::move(outputQueue_.front());
  outputQueue_.clear();
  outputBytes_.store(loaded->Size());
  if (loaded->Size() > 0)
    outputQueue_.push_back(std::move(loaded));
  _countQueueNL();
  closeAfterOutput_.store(true);
}

void KXTransceiverConnection::consumeOutput(std::uint64_t count) {
  {
    std::lock_guard<std::mutex> output(outputMutex_);
    if (outputQueue_.empty())
      return;
    KXStringBuf &front = *outputQueue_.front();
    const std::uint64_t taken = std::min(count, front.Size());
    front.Consume(taken);
    outputBytes_.fetch_sub(taken);
    _dropDrainedFrontNL();
    if (outputQueue_.empty())
      outputPending_.store(false);
  }
  _releaseHolds();
  _closeIfDrained();
}

void KXTransceiverConnection::writeToSocket(KXSocketIPvx &socket) {
  {
    // The lock is held across the write: the descriptor is non-blocking, so the write never
    // waits, and resetBuffers cannot free a buffer while the kernel copies from it.
    std::lock_guard<std::mutex> output(outputMutex_);
    _dropDrainedFrontNL();
    if (!outputQueue_.empty() && !outputQueue_.front()->SendsDirectly()) {
      iovec pieces[kWritePieces];
      int pieceCount = 0;
      // A file sent from its descriptor right behind these buffers joins them in one segment.
      bool fileFollows = false;
      for (const auto &buffer : outputQueue_) {
        if (buffer->SendsDirectly())
          fileFollows = pieceCount > 0 && buffer->MoreToCome();
        if (pieceCount == kWritePieces || buffer->SendsDirectly())
          break;
        if (buffer->Size() == 0)
          continue;
        pieces[pieceCount].iov_base = const_cast<char *>(buffer->ReadPointer());
        pieces[pieceCount].iov_len = static_cast<std::size_t>(buffer->Size());
        ++pieceCount;
        // A buffer still loading its source ends the write: its next piece comes first.
        if (buffer->MoreToCome())
          break;
      }
      std::uint64_t written = 0;
      socket.setMoreFollows(fileFollows);
      socket.SendVector(pieces, pieceCount, written);
      socket.setMoreFollows(false);
      // Consume what the kernel took, front first; a partly written buffer stays at the front.
      while (written > 0 && !outputQueue_.empty()) {
        KXStringBuf &front = *outputQueue_.front();
        const std::uint64_t taken = std::min(written, front.Size());
        front.Consume(taken);
        outputBytes_.fetch_sub(taken);
        written -= taken;
        if (front.Size() == 0 && !front.MoreToCome())
          outputQueue_.pop_front();
        else if (front.Size() == 0)
          break; // the last piece of the write; written is 0 here
      }
      _countQueueNL();
      _dropDrainedFrontNL();
    }
    // A file sent straight from its descriptor goes on while the socket takes it; it follows the
    // buffers before it in the same turn.
    while (!outputQueue_.empty() && outputQueue_.front()->SendsDirectly()) {
      KXStringBuf &front = *outputQueue_.front();
      std::uint64_t sent = 0;
      if (!front.SendTo(socket.descriptor(), sent)) {
        _endAtFrontNL();
        break;
      }
      if (front.MoreToCome())
        break;
      _dropDrainedFrontNL();
    }
    if (outputQueue_.empty())
      outputPending_.store(false);
  }
  _releaseHolds();
  _closeIfDrained();
}

bool KXTransceiverConnection::sendQueueStillDraining(int descriptor) {
  int queued = 0;
  if (descriptor < 0 || ioctl(descriptor, SIOCOUTQ, &queued) != 0)
    return false;
  const int before = kernelQueued_.exchange(queued);
  if (queued == 0 || queued == before || closed_.load())
    return false;
  // The expired deadline left the connection inactive, and an inactive connection's deadline does
  // not restart: it becomes active again first.
  setActive(true);
  restartTimeout();
  return true;
}

void KXTransceiverConnection::closeAfterOutput() {
  closeAfterOutput_.store(true);
  _closeIfDrained();
}

void KXTransceiverConnection::_closeIfDrained() {
  if (!closeAfterOutput_.load())
    return;
  {
    std::lock_guard<std::mutex> output(outputMutex_);
    if (!outputQueue_.empty())
      return;
  }
  invokeCallback();
}

int KXTransceiverConnection::appendInput(const char *bytes, std::uint64_t count) {
  if (_append(bytes, count))
    _announceArrival(false);
  return 0;
}

bool KXTransceiverConnection::_append(const char *bytes, std::uint64_t count) {
  if (bytes == nullptr || count == 0)
    return false;
  restartTimeout();
  std::lock_guard<std::mutex> input(inputMutex_);
  inputBuffer_.Append(bytes, static_cast<std::size_t>(count));
  inputBytes_.fetch_add(count);
  unreadInput_.store(true);
  return true;
}

std::int64_t KXTransceiverConnection::readFromSocket(KXSocketIPvx &socket) {
  std::int64_t total = 0;
  for (int round = 0; round < kConnectionReadRounds; ++round) {
    std::uint64_t readCount = 0;
    int result = kSocketOk;
    {
      // Read straight into the input buffer: no copy through a buffer on the stack.
      std::lock_guard<std::mutex> input(inputMutex_);
      char *space = inputBuffer_.PrepareWrite(static_cast<std::size_t>(kConnectionReadBytes));
      result = socket.Receive(space, kConnectionReadBytes, readCount);
      if (readCount > 0) {
        inputBuffer_.CommitWrite(static_cast<std::size_t>(readCount));
        inputBytes_.fetch_add(readCount);
        unreadInput_.store(true);
      }
    }
    if (readCount > 0) {
      restartTimeout();
      _announceArrival(true);
      total += static_cast<std::int64_t>(readCount);
      if (readCount < kConnectionReadBytes)
        break;
      continue;
    }
    // Bytes read in earlier rounds keep the connection; the end or the error shows next turn.
    if (total > 0)
      break;
    if (result == kSocketWouldBlock)
      return 1;
    if (result == kSocketEndOfStream)
      return 0;
    return -1;
  }
  return total;
}

std::uint64_t KXTransceiverConnection::drainInput(KXStringBuf &target) {
  const std::uint64_t moved = takeInput(target);
  settleInput();
  return moved;
}

std::uint64_t KXTransceiverConnection::takeInput(KXStringBuf &target) {
  std::uint64_t moved = 0;
  {
    std::lock_guard<std::mutex> input(inputMutex_);
    moved = inputBuffer_.Size();
    // A backlog changes hands without a copy. A few bytes are copied instead, so that the
    // connection keeps its read storage for the next request.
    if (target.WrittenSize() == 0 && moved > kCopiedInputBytes) {
      target.Swap(inputBuffer_);
    } else if (moved > 0) {
      target.Append(inputBuffer_.ReadPointer(), static_cast<std::size_t>(moved));
    }
    inputBuffer_.Clear();
    unreadInput_.store(false);
  }
  return moved;
}

void KXTransceiverConnection::settleInput() {
  {
    std::lock_guard<std::mutex> input(inputMutex_);
    inputBytes_.store(inputBuffer_.Size());
  }
  _releaseHolds();
}

void KXTransceiverConnection::returnInput(KXStringBuf &bytes) {
  if (bytes.Size() == 0) {
    settleInput();
    return;
  }
  {
    std::lock_guard<std::mutex> input(inputMutex_);
    // What arrived meanwhile goes behind the returned bytes; only those new bytes are copied.
    if (inputBuffer_.Size() > 0)
      bytes.Append(inputBuffer_.ReadPointer(), static_cast<std::size_t>(inputBuffer_.Size()));
    inputBuffer_.Swap(bytes);
    inputBuffer_.Compact();
    bytes.Clear();
    inputBytes_.store(inputBuffer_.Size());
    unreadInput_.store(true);
  }
  _releaseHolds();
}

bool KXTransceiverConnection::holdReading() {
  readingHeld_.store(true);
  if (inputOverBound() || outputOverBound())
    return true;
  // Below again: reading goes on, unless a thread that saw the fall has resumed it already.
  return !readingHeld_.exchange(false);
}

bool KXTransceiverConnection::holdProcessing() {
  processingHeld_.store(true);
  if (outputOverBound())
    return true;
  return !processingHeld_.exchange(false);
}

void KXTransceiverConnection::_releaseHolds() {
  if (readingHeld_.load() && !inputOverBound() && !outputOverBound() &&
      readingHeld_.exchange(false))
    transceiver_.resumeReading(jobId());
  if (processingHeld_.load() && !outputOverBound() && processingHeld_.exchange(false))
    _announceArrival(false);
}

namespace {

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

void KXTransceiverConnection::setOwnerDeadline(std::uint64_t microseconds) {
  ownerDeadline_.store(
      microseconds == 0 ? 0 : steadyNanoseconds() + static_cast<std::int64_t>(microseconds) * 1000);
}

bool KXTransceiverConnection::isTimedOut() {
  const std::int64_t deadline = ownerDeadline_.load();
  if (deadline != 0 && steadyNanoseconds() >= deadline)
    return true;
  return KXJobWithTimeout::isTimedOut();
}

void KXTransceiverConnection::endInput() {
  inputEnded_.store(true);
  _announceArrival(true);
}

void KXTransceiverConnection::_announceArrival(bool fromReceiveLoop) {
  transceiver_.announceArrival(ownerId_, jobId(), fromReceiveLoop);
}

std::uint64_t KXTransceiverConnection::inputSize() {
  std::lock_guard<std::mutex> input(inputMutex_);
  return inputBuffer_.Size();
}

std::size_t KXTransceiverConnection::queuedBufferCount() {
  std::lock_guard<std::mutex> output(outputMutex_);
  return outputQueue_.size();
}
