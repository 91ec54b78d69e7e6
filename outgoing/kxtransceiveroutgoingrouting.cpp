// KXTransceiverOutgoingRouting: routing outgoing requests to the URL hook services.
#include "outgoing/kxtransceiveroutgoingrouting.h"

#include "http/kxdirectsocketserver.h"
#include "http/kxhttpserver.h"
#include "http/kxtransceiverclient.h"
#include "http/kxvorkaserver.h"
#include "http/kxxheader.h"
#include "outgoing/kxurlhookservice.h"
#if VORKATWO_WITH_TLS
#include "http/kxhttpsserver.h"
#endif

namespace {

// The client-role server of class Server for outgoing requests, with its type text.
template <class Server> KXClientServerFactory clientFactory(const std::string &typeText) {
  return [typeText](KXGavetaScheduler2 &scheduler, KXTransceiver &engine,
                    const std::string &handlerId, const std::string &requestId,
                    std::shared_ptr<KXXHeader> request, const std::string &notifyTarget,
                    const KXServerCallback &callback) -> std::shared_ptr<KXTransceiverServerL0> {
    return std::make_shared<Server>(scheduler, &engine, handlerId, requestId, std::move(request),
                                    notifyTarget, callback, typeText);
  };
}

// The factories of the protocols that outgoing requests may use; without TLS there is none for
// HTTPS.
const std::map<int, KXClientServerFactory> &clientFactories() {
  static const std::map<int, KXClientServerFactory> factories = {
    {kProtocolSocket, clientFactory<KXTransceiverServerL1DirectSocket>("DirectSocket")},
    {kProtocolHTTP, clientFactory<KXTransceiverServerL1HTTP>("HTTP")},
#if VORKATWO_WITH_TLS
    {kProtocolHTTPS, clientFactory<KXTransceiverServerL1HTTPS>("HTTPS")},
#endif
    {kProtocolVORKA, clientFactory<KXTransceiverServerL1VORKA>("VORKA")}
  };
  return factories;
}

} // namespace

void KXTransceiverOutgoingRouting::install() {
  static KXTransceiverOutgoingRouting routing;
  KXTransceiver::installRequestRouting(routing);
}

std::string KXTransceiverOutgoingRouting::routeRequest(KXTransceiver &engine,
                                                       KXTransceiverClient &handler,
                                                       std::shared_ptr<KXXHeader> message,
                                                       const KXServerCallback &callback,
                                                       const std::string &channel) {
  const std::string messageId = message->jobId();
  const std::string destination = message->url();
  std::shared_ptr<KXURLHookService> hook = engine.findHook(handler.jobId(), destination);
  if (!hook) {
    const auto factory = clientFactories().find(message->protocol());
    if (factory == clientFactories().end()) {
      engine._printLine("unknown protocol!! (2)");
      return messageId;
    }
    hook = std::make_shared<KXURLHookService>(*engine.scheduler_, &engine, handler.jobId(),
                                              callback, factory->second, engine.jobId());
    std::lock_guard<KXBriefRecursiveMutex> registryLock(engine.registryMutex_);
    engine.hooksByClient_[handler.jobId()][destination] = hook;
    engine.hooks_[hook->jobId()] = hook;
  }
  hook->joinChannel(channel);
  message->setReplyChannel(channel);
  bool refused = false;
  hook->routeRequest(std::move(message), refused, 0);
  return refused ? engine.commonErrorChannel() : messageId;
}

std::uint64_t KXTransceiverOutgoingRouting::outstandingRequests(KXTransceiver &engine) {
  // The services are asked outside the registry lock: a service registers its new servers
  // while it holds its own lock, so its lock comes first.
  std::map<std::string, std::shared_ptr<KXURLHookService>> hooks;
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(engine.registryMutex_);
    hooks = engine.hooks_;
  }
  std::uint64_t sum = 0;
  for (const auto &entry : hooks) {
    engine._printLine("m-stack: " + std::to_string(entry.second->queuedCount()));
    sum += entry.second->pendingCount();
  }
  return sum;
}
