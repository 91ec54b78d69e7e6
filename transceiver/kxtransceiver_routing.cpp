// KXTransceiver: routing answers back to their server and connection, and creating servers.
#include "transceiver/kxtransceiver.h"

#include "transceiver/kxdirectsocketserver.h"
#include "transceiver/kxhttpserver.h"
#include "transceiver/kxtransceiverclient.h"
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
  std::lock_guard<std::recursive_mutex> sendLock(sendMutex_);
  const std::string &refused = commonErrorChannel();
  if (!message || message->isInvalid())
    return refused;
  // Only the few entries this message needs are looked up, instead of copying the registries.
  std::shared_ptr<KXTransceiverServer> server;
  std::shared_ptr<KXTransceiverConnection> connection;
  const std::string serverId = message->routeEntry(0);
  const std::string connectionId = message->routeEntry(1);
  {
    std::lock_guard<std::recursive_mutex> registryLock(registryMutex_);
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
  case kKindRequest:
    return _routeRequest(handler, std::move(message), callback, channel);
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
  server->joinChannel(channel);
  server->sendAnswer(connectionId, message.get());
  return message->jobId();
}

std::string KXTransceiver::_routeRequest(KXTransceiverClient &, std::shared_ptr<KXXHeader>,
                                         const KXServerCallback &, const std::string &) {
  // This engine carries no outgoing requests: there is no URL hook service to take them.
  return commonErrorChannel();
}

std::string KXTransceiver::createServer(KXTransceiverClient &handler,
                                        std::shared_ptr<KXXServerHeader> header,
                                        KXServerCallback callback) {
  if (!header)
    return std::string();
  const std::string headerId = header->jobId();
  std::lock_guard<std::recursive_mutex> registryLock(registryMutex_);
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
