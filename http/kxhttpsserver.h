// KXTransceiverServerL1HTTPS: the HTTP server whose connections are TLS connections.
// Only built with TLS (kxhttpsserver_tls.cpp); include it only where VORKATWO_WITH_TLS is 1.
#pragma once

#include <memory>
#include <string>

#include "http/kxhttpserver.h"
#include "http/kxtlscontext.h"

// The HTTP/1.1 server of protocol code 4. Everything of the HTTP server holds; only its
// connections differ: every accepted peer (server role) or the one connection made out (client
// role) is a TLS connection with the server's context. The context is made first, so a
// certificate that does not load leaves nothing behind: no job, no bus registration, no event.
// The jobs that make connections are stopped before the context is released.
class KXTransceiverServerL1HTTPS : public KXTransceiverServerL1_SSLAddon,
                                   public KXTransceiverServerL1HTTP {
public:
  // Server role: the server context from the header's "cacertificate" and "privatekey". Throws
  // the KXException_SSL of the context (see KXTransceiverServerL1_SSLAddon).
  KXTransceiverServerL1HTTPS(KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader,
                             KXTransceiver *transceiver, std::string handlerId,
                             std::string serviceId, std::string notifyTarget,
                             KXServerCallback callback, std::string typeText);
  // Client role: the client context; the connection made out checks the certificate against
  // the host of the peer request.
  KXTransceiverServerL1HTTPS(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                             std::string handlerId, std::string serviceId,
                             std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
                             KXServerCallback callback, std::string typeText);
  ~KXTransceiverServerL1HTTPS() override;

  using KXTransceiverServerL1_SSLAddon::_createConnection;
  // A TLS connection on the socket, owned by this server.
  std::shared_ptr<KXTransceiverConnection>
  _createConnection(KXTransceiver &transceiver, std::string ownerId, KXServerCallback_t &record,
                    std::shared_ptr<KXSocketIPvx> &socket) override;
};
