// KXTransceiverServerL1DirectSocket: raw arrivals to the handler, raw answers to the peer.
#include "http/kxdirectsocketserver.h"

#include "net/kxtransceiver.h"
#include "http/kxtransceiverclient.h"
#include "http/kxxheader.h"

// Passes bytes between a connection and the request handler without looking at them. An arrival is
// only queued by signalData; the buffer-process job later runs _bufferworkfunction, which drains
// the connection into a new message and dispatches it. The handler's reply comes back through
// sendAnswer, which moves the body onto the connection and has the engine send it. Queuing work
// and queuing output both happen under the delivery mutex.
KXTransceiverServerL1DirectSocket::KXTransceiverServerL1DirectSocket(
    KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader, KXTransceiver *transceiver,
    std::string handlerId, std::string serviceId, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL0Socket(scheduler, settingsHeader, transceiver, std::move(handlerId),
                                  std::move(serviceId), std::move(notifyTarget),
                                  std::move(callback), std::move(typeText)) {
  typeCode_ = kProtocolSocket;
}

KXTransceiverServerL1DirectSocket::KXTransceiverServerL1DirectSocket(
    KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver, std::string handlerId,
    std::string serviceId, std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL0Socket(scheduler, transceiver, std::move(handlerId),
                                  std::move(serviceId), std::move(peerRequest),
                                  std::move(notifyTarget), std::move(callback),
                                  std::move(typeText)) {
  typeCode_ = kProtocolSocket;
  // From here on arrivals are marked as answers instead of requests; the base constructor has
  // already run, so this value stands.
  serverRole_ = false;
}

KXTransceiverServerL1DirectSocket::~KXTransceiverServerL1DirectSocket() {
  // Both calls belong in this destructor: once its body ends, a job still running would no longer
  // reach this class's _bufferworkfunction.
  unregister();
  _stopJobs();
}

void KXTransceiverServerL1DirectSocket::signalData(std::string connectionId) {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  _insert_bufferSignaled(std::move(connectionId), handlerId_);
  _wakeWorker();
}

void KXTransceiverServerL1DirectSocket::_bufferworkfunction(const std::string &connectionId,
                                                            const std::string &handlerId) {
  KXTransceiver *engine = transceiver();
  if (engine == nullptr)
    return;
  auto connection = engine->findConnection(connectionId);
  auto handler = engine->findClient(handlerId);
  // Checked before draining, so a missing handler leaves the bytes unread on the connection.
  if (!connection || !handler)
    return;
  // Owned by this call alone: the handler answers from it while it runs.
  auto message = std::make_unique<KXXHeader>(kMethodPost, false, typeCode_);
  message->setKind(serverRole_ ? kKindRequest : kKindAnswer);
  // Two arrivals of 100 and 50 bytes queued before the job runs give one message of 150; the
  // second item then drains 0 and stops here.
  if (connection->drainInput(message->body()) == 0)
    return;
  // The order counts: the connection is route entry 0, this server entry 1.
  message->addRoute(connectionId);
  message->addRoute(jobId());
  handler->dispatchIncoming(serviceId_, *message);
}

bool KXTransceiverServerL1DirectSocket::sendAnswer(const std::string &connectionId,
                                                   KXXHeader *message) {
  if (message == nullptr)
    return false;
  restartTimeout();
  const std::string channel = message->replyChannel();
  if (!isActive()) {
    leaveChannel(channel);
    return false;
  }
  // Looked up before the job mutex is taken: the engine takes its registry lock before a
  // server's job mutex.
  KXTransceiver *engine = transceiver();
  // A connection is found only through a non-null engine, so the block below uses engine
  // unchecked.
  auto connection = engine == nullptr ? nullptr : engine->findConnection(connectionId);
  if (connection) {
    std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
    if (!channel.empty())
      connection->joinChannel(channel);
    KXServerCallback_t event;
    event.event = kServerEventRawAnswerSent;
    event.values["ID"] = jobId();
    message->addLogFields(event.values);
    std::unique_ptr<KXStringBuf> body = message->takeBody();
    // Read before queueBuffer, which gets the owning pointer by reference. It counts bytes queued,
    // not bytes the peer has received.
    event.values["bytes"] = std::to_string(body->Size());
    connection->queueBuffer(body);
    engine->notifyOutput(connectionId, true);
    _report(event);
  }
  // Also reached when the connection is gone, so each path past the null check leaves the reply
  // channel once.
  leaveChannel(channel);
  return true;
}
