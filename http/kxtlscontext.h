// KXTransceiverServerL1_SSLAddon: the TLS context of an HTTPS server, and its connection factory.
// Only built with TLS (kxtlscontext_tls.cpp); include it only where VORKATWO_WITH_TLS is 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "net/kxtransceiverconnection.h"

class KXSocketIPvx;
class KXTransceiver;
class KXXServerHeader;

// Holds one TLS context: a server context loaded from a certificate file and a private-key
// file, or a client context. Both speak TLS 1.2 and newer only, refuse renegotiation and take a
// peer's end of stream without its closing alert as a plain end. A client context offers the key
// exchange groups X25519, P-256, P-384 and P-521 in that order, a server context takes X25519 and
// P-256 only, by its own order. A server context resumes the sessions of
// returning clients (session tickets and the context's session cache, shared by every socket
// loop). The TLS library is initialised by the first holder of the process.
class KXTransceiverServerL1_SSLAddon {
public:
  // The server context from the settings "cacertificate" (a PEM certificate, optionally
  // followed by its chain) and "privatekey" (a PEM private key, not encrypted). The key must
  // belong to the certificate. Throws KXException_SSL: "can't find ca certificate and/or private
  // key" when either setting is empty or the header is null, "problem with SSL method
  // initialization" when no context can be made, "problem with SSL key pair" when a file does
  // not load or the key does not match the certificate; nothing is kept then.
  explicit KXTransceiverServerL1_SSLAddon(KXXServerHeader *settings);
  // The client context: verifies the server's certificate chain against the system's trust
  // anchors, and also against the PEM certificates of `trustAnchorFile` when it is given. Throws
  // KXException_SSL "problem with SSL method initialization (client)" when the context cannot be
  // made or the trust anchors cannot be loaded.
  explicit KXTransceiverServerL1_SSLAddon(const std::string &trustAnchorFile = std::string());
  KXTransceiverServerL1_SSLAddon(const KXTransceiverServerL1_SSLAddon &) = delete;
  KXTransceiverServerL1_SSLAddon &operator=(const KXTransceiverServerL1_SSLAddon &) = delete;
  virtual ~KXTransceiverServerL1_SSLAddon();

  // Makes a TLS connection on the socket's descriptor with this context, in the role of the
  // context; a client-role connection checks the certificate against `hostName`. Its close
  // callback makes the engine forget it. Exceptions of the connection's construction (its
  // handshake, in the client role) reach the caller.
  virtual std::shared_ptr<KXTransceiverConnection>
  _createConnection(KXTransceiver &transceiver, const std::string &ownerId,
                    const std::string &notifyTarget, KXServerCallback_t &record,
                    std::shared_ptr<KXSocketIPvx> &socket,
                    const std::string &hostName = std::string());

  // The number of context holders alive in the process.
  static std::int64_t contextCount();

  SSL_CTX *sslContext() const { return sslContext_; }
  bool isServerContext() const { return serverContext_; }
  const std::string &certificateFile() const { return certificateFile_; }
  const std::string &privateKeyFile() const { return privateKeyFile_; }

private:
  // Counts the holder in and initialises the library for the first one.
  static void _beginHolder();
  // Gives the holder's count back and frees what was made; then throws KXException_SSL with the
  // text, and with the detail as its detail text.
  [[noreturn]] void _fail(const std::string &text, const std::string &detail = std::string());
  // The steps of the server context; the failure's text, empty on success. `detail` receives
  // which file is at fault and why, from the file system or the TLS library's own error.
  std::string _makeServerContext(std::string &detail);
  static void _onConnectionClosed(KXTransceiver &transceiver, KXTransceiverConnection *connection);

  SSL_CTX *sslContext_ = nullptr;
  std::string certificateFile_;
  std::string privateKeyFile_;
  bool serverContext_ = false;
};
