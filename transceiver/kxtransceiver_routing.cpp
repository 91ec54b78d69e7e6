// KXTransceiver: routing answers back to their server and connection, and creating servers.
#include "transceiver/kxtransceiver.h"

#include "transceiver/kxdirectsocketserver.h"
#include "transceiver/kxhttpserver.h"
#include "transceiver/kxtransceiverclient.h"
#include "transceiver/kxurlhookservice.h"
#include "transceiver/kxvorkaserver.h"
#if VORKATWO_WITH_TLS
#include "transceiver/kxhttpsserver.h"
#endif

namespace {

// The server-role server of class Server for an endpoint.
template <class Server>
std::shared_ptr<KXTransceiverServerL0>
makeServer(KXGavetaScheduler2 &scheduler, KXXServerHeader &header, KXTransceiver &engine,
           const std::string &handlerId, const std::string &serviceId,
           const std::string &notifyTarget, const KXServerCallback &callback,
           const std::string &typeText) {
  return std::make_shared<Server>(scheduler, &header, &engine, handlerId, serviceId, notifyTarget,
                                  callback, typeText);
}

// The server kinds by protocol code, shared by every engine of the process. A build without
// TLS has no HTTPS server: an HTTPS endpoint is then an unknown protocol.
struct ServerKinds {
  std::mutex mutex;
  std::map<int, KXServerKind> kinds = {
      {kProtocolHTTP, KXServerKind{"HTTP", "HTTP/HTTPS", &makeServer<KXTransceiverServerL1HTTP>}},
#if VORKATWO_WITH_TLS
      {kProtocolHTTPS,
       KXServerKind{"HTTPS", "HTTP/HTTPS", &makeServer<KXTransceiverServerL1HTTPS>}},
#endif
      {kProtocolVORKA,
       KXServerKind{"VORKA", "VORKA/VORKAS", &makeServer<KXTransceiverServerL1VORKA>}},
      {kProtocolVORKAS,
       KXServerKind{"VORKA", "VORKA/VORKAS", &makeServer<KXTransceiverServerL1VORKA>}},
      {kProtocolSocket, KXServerKind{"DirectSocket", "DirectSocket",
                                     &makeServer<KXTransceiverServerL1DirectSocket>}}};
};

ServerKinds &serverKinds() {
  static ServerKinds table;
  return table;
}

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

bool isRoutedProtocol(int protocol) {
  return protocol == kProtocolHTTP || protocol == kProtocolHTTPS || protocol == kProtocolVORKA ||
         protocol == kProtocolSocket;
}

} // namespace

void KXTransceiver::registerServerKind(int protocolCode, KXServerKind kind) {
  ServerKinds &table = serverKinds();
  std::lock_guard<std::mutex> kindsLock(table.mutex);
  table.kinds[protocolCode] = std::move(kind);
}

std::string KXTransceiver::send(KXTransceiverClient &handler, std::shared_ptr<KXXHeader> message,
                                KXServerCallback callback, const std::string &channel, bool) {
  const std::string &refused = commonErrorChannel();
  if (!message || message->isInvalid())
    return refused;
  // Only the few entries this message needs are looked up, instead of copying the registries.
  std::shared_ptr<KXTransceiverServer> server;
  std::shared_ptr<KXTransceiverConnection> connection;
  const std::string &serverId = message->routeEntryText(0);
  const std::string &connectionId = message->routeEntryText(1);
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
    if (clients_.count(handler.jobId()) == 0)
      return refused;
    auto foundServer = servers_.find(serverId);
    if (foundServer != servers_.end())
      server = foundServer->second;
    auto foundConnection = connections_.find(connectionId);
    if (foundConnection != connections_.end())
      connection = foundConnection->second;
  }
  switch (message->kind()) {
  case kKindAnswer:
    break;
  case kKindRequest: {
    // Outgoing requests are routed one at a time; answers go at once, each to its own
    // connection.
    std::lock_guard<std::recursive_mutex> sendLock(sendMutex_);
    return _routeRequest(handler, std::move(message), callback, channel);
  }
  default:
    return message->jobId();
  }
  message->setReplyChannel(channel);
  if (!isRoutedProtocol(message->protocol())) {
    _printLine("unknown protocol!! (1)");
    return message->jobId();
  }
  if (!server || !connection)
    return message->jobId();
  // A client-role server is a member of the reply channel while it answers (it leaves it in
  // sendAnswer). A listening server answers without it: nothing looks at that membership, and
  // the two changes of the bus registry per answer were the one lock every request shared.
  if (!server->serverRole())
    server->joinChannel(channel);
  server->sendAnswer(connectionId, message.get());
  return message->jobId();
}

std::string KXTransceiver::_routeRequest(KXTransceiverClient &handler,
                                         std::shared_ptr<KXXHeader> message,
                                         const KXServerCallback &callback,
                                         const std::string &channel) {
  const std::string messageId = message->jobId();
  const std::string destination = message->url();
  std::shared_ptr<KXURLHookService> hook = findHook(handler.jobId(), destination);
  if (!hook) {
    const auto factory = clientFactories().find(message->protocol());
    if (factory == clientFactories().end()) {
      _printLine("unknown protocol!! (2)");
      return messageId;
    }
    hook = std::make_shared<KXURLHookService>(*scheduler_, this, handler.jobId(), callback,
                                              factory->second, jobId());
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
    hooksByClient_[handler.jobId()][destination] = hook;
    hooks_[hook->jobId()] = hook;
  }
  hook->joinChannel(channel);
  message->setReplyChannel(channel);
  bool refused = false;
  hook->routeRequest(std::move(message), refused, 0);
  return refused ? commonErrorChannel() : messageId;
}

std::shared_ptr<KXURLHookService> KXTransceiver::findHook(const std::string &handlerId,
                                                          const std::string &destination) {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  auto handlerHooks = hooksByClient_.find(handlerId);
  if (handlerHooks == hooksByClient_.end())
    return nullptr;
  auto found = handlerHooks->second.find(destination);
  return found == handlerHooks->second.end() ? nullptr : found->second;
}

std::uint64_t KXTransceiver::outstandingRequests() {
  // The services are asked outside the registry lock: a service registers its new servers
  // while it holds its own lock, so its lock comes first.
  std::map<std::string, std::shared_ptr<KXURLHookService>> hooks;
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
    hooks = hooks_;
  }
  std::uint64_t sum = 0;
  for (const auto &entry : hooks) {
    _printLine("m-stack: " + std::to_string(entry.second->queuedCount()));
    sum += entry.second->pendingCount();
  }
  return sum;
}

std::string KXTransceiver::createServer(KXTransceiverClient &handler,
                                        std::shared_ptr<KXXServerHeader> header,
                                        KXServerCallback callback) {
  if (!header)
    return std::string();
  const std::string headerId = header->jobId();
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  auto record = clients_.find(handler.jobId());
  if (record == clients_.end() || !record->second)
    return headerId;
  // The endpoint's TLS key lies where files are served from unless told otherwise; it is
  // protected whether or not this build can serve TLS.
  protectFile(GetServerSetting(*header, "privatekey", ""));
  KXServerKind kind;
  {
    ServerKinds &table = serverKinds();
    std::lock_guard<std::mutex> kindsLock(table.mutex);
    auto found = table.kinds.find(header->protocol());
    if (found == table.kinds.end()) {
      _printLine("unknown protocol!! (3)");
      return headerId;
    }
    kind = found->second;
  }
  if (record->second->serverHeaders.count(headerId) != 0)
    return headerId;
  std::shared_ptr<KXTransceiverServerL0> server = kind.makeServer(
      *scheduler_, *header, *this, handler.jobId(), headerId, jobId(), callback, kind.typeText);
  header->setServer(server);
  record->second->serverHeaders[headerId] = header;
  server->openTransport();
  servers_[server->jobId()] = server;
  KXServerCallback_t event;
  event.event = kServerEventCreated;
  event.values["protocol"] = kind.protocolText;
  event.values["ID"] = server->jobId();
  event.values["roll"] = "server";
  if (callback)
    callback(event);
  return headerId;
}
