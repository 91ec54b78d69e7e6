// KXTransceiverHTTPRouting: registering handlers, routing answers back to their server and
// connection, and creating servers.
#include "http/kxtransceiverhttprouting.h"

#include "http/kxdirectsocketserver.h"
#include "http/kxhttpserver.h"
#include "http/kxtransceiverclient.h"
#include "http/kxvorkaserver.h"
#if VORKATWO_WITH_TLS
#include "http/kxhttpsserver.h"
#endif
#include "http/kxxheader.h"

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

// The built-in server kinds. A build without TLS has no HTTPS server: an HTTPS endpoint is then
// an unknown protocol.
void registerBuiltInKinds() {
  KXTransceiver::registerBuiltInServerKind(
      kProtocolHTTP, KXServerKind{"HTTP", "HTTP/HTTPS", &makeServer<KXTransceiverServerL1HTTP>});
#if VORKATWO_WITH_TLS
  KXTransceiver::registerBuiltInServerKind(
      kProtocolHTTPS, KXServerKind{"HTTPS", "HTTP/HTTPS", &makeServer<KXTransceiverServerL1HTTPS>});
#endif
  KXTransceiver::registerBuiltInServerKind(
      kProtocolVORKA,
      KXServerKind{"VORKA", "VORKA/VORKAS", &makeServer<KXTransceiverServerL1VORKA>});
  KXTransceiver::registerBuiltInServerKind(
      kProtocolVORKAS,
      KXServerKind{"VORKA", "VORKA/VORKAS", &makeServer<KXTransceiverServerL1VORKA>});
  KXTransceiver::registerBuiltInServerKind(
      kProtocolSocket,
      KXServerKind{"DirectSocket", "DirectSocket", &makeServer<KXTransceiverServerL1DirectSocket>});
}

bool isRoutedProtocol(int protocol) {
  return protocol == kProtocolHTTP || protocol == kProtocolHTTPS || protocol == kProtocolVORKA ||
         protocol == kProtocolSocket;
}

} // namespace

KXTransceiverClientRecord::~KXTransceiverClientRecord() {
  for (auto &entry : serverHeaders)
    if (entry.second)
      entry.second->stopServer();
}

void KXTransceiverHTTPRouting::install() {
  static KXTransceiverHTTPRouting routing;
  static const bool installed = [] {
    registerBuiltInKinds();
    KXTransceiver::installRouting(routing);
    return true;
  }();
  (void)installed;
}

std::shared_ptr<KXTransceiverClient>
KXTransceiverHTTPRouting::registerClient(KXTransceiver &engine,
                                         std::shared_ptr<KXTransceiverClient> client) {
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(engine.registryMutex_);
    if (engine.clients_.count(client->jobId()) != 0)
      return nullptr;
    auto record = std::make_shared<KXTransceiverClientRecord>();
    record->client = client;
    engine.clients_[client->jobId()] = record;
  }
  // The handler's mutex is never taken under the registry lock: a handler takes its mutex first.
  client->attachTransceiver(engine);
  return client;
}

void KXTransceiverHTTPRouting::unregisterClient(KXTransceiver &engine,
                                                std::shared_ptr<KXTransceiverClient> client) {
  std::shared_ptr<KXTransceiverClientRecord> record;
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(engine.registryMutex_);
    auto found = engine.clients_.find(client->jobId());
    if (found == engine.clients_.end())
      return;
    record = std::move(found->second);
    engine.clients_.erase(found);
  }
  client->detachTransceiver(engine);
  // Releasing the record stops the handler's servers, outside the registry lock.
  record.reset();
}

std::shared_ptr<KXTransceiverClient>
KXTransceiverHTTPRouting::findClient(KXTransceiver &engine, const std::string &handlerId) {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(engine.registryMutex_);
  auto found = engine.clients_.find(handlerId);
  if (found == engine.clients_.end() || !found->second)
    return nullptr;
  return found->second->client;
}

void KXTransceiverHTTPRouting::releaseClients(
    KXTransceiver &engine,
    std::map<std::string, std::shared_ptr<KXTransceiverClientRecord>> &clients) {
  for (auto &entry : clients)
    if (entry.second && entry.second->client)
      entry.second->client->detachTransceiver(engine);
  clients.clear();
}

std::string KXTransceiverHTTPRouting::send(KXTransceiver &engine, KXTransceiverClient &handler,
                                           std::shared_ptr<KXXHeader> message,
                                           KXServerCallback callback, const std::string &channel) {
  const std::string &refused = engine.commonErrorChannel();
  if (!message || message->isInvalid())
    return refused;
  // Only the few entries this message needs are looked up, instead of copying the registries.
  std::shared_ptr<KXTransceiverServer> server;
  std::shared_ptr<KXTransceiverConnection> connection;
  const std::string &serverId = message->routeEntryText(0);
  const std::string &connectionId = message->routeEntryText(1);
  if (!engine._findAnswerRoute(handler.jobId(), serverId, connectionId, server, connection))
    return refused;
  switch (message->kind()) {
  case kKindAnswer:
    break;
  case kKindRequest: {
    // Outgoing requests are routed one at a time; answers go at once, each to its own
    // connection.
    std::lock_guard<std::recursive_mutex> sendLock(engine.sendMutex_);
    return engine._routeRequest(handler, std::move(message), callback, channel);
  }
  default:
    return message->jobId();
  }
  message->setReplyChannel(channel);
  if (!isRoutedProtocol(message->protocol())) {
    engine._printLine("unknown protocol!! (1)");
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

std::string KXTransceiverHTTPRouting::createServer(KXTransceiver &engine,
                                                   KXTransceiverClient &handler,
                                                   std::shared_ptr<KXXServerHeader> header,
                                                   KXServerCallback callback) {
  const std::string headerId = header->jobId();
  std::lock_guard<KXBriefRecursiveMutex> registryLock(engine.registryMutex_);
  auto record = engine.clients_.find(handler.jobId());
  if (record == engine.clients_.end() || !record->second)
    return headerId;
  // The endpoint's TLS key lies where files are served from unless told otherwise; it is
  // protected whether or not this build can serve TLS.
  engine.protectFile(GetServerSetting(*header, "privatekey", ""));
  KXServerKind kind;
  if (!KXTransceiver::findServerKind(header->protocol(), kind)) {
    engine._printLine("unknown protocol!! (3)");
    return headerId;
  }
  if (record->second->serverHeaders.count(headerId) != 0)
    return headerId;
  std::shared_ptr<KXTransceiverServerL0> server =
      kind.makeServer(*engine.scheduler_, *header, engine, handler.jobId(), headerId,
                      engine.jobId(), callback, kind.typeText);
  header->setServer(server);
  record->second->serverHeaders[headerId] = header;
  server->openTransport();
  engine.servers_[server->jobId()] = server;
  KXServerCallback_t event;
  event.event = kServerEventCreated;
  event.values["protocol"] = kind.protocolText;
  event.values["ID"] = server->jobId();
  event.values["roll"] = "server";
  if (callback)
    callback(event);
  return headerId;
}

std::string &KXTransceiverHTTPRouting::replyChannelOf(KXXHeader &message) {
  return message.replyChannel();
}

bool KXTransceiverHTTPRouting::isRequest(KXXHeader &message) {
  return message.kind() == kKindRequest;
}

std::string KXTransceiverHTTPRouting::messageId(KXXHeader &message) { return message.jobId(); }
