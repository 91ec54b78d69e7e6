// Test helpers for TLS: key pairs and certificates made by the openssl command, and a TLS client
// on the loopback address that speaks the protocol versions a test asks for.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/kxtransceiver_testing.h"

namespace kxtest {

inline bool runQuietly(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A self-signed certificate and its key, made with the openssl command.
inline bool makeCertificate(const std::string &certificate, const std::string &key,
                            const std::string &commonName, const std::string &names) {
  return runQuietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 2 -subj '/CN=" +
                    commonName + "' -addext 'subjectAltName=" + names + "' -keyout '" + key +
                    "' -out '" + certificate + "'");
}

// Key pairs and self-signed certificates in a temporary directory.
struct TestCertificates {
  TestCertificates() {
    std::string bulkyNames = "DNS:localhost";
    for (int index = 0; index < 600; ++index)
      bulkyNames += ",DNS:name-" + std::to_string(index) + ".bulky.test";
    made = makeCertificate(certificate, privateKey, "localhost", "DNS:localhost,IP:127.0.0.1") &&
           makeCertificate(otherCertificate, otherKey, "localhost", "DNS:localhost") &&
           makeCertificate(elsewhereCertificate, elsewhereKey, "elsewhere.test",
                           "DNS:elsewhere.test") &&
           makeCertificate(bulkyCertificate, bulkyKey, "localhost", bulkyNames) &&
           runQuietly("openssl pkey -in '" + privateKey + "' -aes256 -passout pass:secret -out '" +
                      encryptedKey + "'");
  }

  TempDirectory directory;
  bool made = false;
  // For "localhost" and 127.0.0.1.
  std::string certificate = directory.file("cert.pem");
  std::string privateKey = directory.file("key.pem");
  // A second key pair, for "localhost" too.
  std::string otherCertificate = directory.file("other-cert.pem");
  std::string otherKey = directory.file("other-key.pem");
  // The first key, encrypted with a pass phrase.
  std::string encryptedKey = directory.file("encrypted-key.pem");
  // For "elsewhere.test" only.
  std::string elsewhereCertificate = directory.file("elsewhere-cert.pem");
  std::string elsewhereKey = directory.file("elsewhere-key.pem");
  // For "localhost" with hundreds of further names: its handshake does not fit a small socket
  // buffer.
  std::string bulkyCertificate = directory.file("bulky-cert.pem");
  std::string bulkyKey = directory.file("bulky-key.pem");
};

// The certificates of the test process, made on first use.
inline const TestCertificates &testCertificates() {
  static const TestCertificates certificates;
  return certificates;
}

// A blocking TLS client on 127.0.0.1 that verifies nothing. Every read and write waits at most
// kWaitLimit.
class TlsClient {
public:
  TlsClient(unsigned port, int minVersion, int maxVersion, int securityLevel = -1) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr)
      return;
    if (securityLevel >= 0)
      SSL_CTX_set_security_level(context_, securityLevel);
    SSL_CTX_set_min_proto_version(context_, minVersion);
    SSL_CTX_set_max_proto_version(context_, maxVersion);
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    bool connected = false;
    descriptor_ = connectLoopback(port, connected);
    timeval limit{static_cast<time_t>(kWaitLimit.count()), 0};
    setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!connected)
      return;
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, descriptor_);
    ERR_clear_error();
    handshakeDone_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsClient() {
    if (ssl_ != nullptr)
      SSL_free(ssl_);
    if (context_ != nullptr)
      SSL_CTX_free(context_);
    if (descriptor_ >= 0)
      ::close(descriptor_);
  }
  TlsClient(const TlsClient &) = delete;
  TlsClient &operator=(const TlsClient &) = delete;

  bool handshakeDone() const { return handshakeDone_; }
  int descriptor() const { return descriptor_; }
  SSL *ssl() { return ssl_; }
  // "TLSv1.2", "TLSv1.3"; empty without a handshake.
  std::string version() const { return handshakeDone_ ? SSL_get_version(ssl_) : ""; }

  // One TLS write per call: the bytes leave as records of their own.
  bool send(const std::string &bytes) {
    if (!handshakeDone_)
      return false;
    std::size_t written = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }
  // Several writes that leave the socket in one segment.
  bool sendTogether(const std::vector<std::string> &pieces) {
    const int on = 1;
    const int off = 0;
    setsockopt(descriptor_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    bool sent = true;
    for (const auto &piece : pieces)
      sent = sent && send(piece);
    setsockopt(descriptor_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return sent;
  }
  // Closes the socket without the closing alert.
  void dropConnection() {
    if (descriptor_ >= 0)
      ::close(descriptor_);
    descriptor_ = -1;
  }

  RawAnswer readAnswer() {
    return takeAnswer(buffer_, [this] { return _readSome(); });
  }

  // True when the server ends the connection before the deadline; `alerted` tells whether it
  // sent the closing alert first.
  bool waitClosed(bool &alerted) {
    while (!closed_)
      if (!_readSome())
        break;
    alerted = alerted_;
    return closed_;
  }

  const std::string &pending() const { return buffer_; }

private:
  bool _readSome() {
    if (closed_ || !handshakeDone_)
      return false;
    char chunk[16384];
    std::size_t bytesRead = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &bytesRead) == 1) {
      buffer_.append(chunk, bytesRead);
      return true;
    }
    const int error = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    // Waiting past the socket's time limit asks for more input; anything else ends the
    // connection, the closing alert or an end of stream without it.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      alerted_ = error == SSL_ERROR_ZERO_RETURN;
      closed_ = true;
    }
    return false;
  }

  SSL_CTX *context_ = nullptr;
  SSL *ssl_ = nullptr;
  int descriptor_ = -1;
  bool handshakeDone_ = false;
  bool closed_ = false;
  bool alerted_ = false;
  std::string buffer_;
};

} // namespace kxtest
