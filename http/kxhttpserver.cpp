// KXTransceiverServerL1HTTP: assembling requests, writing answers and the access-log line.
#include "http/kxhttpserver.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ostream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/kxcombinedtask.h"
#include "core/kxlogchannels.h"
#include "http/kxanswerbuffers.h"
#include "http/kxtransceiverclient.h"
#include "http/kxurl.h"
#include "http/kxxheader.h"
#include "net/kxtransceiver.h"

namespace {

// A body up to this size is copied behind the head, so that head and body leave in one write.
constexpr std::uint64_t kInlineBodyBytes = 16384;
// One work item takes at most this many requests of a connection, or requests whose bodies come
// to this many bytes, before the connection waits behind the others.
constexpr int kRequestsPerTurn = 8;
constexpr std::uint64_t kBodyBytesPerTurn = 256 * 1024;
// Lanes of a listening server: one per socket loop of its engine, so that each loop works its
// own connections off in a lane of its own.
std::size_t laneCountForLoops(const KXTransceiver *transceiver) {
  return transceiver == nullptr ? 1 : transceiver->loopCount();
}

// Appends a value copied from a request to the access-log line: control bytes, '"' and '\' are
// written as \xNN, so a client can neither end the line nor forge a field.
void appendLogValue(std::string &line, const std::string &value) {
  static const char hexDigits[] = "0123456789abcdef";
  for (unsigned char byte : value) {
    if (byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\') {
      line += "\\x";
      line.push_back(hexDigits[byte >> 4]);
      line.push_back(hexDigits[byte & 0x0f]);
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
}

void appendLogValueOrDash(std::string &line, const std::string &value) {
  if (value.empty())
    line.push_back('-');
  else
    appendLogValue(line, value);
}

} // namespace

KXTransceiverServerL1HTTP::KXTransceiverServerL1HTTP(
    KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader, KXTransceiver *transceiver,
    std::string handlerId, std::string serviceId, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL0Socket(scheduler, settingsHeader, transceiver, std::move(handlerId),
                                  std::move(serviceId), std::move(notifyTarget),
                                  std::move(callback), std::move(typeText)) {
  typeCode_ = kProtocolHTTP;
  sharedCallback_ = std::make_shared<const KXServerCallback>(callback_);
  // The connections of a listening server are worked off side by side.
  _setLaneCount(laneCountForLoops(transceiver));
  _makeShards();
}

KXTransceiverServerL1HTTP::KXTransceiverServerL1HTTP(
    KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver, std::string handlerId,
    std::string serviceId, std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL0Socket(scheduler, transceiver, std::move(handlerId),
                                  std::move(serviceId), std::move(peerRequest),
                                  std::move(notifyTarget), std::move(callback),
                                  std::move(typeText)) {
  typeCode_ = kProtocolHTTP;
  serverRole_ = false;
  sharedCallback_ = std::make_shared<const KXServerCallback>(callback_);
  _makeShards();
}

void KXTransceiverServerL1HTTP::_makeShards() {
  shards_.clear();
  for (std::size_t lane = 0; lane < laneCount(); ++lane)
    shards_.push_back(std::make_unique<Shard>());
}

KXTransceiverServerL1HTTP::~KXTransceiverServerL1HTTP() {
  unregister();
  // The jobs that use the partial requests end before the requests are released.
  _stopJobs();
  for (auto &shard : shards_)
    std::lock_guard<std::recursive_mutex> requestsLock(shard->requestsMutex);
}

std::shared_ptr<KXTransceiverConnection>
KXTransceiverServerL1HTTP::_createConnection(KXTransceiver &transceiver, std::string ownerId,
                                             KXServerCallback_t &record,
                                             std::shared_ptr<KXSocketIPvx> &socket) {
  auto connection =
      KXTransceiverServerL0Socket::_createConnection(transceiver, ownerId, record, socket);
  if (serverRole_ && connection)
    connection->setAnswersAfterEndOfInput();
  return connection;
}

void KXTransceiverServerL1HTTP::_endAfterInput(KXTransceiverConnection &connection,
                                               const std::string &connectionId) {
  if (!connection.inputEnded() || connection.hasUnreadInput())
    return;
  Shard &shard = _shardOf(connectionId);
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    auto work = shard.work.find(connectionId);
    if (work != shard.work.end() && work->second.awaitingAnswer)
      return;
  }
  connection.closeAfterOutput();
}

void KXTransceiverServerL1HTTP::signalData(std::string connectionId) {
  _queueConnection(connectionId);
}

void KXTransceiverServerL1HTTP::signalArrival(const std::string &connectionId) {
  Shard &shard = _shardOf(connectionId);
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    auto work = shard.work.find(connectionId);
    if (work != shard.work.end() && work->second.queued)
      return;
  }
  if (!_runInline(connectionId, handlerId_))
    _queueConnection(connectionId);
}

void KXTransceiverServerL1HTTP::_queueConnection(const std::string &connectionId) {
  Shard &shard = _shardOf(connectionId);
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    ConnectionWork &work = shard.work[connectionId];
    if (work.queued)
      return;
    work.queued = true;
  }
  _insert_bufferSignaled(connectionId, handlerId_);
  _wakeWorker();
}

void KXTransceiverServerL1HTTP::_connectionRemoved(const std::string &connectionId) {
  // Worked off on the buffer-process job like data: it finds the connection gone and forgets
  // it, so every change of the per-connection state happens in the connection's lane. A
  // connection that ended during a listening server's own work was forgotten there already:
  // nothing is left to work off.
  if (serverRole_ && !_remembers(connectionId))
    return;
  _insert_bufferSignaled(connectionId, handlerId_);
  _wakeWorker();
}

std::size_t KXTransceiverServerL1HTTP::partialRequestCount() {
  std::size_t count = 0;
  for (auto &shard : shards_) {
    std::lock_guard<std::recursive_mutex> requestsLock(shard->requestsMutex);
    for (const auto &entry : shard->partialRequests)
      count += entry.second ? 1 : 0;
  }
  return count;
}

void KXTransceiverServerL1HTTP::_bufferworkfunction(const std::string &connectionId,
                                                    const std::string &handlerId) {
  KXTransceiver *engine = transceiver();
  if (engine == nullptr)
    return;
  auto connection = engine->findConnection(connectionId);
  auto handler = engine->findClient(handlerId);
  // A peer that answers and closes at once: its answer is read from the kept connection.
  if (!connection && !serverRole_ && clientConnection_ &&
      clientConnection_->jobId() == connectionId && clientConnection_->hasUnreadInput())
    connection = clientConnection_;
  if (!connection) {
    _forgetConnection(connectionId, handler.get());
    // A client-role server has read everything its lost peer sent: its notify target hears the
    // removal again, now from the server.
    if (!serverRole_)
      engine->post(NotifyTargetText(*this), KXJobMessage(connectionId, kKXJobMessageRemoved, ""));
    return;
  }
  Shard &shard = _shardOf(connectionId);
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    ConnectionWork &work = shard.work[connectionId];
    work.queued = false;
    if (work.awaitingAnswer)
      return;
  }
  if (!handler)
    return;
  // One arrival may complete several pipelined requests: the bytes after each one start the
  // next.
  std::uint64_t bodyBytes = 0;
  for (int taken = 0;; ++taken) {
    if (_workerStopping())
      return;
    if (taken == kRequestsPerTurn || bodyBytes >= kBodyBytesPerTurn) {
      _queueConnection(connectionId);
      return;
    }
    // Answers the client does not take hold its further requests back.
    if (connection->outputOverBound() && connection->holdProcessing())
      return;
    // After the client's end of input nothing more comes: what was received has been answered.
    if (connection->inputEnded() && !connection->hasUnreadInput()) {
      _endAfterInput(*connection, connectionId);
      return;
    }
    auto message = _partialRequest(connectionId, *connection, *handler);
    KXStringBuf rest;
    Fed fed = Fed::NeedMore;
    {
      std::unique_lock<std::mutex> messageLock(message->mutex());
      // The bytes taken count against the connection's input bound until the requests behind
      // this one are given back.
      connection->takeInput(message->body());
      fed = _handleInput(message, connection, *handler);
      if (fed == Fed::NeedMore) {
        connection->settleInput();
        // A request cut off by the end of input is never completed.
        _endAfterInput(*connection, connectionId);
        return;
      }
      if (fed != Fed::Stop)
        message->takeSurplusInput(rest);
    }
    if (fed == Fed::Stop) {
      connection->settleInput();
      _forgetIfRemoved(connectionId, *engine, handler.get());
      return;
    }
    bodyBytes += message->contentLength();
    {
      std::lock_guard<std::recursive_mutex> requestsLock(shard.requestsMutex);
      // The connection's entry stays, empty, for its next request; it goes with the connection.
      auto entry = shard.partialRequests.find(connectionId);
      if (entry != shard.partialRequests.end() && entry->second == message)
        entry->second.reset();
    }
    if (message->isAnswered()) {
      std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
      connection->resetBuffers();
      engine->leaveChannelOf(message->routeEntry(1));
    }
    if (message->closeRequested()) {
      connection->settleInput();
      _forgetIfRemoved(connectionId, *engine, handler.get());
      return;
    }
    connection->returnInput(rest);
    if (fed == Fed::AwaitAnswer)
      return;
    if (!connection->hasUnreadInput()) {
      _endAfterInput(*connection, connectionId);
      return;
    }
  }
}

KXTransceiverServerL1HTTP::Fed
KXTransceiverServerL1HTTP::_handleInput(const std::shared_ptr<KXXHeader> &message,
                                        const std::shared_ptr<KXTransceiverConnection> &connection,
                                        KXTransceiverClient &handler) {
  const std::string &connectionId = message->routeEntryText(0);
  Shard &shard = _shardOf(connectionId);
  const int result =
      message->feedInput([&handler](KXXHeader &head) { return handler.acceptHead(head); });
  // A head that is still not complete long after its first byte ends the connection, however
  // slowly its bytes keep coming: at the next arrival, or at the connection's deadline.
  const std::uint64_t headLimit = handler.headTimeLimitMicroseconds();
  if (serverRole_ && headLimit != 0) {
    const bool inHead = result == kFeedNeedMore && message->isInHead();
    if (inHead && !connection->hasOwnerDeadline()) {
      const std::uint64_t age = message->headAgeMicroseconds();
      connection->setOwnerDeadline(age < headLimit ? headLimit - age : 1);
    } else if (!inHead && connection->hasOwnerDeadline()) {
      connection->setOwnerDeadline(0);
    }
  }
  if (result == kFeedNeedMore) {
    if (serverRole_ && message->isInHead() && headLimit != 0 &&
        message->headAgeMicroseconds() > headLimit) {
      connection->invokeCallback();
      std::lock_guard<std::recursive_mutex> requestsLock(shard.requestsMutex);
      shard.partialRequests.erase(connectionId);
      return Fed::Stop;
    }
    if (message->takeContinueWish()) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      std::uint64_t queued = 0;
      connection->queueBytes(kContinue, sizeof kContinue - 1, queued);
      if (KXTransceiver *engine = transceiver())
        engine->notifyOutput(connectionId, true);
    }
    return Fed::NeedMore;
  }
  // A malformed request is answered before the connection ends; a request whose body runs past
  // its length, or whose head the handler refused, ends it at once.
  const bool malformed = result == kFeedComplete && serverRole_ && message->kind() != kKindRequest;
  if (result == kFeedRefused || malformed) {
    const std::uint64_t status = malformed ? kStatusBadRequest : message->refusalStatus();
    if (status != 0) {
      handler.answerWithStatus(*message, status);
      connection->closeAfterOutput();
    } else {
      connection->invokeCallback();
    }
    std::lock_guard<std::recursive_mutex> requestsLock(shard.requestsMutex);
    shard.partialRequests.erase(connectionId);
    return Fed::Stop;
  }
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    ConnectionWork &work = shard.work[connectionId];
    work.dispatching = true;
    work.answeredInDispatch = false;
  }
  bool handled = true;
  // No failure of the handler may end the job: the request gets 500 and the server goes on.
  try {
    handled = handler.dispatchIncoming(serviceId_, *message);
  } catch (const std::exception &failure) {
    logChannels().WriteLine(0, std::string("request failed: ") + failure.what());
    handler.answerWithStatus(*message, kStatusInternalError);
  } catch (...) {
    logChannels().WriteLine(0, "request failed");
    handler.answerWithStatus(*message, kStatusInternalError);
  }
  bool awaiting = false;
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    ConnectionWork &work = shard.work[connectionId];
    work.dispatching = false;
    awaiting = message->answerDeferred() && !work.answeredInDispatch;
    if (awaiting) {
      // The answer comes from another thread; the connection ends, if asked to, after it.
      work.awaitingAnswer = true;
      work.closeAfterAnswer = message->closeRequested();
    }
  }
  if (awaiting)
    return Fed::AwaitAnswer;
  if (message->closeRequested())
    connection->closeAfterOutput();
  return handled ? Fed::Done : Fed::Stop;
}

std::shared_ptr<KXXHeader>
KXTransceiverServerL1HTTP::_partialRequest(const std::string &connectionId,
                                           KXTransceiverConnection &connection,
                                           KXTransceiverClient &handler) {
  Shard &shard = _shardOf(connectionId);
  std::lock_guard<std::recursive_mutex> requestsLock(shard.requestsMutex);
  std::shared_ptr<KXXHeader> &entry = shard.partialRequests[connectionId];
  if (entry)
    return entry;
  // One reply channel per connection: the connection keeps it once it has carried an answer,
  // and until then the server remembers the one it opened.
  std::string channel = connection.channelName();
  if (channel.empty()) {
    auto known = shard.replyChannels.find(connectionId);
    if (known != shard.replyChannels.end()) {
      channel = known->second;
    } else {
      channel = handler.openChannel("receive_" + handler.jobId());
      shard.replyChannels[connectionId] = channel;
    }
  }
  entry = std::make_shared<KXXHeader>(kMethodPost, false, typeCode_);
  entry->setKind(kKindRequest);
  entry->addRoute(connectionId);
  entry->addRoute(jobId());
  entry->markReceived();
  entry->shareCallbackRecord(connection.sharedServerRecord());
  entry->setReplyChannel(std::move(channel));
  // A listening server's requests stay off the bus: nothing is ever delivered to them, and the
  // only notice their leaving could cause goes to the handler, which acts on none that names no
  // channel. A client-role server's received answers join as the routing expects.
  if (!serverRole_)
    entry->joinChannel(entry->replyChannel());
  return entry;
}

void KXTransceiverServerL1HTTP::_forgetIfRemoved(const std::string &connectionId,
                                                 KXTransceiver &engine,
                                                 KXTransceiverClient *handler) {
  if (serverRole_ && !engine.findConnection(connectionId))
    _forgetConnection(connectionId, handler);
}

bool KXTransceiverServerL1HTTP::_remembers(const std::string &connectionId) {
  // Every connection with a partial request or a reply channel has its work entry, made by the
  // work that made them and erased first by the forgetting: only the work is looked at, whose
  // lock is taken under any other (the bus calls this with the server's delivery mutex held).
  Shard &shard = _shardOf(connectionId);
  std::lock_guard<std::mutex> workLock(shard.workMutex);
  return shard.work.count(connectionId) != 0;
}

void KXTransceiverServerL1HTTP::_forgetConnection(const std::string &connectionId,
                                                  KXTransceiverClient *handler) {
  // Programs run for the connection's requests end with it.
  if (handler != nullptr)
    handler->connectionGone(connectionId);
  Shard &shard = _shardOf(connectionId);
  std::string channel;
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    shard.work.erase(connectionId);
  }
  {
    std::lock_guard<std::recursive_mutex> requestsLock(shard.requestsMutex);
    shard.partialRequests.erase(connectionId);
    auto known = shard.replyChannels.find(connectionId);
    if (known != shard.replyChannels.end()) {
      channel = known->second;
      shard.replyChannels.erase(known);
    }
  }
  // The handler owns the channel: its leaving closes the channel for every member.
  if (!channel.empty())
    KXCombinedTask::instance().leaveChannel(channel, handlerId_);
}

bool KXTransceiverServerL1HTTP::sendAnswer(const std::string &connectionId, KXXHeader *message) {
  Shard &shard = _shardOf(connectionId);
  if (message == nullptr)
    return false;
  if (message->kind() == kKindRequest) {
    std::lock_guard<std::recursive_mutex> requestsLock(shard.requestsMutex);
    shard.partialRequests.erase(connectionId);
  }
  restartTimeout();
  // The answer keeps its reply channel while it is sent.
  const std::string &channel = message->replyChannel();
  if (!isActive()) {
    _leaveReplyChannel(channel);
    return false;
  }
  KXTransceiver *engine = transceiver();
  auto connection = engine == nullptr ? nullptr : engine->findConnection(connectionId);
  if (!connection) {
    _leaveReplyChannel(channel);
    return true;
  }
  if (!connection->isInChannel(channel))
    connection->joinChannel(channel);

  auto head = std::make_unique<KXAnswerStringBuf>();
  std::unique_ptr<KXStringBuf> content;
  std::uint64_t contentSize = 0;
  bool ok = message->isReadyToWrite();
  if (ok && !message->file().empty()) {
    // The file is opened before its head is written, so the head announces what is sent; it is
    // then loaded piece by piece as the connection sends it, or sent from its descriptor.
    auto file = message->takeOpenFile();
    if (file) {
      contentSize = message->sendLength();
      // A large file on a plain connection goes from the file to the socket unloaded.
      if (contentSize > kInlineBodyBytes && connection->sendsFilesDirectly())
        file->SendDirectly();
      else
        file->Refill();
    } else {
      file = std::make_unique<KXAnswerFileStringBuf>();
      if (!file->Open(message->file(), contentSize))
        file.reset();
    }
    if (file) {
      // A file loaded whole announces what was read (it may have changed since it was opened).
      if (!file->MoreToCome())
        contentSize = file->Size();
      content = std::move(file);
    }
    message->setFile(message->file(), contentSize);
  }
  if (ok) {
    // One stream per thread carries every head into its buffer: making a stream for each answer
    // costs a look-up of the locale. Pointing it at the buffer clears its state.
    thread_local std::ostream headStream(nullptr);
    headStream.rdbuf(head.get());
    ok = message->writeHead(headStream);
    headStream.flush();
    headStream.rdbuf(nullptr);
  }
  // The log line is reported once the answer's buffers have gone, with the bytes that left.
  auto tally = _makeTally(*connection, *message);
  if (ok) {
    std::unique_ptr<KXFileStringBuf> rest;
    std::uint64_t restSize = 0;
    if (message->file().empty()) {
      content = message->takeBody();
      contentSize = content ? content->Size() : 0;
      // A program's output beyond what was kept in memory follows from its file.
      restSize = message->bodyRestBytes();
      rest = message->takeBodyRest();
      if (rest && restSize > kInlineBodyBytes && connection->sendsFilesDirectly())
        rest->SendDirectly();
      else if (rest)
        rest->Refill();
    }
    // A small body leaves with its head, in one write: a plain connection writes the buffers
    // queued together in one call; a TLS connection makes a record of each buffer, so there the
    // body is joined to its head.
    if (content && !connection->gathersWrites() && !content->MoreToCome() &&
        content->Size() <= kInlineBodyBytes) {
      head->Append(content->ReadPointer(), static_cast<std::size_t>(content->Size()));
      content.reset();
    }
    head->startCounting(tally);
    connection->queueTaken(std::move(head));
    if (content)
      connection->queueTaken(_counted(std::move(content), contentSize, tally));
    if (rest)
      connection->queueTaken(_counted(std::move(rest), restSize, tally));
    answersQueued_.fetch_add(1);
    // A server with lanes writes from the lane, so writing is spread like the work; a busy
    // single lane leaves the writing to the send loop and goes on with the next request.
    engine->notifyOutput(connectionId, laneCount() > 1 || !_hasQueuedWork(connectionId));
  }
  // A deferred answer lets the connection's later requests go on, or ends the connection.
  bool resume = false;
  bool close = false;
  {
    std::lock_guard<std::mutex> workLock(shard.workMutex);
    auto work = shard.work.find(connectionId);
    if (work != shard.work.end()) {
      if (work->second.dispatching) {
        work->second.answeredInDispatch = true;
      } else if (work->second.awaitingAnswer) {
        work->second.awaitingAnswer = false;
        close = work->second.closeAfterAnswer;
        resume = !close;
      }
    }
  }
  if (close)
    connection->closeAfterOutput();
  if (resume)
    _queueConnection(connectionId);

  _leaveReplyChannel(channel);
  return true;
}

std::unique_ptr<KXStringBuf>
KXTransceiverServerL1HTTP::_counted(std::unique_ptr<KXStringBuf> buffer, std::uint64_t size,
                                    const std::shared_ptr<KXAnswerTally> &tally) {
  if (auto *file = dynamic_cast<KXAnswerFileStringBuf *>(buffer.get())) {
    file->startCounting(tally);
    return buffer;
  }
  // A file buffer of another kind counts as sent whole.
  if (dynamic_cast<KXFileStringBuf *>(buffer.get()) != nullptr) {
    tally->add(size);
    return buffer;
  }
  // A plain body changes hands with its storage, without a copy.
  auto counted = std::make_unique<KXAnswerStringBuf>();
  counted->Swap(*buffer);
  counted->startCounting(tally);
  return counted;
}

std::shared_ptr<KXAnswerTally>
KXTransceiverServerL1HTTP::_makeTally(KXTransceiverConnection &connection, KXXHeader &message) {
  std::string line;
  line.reserve(160);
  const KXServerCallback_t &record = connection.serverRecord();
  const auto remote = record.values.find("remoteaddress");
  line += remote == record.values.end() ? std::string("none") : remote->second;
  line += " - ";
  line += KXURL::schemeForProtocol(message.protocol());
  line += " - [";
  message.appendCreationTimeText(line);
  line += "] \"";
  appendLogValue(line, message.logText());
  line += "\" --> ";
  line += std::to_string(message.status());
  line.push_back(' ');
  const std::size_t countAt = line.size();
  line += " \"";
  appendLogValueOrDash(line, message.firstRequestFieldText("referer"));
  line += "\" \"";
  appendLogValueOrDash(line, message.firstRequestFieldText("user-agent"));
  line.push_back('"');
  return std::make_shared<KXAnswerTally>(sharedCallback_, std::move(line), countAt);
}

void KXTransceiverServerL1HTTP::_leaveReplyChannel(const std::string &channel) {
  // Only a client-role server joined it (see KXTransceiver::send).
  if (!serverRole_)
    leaveChannel(channel);
}
