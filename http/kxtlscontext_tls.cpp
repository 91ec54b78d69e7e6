// KXTransceiverServerL1_SSLAddon: library start, the server and client contexts, TLS connections.
#include "http/kxtlscontext.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/kxexception.h"
#include "http/kxxheader.h"
#include "net/kxsocketipvx.h"
#include "net/kxtlsconnection.h"
#include "net/kxtransceiver.h"

namespace {

std::atomic<std::int64_t> &holderCount() {
  static std::atomic<std::int64_t> count{0};
  return count;
}

// An encrypted key is refused instead of asking for its pass phrase on the terminal, which
// would stop the start-up and take the console's input.
int refusePassPhrase(char *, int, int, void *) { return 0; }

// Key exchange groups, fastest first: a host's configuration may put groups first that cost a
// millisecond each. A server takes only the two fast ones, which every client offers: a client
// whose first key share is of a costly group is asked for one of these instead, a round trip
// that costs it less than the group would cost the server.
constexpr char kClientGroups[] = "X25519:P-256:P-384:P-521";
constexpr char kServerGroups[] = "X25519:P-256";

// What the server's session cache and tickets belong to: sessions of other programs never
// resume here.
constexpr unsigned char kSessionContext[] = "vorkatwo";

// What both roles share: TLS 1.2 and newer, no renegotiation, an end of stream without the
// closing alert taken as a plain end, writes of one record at a time, record buffers given back
// between records, and the key exchange groups of the role.
bool configureContext(SSL_CTX *context, const char *groups) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
    return false;
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  return SSL_CTX_set1_groups_list(context, groups) == 1;
}

// The server's own order of groups and ciphers decides. A returning client skips the full
// handshake: session tickets (made and checked with the context's own key) and a session cache of
// the context, which every socket loop shares.
bool configureServerContext(SSL_CTX *context) {
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  return SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1) == 1;
}

// The earliest error the TLS library queued, as its own text; the queue is emptied.
std::string takeLibraryError(unsigned long &code) {
  code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

// The first bytes of a file, enough to see its PEM labels.
std::string fileStart(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::string text(64 * 1024, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

// Why a certificate or private-key file did not load: the file system's reason when it cannot
// be read, what its PEM labels show (none, none of this kind, encrypted), else the library's own
// error. Empty when the library found that the key does not fit the certificate, whose error
// text is left in `libraryText`.
std::string loadFailure(const std::string &what, const std::string &path,
                        std::string &libraryText) {
  unsigned long code = 0;
  libraryText = takeLibraryError(code);
  const std::string named = what + " file \"" + path + "\"";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || ::access(path.c_str(), R_OK) != 0)
    return named + ": " + std::strerror(errno);
  if (!S_ISREG(status.st_mode))
    return named + ": not a regular file";
  if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH)
    return std::string();
  const std::string said = libraryText.empty() ? std::string() : " (OpenSSL: " + libraryText + ")";
  const std::string start = fileStart(path);
  if (start.find("-----BEGIN ") == std::string::npos)
    return named + " is not a PEM file (no \"-----BEGIN\" line)" + said;
  const bool key = what != "certificate";
  if (key && start.find("ENCRYPTED") != std::string::npos)
    return named + " holds an encrypted key; the program asks for no pass phrase" + said;
  if (start.find(key ? "PRIVATE KEY-----" : "BEGIN CERTIFICATE-----") == std::string::npos)
    return named + " is PEM but holds no " + what + said;
  return named + " cannot be loaded" + said;
}

std::string mismatch(const std::string &certificateFile, const std::string &privateKeyFile,
                     std::string libraryText) {
  if (libraryText.empty()) {
    unsigned long code = 0;
    libraryText = takeLibraryError(code);
  }
  return "private key file \"" + privateKeyFile + "\" does not match the certificate in \"" +
         certificateFile + "\"" + (libraryText.empty() ? "" : " (OpenSSL: " + libraryText + ")");
}

} // namespace

KXTransceiverServerL1_SSLAddon::KXTransceiverServerL1_SSLAddon(KXXServerHeader *settings)
    : serverContext_(true) {
  _beginHolder();
  if (settings != nullptr) {
    certificateFile_ = GetServerSetting(*settings, "cacertificate", "");
    privateKeyFile_ = GetServerSetting(*settings, "privatekey", "");
  }
  std::string detail;
  const std::string failure = _makeServerContext(detail);
  if (!failure.empty())
    _fail(failure, detail);
}

KXTransceiverServerL1_SSLAddon::KXTransceiverServerL1_SSLAddon(const std::string &trustAnchorFile)
    : serverContext_(false) {
  _beginHolder();
  const std::string failure = "problem with SSL method initialization (client)";
  ERR_clear_error();
  sslContext_ = SSL_CTX_new(TLS_client_method());
  if (sslContext_ == nullptr || !configureContext(sslContext_, kClientGroups))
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

void KXTransceiverServerL1_SSLAddon::_fail(const std::string &text, const std::string &detail) {
  if (sslContext_ != nullptr)
    SSL_CTX_free(sslContext_);
  sslContext_ = nullptr;
  holderCount().fetch_sub(1);
  ERR_clear_error();
  // Made from the plain text, so that the message carries its "(SSL) " once.
  KXException_SSL failure(text, __LINE__, "src");
  failure.detail() = detail;
  throw failure;
}

std::string KXTransceiverServerL1_SSLAddon::_makeServerContext(std::string &detail) {
  if (certificateFile_.empty() || privateKeyFile_.empty())
    return "can't find ca certificate and/or private key";
  ERR_clear_error();
  sslContext_ = SSL_CTX_new(TLS_server_method());
  if (sslContext_ == nullptr || !configureContext(sslContext_, kServerGroups) ||
      !configureServerContext(sslContext_))
    return "problem with SSL method initialization";
  SSL_CTX_set_default_passwd_cb(sslContext_, &refusePassPhrase);
  const std::string keyPairFailure = "problem with SSL key pair";
  std::string libraryText;
  if (SSL_CTX_use_certificate_chain_file(sslContext_, certificateFile_.c_str()) != 1) {
    detail = loadFailure("certificate", certificateFile_, libraryText);
    return keyPairFailure;
  }
  if (SSL_CTX_use_PrivateKey_file(sslContext_, privateKeyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
    detail = loadFailure("private key", privateKeyFile_, libraryText);
    if (detail.empty())
      detail = mismatch(certificateFile_, privateKeyFile_, libraryText);
    return keyPairFailure;
  }
  if (SSL_CTX_check_private_key(sslContext_) != 1) {
    detail = mismatch(certificateFile_, privateKeyFile_, std::string());
    return keyPairFailure;
  }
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
