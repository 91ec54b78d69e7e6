// KXURLHookService: the pool of client-role servers of one handler and destination.
#include "outgoing/kxurlhookservice.h"
#include "outgoing/kxtransceiveroutgoingrouting.h"

#include <exception>
#include <vector>

#include "core/kxcombinedtask.h"
#include "core/kxlogchannels.h"
#include "http/kxhttpserver.h"
#include "net/kxtransceiver.h"
#include "http/kxtransceiverclient.h"
#include "http/kxxheader.h"

namespace {

// The destination of a request alone, for a pooled server to connect to: the server keeps it
// for its life, and so does not keep the first request it carried, with its body.
std::shared_ptr<KXXHeader> destinationOf(const std::shared_ptr<KXXHeader> &request) {
  auto destination = std::make_shared<KXXHeader>(kMethodGet, false, request->protocol());
  try {
    destination->fromURL(request->url(), "");
  } catch (const std::exception &) {
    return request;
  }
  return destination;
}

} // namespace

KXURLHookService::KXURLHookService(KXGavetaScheduler2 &scheduler, KXTransceiver *engine,
                                   std::string handlerId, KXServerCallback callback,
                                   KXClientServerFactory factory, std::string notifyTarget)
    : KXTransceiverServer(scheduler, engine, std::move(handlerId), std::string(),
                          std::move(notifyTarget), std::move(callback)),
      factory_(std::move(factory)) {
  KXTransceiverOutgoingRouting::install();
  openChannel("urlhook_" + jobId());
  serviceId_ = jobId();
}

KXURLHookService::~KXURLHookService() {
  unregister();
  // The buffer-process job uses the pool and the queues: it ends before they are released.
  _stopWorker();
}

std::size_t KXURLHookService::poolSize() {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  return pool_.size();
}

std::uint64_t KXURLHookService::queuedCount() {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  return waitingRequests_.size();
}

std::uint64_t KXURLHookService::pendingCount() {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  return waitingRequests_.size() + pool_.size() - idleServers_.size();
}

std::shared_ptr<KXXHeader> KXURLHookService::routeRequest(std::shared_ptr<KXXHeader> request,
                                                          bool &refused, int toFront) {
  KXTransceiver *engine = transceiver();
  if (!request || engine == nullptr) {
    refused = true;
    return request;
  }
  refused = false;
  std::unique_lock<std::recursive_mutex> jobLock(deliveryMutex());
  for (;;) {
    std::shared_ptr<KXTransceiverServerL0> server;
    while (!server && !idleServers_.empty()) {
      const std::string serverId = *idleServers_.begin();
      idleServers_.erase(idleServers_.begin());
      auto found = pool_.find(serverId);
      if (found == pool_.end())
        continue;
      // A server whose connection is gone could never carry the request.
      if (found->second->isTimedOut() || !found->second->isActive() ||
          !engine->findConnection(found->second->connectionId())) {
        engine->removeServer(serverId);
        _forgetServerNL(serverId);
        continue;
      }
      server = found->second;
    }
    if (!server && pool_.size() < serverLimit_) {
      bool opened = false;
      try {
        server = factory_(*scheduler_, *engine, handlerId_, request->jobId(),
                          destinationOf(request), jobId(), callback_);
        opened = server && server->openTransport();
      } catch (const std::exception &failure) {
        // A refused certificate ends here: there is no unverified fallback.
        logChannels().WriteLine(0, std::string("no connection to ") + request->url() + ": " +
                                       failure.what());
      }
      if (!opened) {
        refused = true;
        jobLock.unlock();
        server.reset();
        return request;
      }
      pool_[server->jobId()] = server;
      engine->addServer(server);
    }
    if (!server) {
      if (toFront != 0)
        waitingRequests_.push_front(std::move(request));
      else
        waitingRequests_.push_back(std::move(request));
      return nullptr;
    }
    const std::string serverId = server->jobId();
    busyRequests_[serverId] = request;
    jobLock.unlock();
    server->joinChannel(request->replyChannel());
    if (server->forwardRequest(*request))
      return request;
    // The server went inactive meanwhile: unless its loss already failed the request, it goes
    // to another server.
    jobLock.lock();
    auto busy = busyRequests_.find(serverId);
    if (busy == busyRequests_.end() || busy->second != request)
      return request;
    busyRequests_.erase(busy);
    engine->removeServer(serverId);
    _forgetServerNL(serverId);
  }
}

bool KXURLHookService::onMessage(const KXJobMessage &message) {
  KXTransceiver *engine = transceiver();
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  switch (message.kind) {
  case kKXJobMessageTimedOut:
    if (engine != nullptr)
      engine->removeServer(message.subject);
    if (pool_.count(message.subject) != 0)
      _forgetServerNL(message.subject);
    break;
  case kKXJobMessageRemoved:
    // The subject is a connection: the server that made it can carry nothing any more. An HTTP
    // server may still be reading an answer that came just before the end; it reports the
    // removal a second time once it has read everything, and is forgotten then.
    for (const auto &entry : pool_) {
      if (entry.second->connectionId() != message.subject)
        continue;
      const std::string serverId = entry.first;
      idleServers_.erase(serverId);
      const bool readsToTheEnd =
          dynamic_cast<KXTransceiverServerL1HTTP *>(entry.second.get()) != nullptr;
      if (readsToTheEnd && lostServers_.insert(serverId).second)
        break;
      if (engine != nullptr)
        engine->removeServer(serverId);
      _forgetServerNL(serverId);
      break;
    }
    break;
  case kKXJobMessageLeaveChannel: {
    if (message.values.count("ctask") != 0) {
      KXJobMessage leave(jobId(), kKXJobMessageMemberLeft, "");
      leave.values = message.values;
      KXCombinedTask::instance().postMessage(handlerId_, leave);
    }
    auto found = pool_.find(message.subject);
    if (found == pool_.end())
      break;
    busyRequests_.erase(message.subject);
    if (found->second->isActive() && lostServers_.count(message.subject) == 0)
      idleServers_.insert(message.subject);
    if (!waitingRequests_.empty())
      _routeWaitingLaterNL();
    break;
  }
  default:
    break;
  }
  return true;
}

void KXURLHookService::_forgetServerNL(const std::string &serverId) {
  idleServers_.erase(serverId);
  lostServers_.erase(serverId);
  auto busy = busyRequests_.find(serverId);
  if (busy != busyRequests_.end()) {
    _failRequestNL(std::move(busy->second));
    busyRequests_.erase(busy);
  }
  auto found = pool_.find(serverId);
  if (found == pool_.end())
    return;
  // Released on the buffer-process job: a server's destruction waits for its jobs, which must
  // not hold up the bus dispatcher or a sender.
  retiredServers_.push_back(std::move(found->second));
  pool_.erase(found);
  // A place in the pool is free: the front of the queue may have it.
  _routeWaitingLaterNL();
}

void KXURLHookService::_failRequestNL(std::shared_ptr<KXXHeader> request) {
  if (!request)
    return;
  const std::string requestId = request->jobId();
  failedRequests_[requestId] = std::move(request);
  _insert_bufferSignaled(requestId, handlerId_);
  _wakeWorker();
}

void KXURLHookService::_routeWaitingLaterNL() {
  _insert_bufferSignaled(std::string(), handlerId_);
  _wakeWorker();
}

void KXURLHookService::_bufferworkfunction(const std::string &item, const std::string &) {
  if (!item.empty()) {
    std::shared_ptr<KXXHeader> request;
    {
      std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
      auto found = failedRequests_.find(item);
      if (found == failedRequests_.end())
        return;
      request = std::move(found->second);
      failedRequests_.erase(found);
    }
    _answerFailed(request);
    return;
  }
  {
    std::vector<std::shared_ptr<KXTransceiverServerL0>> retired;
    {
      std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
      retired.swap(retiredServers_);
    }
  }
  // Each waiting request goes to a server, or is failed when none can be opened, until the
  // pool is full and busy again.
  for (;;) {
    std::shared_ptr<KXXHeader> next;
    {
      std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
      if (waitingRequests_.empty() || (idleServers_.empty() && pool_.size() >= serverLimit_))
        return;
      next = std::move(waitingRequests_.front());
      waitingRequests_.pop_front();
    }
    bool refused = false;
    const std::shared_ptr<KXXHeader> routed = routeRequest(next, refused, 1);
    if (refused) {
      std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
      _failRequestNL(std::move(next));
      continue;
    }
    if (!routed)
      return;
  }
}

void KXURLHookService::_answerFailed(const std::shared_ptr<KXXHeader> &request) {
  KXTransceiver *engine = transceiver();
  if (engine == nullptr)
    return;
  std::shared_ptr<KXTransceiverClient> handler = engine->findClient(handlerId_);
  if (handler) {
    std::shared_ptr<KXXResponseHeader> answer = request->makeResponse();
    answer->setStatus(kStatusServerError);
    answer->setReplyChannel(commonErrorChannel());
    answer->setState(kMessageStateComplete);
    try {
      handler->dispatchIncoming(request->jobId(), *answer);
    } catch (const std::exception &failure) {
      logChannels().WriteLine(0, std::string("failed request not answered: ") + failure.what());
    }
  }
  // As after an answer, the handler closes the request's channel.
  KXJobMessage leave(jobId(), kKXJobMessageMemberLeft, "");
  leave.values["ctask"] = request->replyChannel();
  KXCombinedTask::instance().postMessage(handlerId_, leave);
}
