// KXTransceiverHTTPRouting: the engine's handlers, answers and servers, as the HTTP layer routes
// them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "net/kxtransceiver.h"

class KXXServerHeader;

// The engine's record of one registered request handler and the endpoints it had served.
// Releasing the record stops every server made for those endpoints.
struct KXTransceiverClientRecord {
  KXTransceiverClientRecord() = default;
  KXTransceiverClientRecord(const KXTransceiverClientRecord &) = delete;
  KXTransceiverClientRecord &operator=(const KXTransceiverClientRecord &) = delete;
  ~KXTransceiverClientRecord();

  std::shared_ptr<KXTransceiverClient> client;
  std::map<std::string, std::shared_ptr<KXXServerHeader>> serverHeaders;
};

// The routing that the HTTP layer installs in the engine: it registers request handlers, carries
// answers back to their server and connection, hands outgoing requests to the request routing
// and makes the servers of endpoints (HTTP, HTTPS with TLS, VORKA and raw socket built in).
class KXTransceiverHTTPRouting : public KXTransceiverRouting {
public:
  // Installs the routing and the built-in server kinds once for the process; later calls do
  // nothing. Every request handler and message calls it when it is made.
  static void install();

  std::shared_ptr<KXTransceiverClient>
  registerClient(KXTransceiver &engine, std::shared_ptr<KXTransceiverClient> client) override;
  void unregisterClient(KXTransceiver &engine,
                        std::shared_ptr<KXTransceiverClient> client) override;
  std::shared_ptr<KXTransceiverClient> findClient(KXTransceiver &engine,
                                                  const std::string &handlerId) override;
  void releaseClients(
      KXTransceiver &engine,
      std::map<std::string, std::shared_ptr<KXTransceiverClientRecord>> &clients) override;
  std::string send(KXTransceiver &engine, KXTransceiverClient &handler,
                   std::shared_ptr<KXXHeader> message, KXServerCallback callback,
                   const std::string &channel) override;
  std::string createServer(KXTransceiver &engine, KXTransceiverClient &handler,
                           std::shared_ptr<KXXServerHeader> header,
                           KXServerCallback callback) override;
  std::string &replyChannelOf(KXXHeader &message) override;
  bool isRequest(KXXHeader &message) override;
  std::string messageId(KXXHeader &message) override;
};
