// KXTransceiverServerL1_SSLAddon: library start, the server and client contexts, TLS connections.
#include "http/kxtlscontext.h"

#include <atomic>

#include <openssl/err.h>

#include "core/kxexception.h"
#include "net/kxsocketipvx.h"
#include "net/kxtlsconnection.h"
#include "net/kxtransceiver.h"
#include "http/kxxheader.h"

namespace {

std::atomic<std::int64_t> &holderCount() {
  static std::atomic<std::int64_t> count{0};
  return count;
}

// An encrypted key is refused instead of asking for its pass phrase on the terminal, which
// would stop the start-up and take the console's input.
int refusePassPhrase(char *, int, int, void *) { return 0; }

// What both roles share: TLS 1.2 and newer, no renegotiation, an end of stream without the
// closing alert taken as a plain end, and writes of one record at a time.
bool configureContext(SSL_CTX *context) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
    return false;
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

} // namespace

KXTransceiverServerL1_SSLAddon::KXTransceiverServerL1_SSLAddon(KXXServerHeader *settings)
    : serverContext_(true) {
  _beginHolder();
  if (settings != nullptr) {
    certificateFile_ = GetServerSetting(*settings, "cacertificate", "");
    privateKeyFile_ = GetServerSetting(*settings, "privatekey", "");
  }
  const std::string failure = _makeServerContext();
  if (!failure.empty())
    _fail(failure);
}

KXTransceiverServerL1_SSLAddon::KXTransceiverServerL1_SSLAddon(const std::string &trustAnchorFile)
    : serverContext_(false) {
  _beginHolder();
  const std::string failure = "problem with SSL method initialization (client)";
  ERR_clear_error();
  sslContext_ = SSL_CTX_new(TLS_client_method());
  if (sslContext_ == nullptr || !configureContext(sslContext_))
    _fail(failure);
  // Every server must show a valid chain to a trust anchor; there is no unverified fallback.
  SSL_CTX_set_verify(sslContext_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(sslContext_) != 1)
    _fail(failure);
  if (!trustAnchorFile.empty() &&
      SSL_CTX_load_verify_locations(sslContext_, trustAnchorFile.c_str(), nullptr) != 1)
    _fail(failure);
  ERR_clear_error();
}

KXTransceiverServerL1_SSLAddon::~KXTransceiverServerL1_SSLAddon() {
  if (sslContext_ != nullptr)
    SSL_CTX_free(sslContext_);
  holderCount().fetch_sub(1);
}

std::int64_t KXTransceiverServerL1_SSLAddon::contextCount() { return holderCount().load(); }

void KXTransceiverServerL1_SSLAddon::_beginHolder() {
  if (holderCount().fetch_add(1) == 0) {
    // The calls may run more than once without harm; the library serialises them itself.
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  }
}

void KXTransceiverServerL1_SSLAddon::_fail(const std::string &text) {
  if (sslContext_ != nullptr)
    SSL_CTX_free(sslContext_);
  sslContext_ = nullptr;
  holderCount().fetch_sub(1);
  ERR_clear_error();
  // Made from the plain text, so that the message carries its "(SSL) " once.
  throw KXException_SSL(text, __LINE__, "src");
}

std::string KXTransceiverServerL1_SSLAddon::_makeServerContext() {
  if (certificateFile_.empty() || privateKeyFile_.empty())
    return "can't find ca certificate and/or private key";
  ERR_clear_error();
  sslContext_ = SSL_CTX_new(TLS_server_method());
  if (sslContext_ == nullptr || !configureContext(sslContext_))
    return "problem with SSL method initialization";
  SSL_CTX_set_default_passwd_cb(sslContext_, &refusePassPhrase);
  if (SSL_CTX_use_certificate_chain_file(sslContext_, certificateFile_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sslContext_, privateKeyFile_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(sslContext_) != 1)
    return "problem with SSL key pair";
  ERR_clear_error();
  return std::string();
}

std::shared_ptr<KXTransceiverConnection> KXTransceiverServerL1_SSLAddon::_createConnection(
    KXTransceiver &transceiver, const std::string &ownerId, const std::string &notifyTarget,
    KXServerCallback_t &record, std::shared_ptr<KXSocketIPvx> &socket,
    const std::string &hostName) {
  const int descriptor = socket ? socket->descriptor() : -1;
  auto connection = std::make_shared<KXTransceiverConnection_SSLAddon>(
      transceiver, ownerId, notifyTarget, record,
      &KXTransceiverServerL1_SSLAddon::_onConnectionClosed, sslContext_, descriptor, serverContext_,
      hostName);
  connection->attachSocket(socket);
  return connection;
}

void KXTransceiverServerL1_SSLAddon::_onConnectionClosed(KXTransceiver &transceiver,
                                                         KXTransceiverConnection *connection) {
  if (connection != nullptr)
    transceiver._removeTCPSocket(connection->jobId());
}
