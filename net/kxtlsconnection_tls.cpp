// KXTransceiverConnection_SSLAddon: the TLS object, the handshakes and the read and write turns.
#include "net/kxtlsconnection.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "core/kxexception.h"
#include "net/kxsocketipvx.h"
#include "net/kxtransceiver.h"

namespace {

// Plaintext storage kept for the next write once a write has completed.
constexpr std::size_t kKeptWriteBytes = 4096;

// The longest single wait for a writable socket during the client handshake.
constexpr auto kHandshakeWriteWait = std::chrono::milliseconds(48000);

bool isAddressLiteral(const std::string &host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Waits for the events on the descriptor: poll's result, an interrupted wait counting as a
// wait that saw nothing.
int waitFor(int descriptor, short events, std::chrono::milliseconds wait) {
  pollfd waitSet{descriptor, events, 0};
  const int result = ::poll(&waitSet, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
  if (result < 0 && errno == EINTR)
    return 0;
  return result;
}

} // namespace

KXTransceiverConnection_SSLAddon::KXTransceiverConnection_SSLAddon(
    KXTransceiver &transceiver, const std::string &ownerId, const std::string &notifyTarget,
    const KXServerCallback_t &record, CloseCallback closeCallback, SSL_CTX *context, int descriptor,
    bool serverRole, const std::string &hostName, std::chrono::milliseconds handshakeLimit)
    : KXTransceiverConnection(transceiver, ownerId, notifyTarget, record, std::move(closeCallback)),
      descriptor_(descriptor) {
  if (context == nullptr || descriptor < 0)
    throw KXException("Error getting SSL context", __LINE__, "src");
  if (serverRole) {
    // The TLS object is made on the connection's first turn on its loop, where the handshake
    // runs: a peer that has said nothing costs no TLS object, and accepting costs no TLS work.
    SSL_CTX_up_ref(context);
    context_ = context;
    return;
  }
  ERR_clear_error();
  if (!_makeSSL(context)) {
    ERR_clear_error();
    throw KXException("Error getting SSL context", __LINE__, "src");
  }
  _clientHandshake(descriptor, hostName, handshakeLimit);
  _afterTurn();
}

KXTransceiverConnection_SSLAddon::~KXTransceiverConnection_SSLAddon() {
  // A connection that joined a reply channel is known to the bus: no delivery may run while
  // the object is taken apart.
  unregister();
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  ssl_.reset();
  if (context_ != nullptr)
    SSL_CTX_free(context_);
  context_ = nullptr;
  ERR_clear_error();
}

bool KXTransceiverConnection_SSLAddon::_makeSSL(SSL_CTX *context) {
  ssl_.reset(SSL_new(context));
  if (!ssl_ || SSL_set_fd(ssl_.get(), descriptor_) != 1) {
    ssl_.reset();
    return false;
  }
  // The record buffers are taken while a record is in flight and given back between records,
  // so an idle connection holds none.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  return true;
}

bool KXTransceiverConnection_SSLAddon::_ensureSSL() {
  if (ssl_)
    return true;
  if (context_ == nullptr || failed_.load())
    return false;
  ERR_clear_error();
  const bool made = _makeSSL(context_);
  SSL_CTX_free(context_);
  context_ = nullptr;
  if (!made) {
    ERR_clear_error();
    failed_.store(true);
    return false;
  }
  // The handshake goes on inside the read and write turns, never waiting for the socket.
  SSL_set_accept_state(ssl_.get());
  return true;
}

void KXTransceiverConnection_SSLAddon::_clientHandshake(int descriptor, const std::string &hostName,
                                                        std::chrono::milliseconds handshakeLimit) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
    throw KXException("Error getting SSL_connect", __LINE__, "src");
  // Without a name there is nothing to check the certificate against: no connection.
  if (hostName.empty())
    throw KXException("Error getting SSL_connect", __LINE__, "src");
  SSL *ssl = ssl_.get();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  bool named = false;
  if (isAddressLiteral(hostName)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostName.c_str()) == 1;
  } else {
    named = SSL_set1_host(ssl, hostName.c_str()) == 1 &&
            SSL_set_tlsext_host_name(ssl, hostName.c_str()) == 1;
  }
  if (!named) {
    ERR_clear_error();
    throw KXException("Error getting SSL_connect", __LINE__, "src");
  }
  SSL_set_connect_state(ssl);
  const auto deadline = std::chrono::system_clock::now() + handshakeLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::system_clock::now());
    if (left.count() <= 0)
      throw KXException("Error getting SSL_connect", __LINE__, "src");
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result == 1) {
      // The library has checked chain and name already; a peer without a verified certificate
      // is never accepted.
      X509 *certificate = SSL_get1_peer_certificate(ssl);
      const bool verified = certificate != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
      X509_free(certificate);
      if (!verified)
        throw KXException("Error getting SSL_connect", __LINE__, "src");
      return;
    }
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      if (waitFor(descriptor, POLLIN | POLLPRI, left) < 0)
        throw KXException("Error getting SSL read", __LINE__, "src");
      break;
    case SSL_ERROR_WANT_WRITE:
      if (waitFor(descriptor, POLLOUT, std::min(left, kHandshakeWriteWait)) <= 0)
        throw KXException("Error getting SSL write", __LINE__, "src");
      break;
    default:
      ERR_clear_error();
      throw KXException("Error getting SSL_connect", __LINE__, "src");
    }
  }
}

std::int64_t KXTransceiverConnection_SSLAddon::readFromSocket(KXSocketIPvx &) {
  std::int64_t result = 1;
  int arrivals = 0;
  {
    std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
    // A dead TLS object is reported before anything else is tried on it.
    if (!_ensureSSL() || failed_.load())
      return -1;
    if (peerClosed_.load())
      return 0;
    if (writeWantsRead_.load() && !readWantsWrite_.load()) {
      _writeTurn();
      // What is left to write may go out on the send loop now.
      transceiver().notifyOutput(jobId());
    } else {
      result = _readTurn();
    }
    _afterTurn();
    arrivals = std::exchange(arrivals_, 0);
  }
  _announceArrivals(arrivals, true);
  return result;
}

void KXTransceiverConnection_SSLAddon::writeToSocket(KXSocketIPvx &) {
  int arrivals = 0;
  bool readAgain = false;
  {
    std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
    if (!_ensureSSL()) {
      _afterTurn();
      return;
    }
    if (readWantsWrite_.load())
      _readTurn();
    else
      _writeTurn();
    // Bytes this thread decrypted are not announced by any socket readiness.
    readAgain = _afterTurn();
    arrivals = std::exchange(arrivals_, 0);
  }
  if (readAgain)
    transceiver().requestReadTurn(jobId());
  _announceArrivals(arrivals, false);
}

std::int64_t KXTransceiverConnection_SSLAddon::serviceSocket(bool writable) {
  std::int64_t result = 0;
  int arrivals = 0;
  {
    std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
    if (!_ensureSSL())
      return -1;
    if ((writable || writeWantsRead_.load()) && !readWantsWrite_.load())
      _writeTurn();
    else
      result = _readTurn();
    _afterTurn();
    arrivals = std::exchange(arrivals_, 0);
  }
  _announceArrivals(arrivals, false);
  return result;
}

void KXTransceiverConnection_SSLAddon::_announceArrivals(int arrivals, bool fromReceiveLoop) {
  for (int arrival = 0; arrival < arrivals; ++arrival)
    _announceArrival(fromReceiveLoop);
}

std::int64_t KXTransceiverConnection_SSLAddon::_readTurn() {
  readWantsWrite_.store(false);
  if (failed_.load())
    return -1;
  if (peerClosed_.load())
    return 0;
  SSL *ssl = ssl_.get();
  std::int64_t total = 0;
  char buffer[kTLSRecordBytes];
  for (int pass = 0; pass < kTLSTurnPasses; ++pass) {
    ERR_clear_error();
    std::size_t bytesRead = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &bytesRead) == 1 && bytesRead > 0) {
      readStalled_ = false;
      // Announced once the turn is over and the TLS object is let go: working the request off
      // may take locks that other threads hold while they wait for this connection.
      if (_append(buffer, bytesRead))
        ++arrivals_;
      total += static_cast<std::int64_t>(bytesRead);
      if (bytesRead < sizeof buffer)
        return total;
      continue;
    }
    switch (SSL_get_error(ssl, 0)) {
    case SSL_ERROR_WANT_READ:
      readStalled_ = true;
      return 1;
    case SSL_ERROR_WANT_WRITE:
      readWantsWrite_.store(true);
      transceiver().notifyOutput(jobId());
      return 1;
    case SSL_ERROR_NONE:
      return total;
    case SSL_ERROR_ZERO_RETURN:
      // The closing alert, or (the contexts ask for it) an end of stream without one: the peer
      // has gone, quietly. Bytes of this turn are delivered first; the end shows next turn.
      peerClosed_.store(true);
      return total > 0 ? total : 0;
    default:
      ERR_clear_error();
      failed_.store(true);
      return total > 0 ? total : -1;
    }
  }
  return 1;
}

void KXTransceiverConnection_SSLAddon::_writeTurn() {
  if (failed_.load())
    return;
  SSL *ssl = ssl_.get();
  for (int pass = 0; pass < kTLSTurnPasses; ++pass) {
    if (writeWantsRead_.load() || writeWantsWrite_.load()) {
      writeWantsRead_.store(false);
      writeWantsWrite_.store(false);
    } else {
      // One record's worth, never the whole rest of a large buffer.
      pendingWrite_.clear();
      pendingWriteOrphaned_ = false;
      peekOutputPrefix(pendingWrite_, kTLSRecordBytes);
    }
    if (pendingWrite_.empty()) {
      if (!hasPendingOutput())
        return;
      // An empty buffer at the front: dropped, and the next one is looked at.
      consumeOutput(0);
      continue;
    }
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl, pendingWrite_.data(), pendingWrite_.size(), &written) == 1) {
      const bool whole = written == pendingWrite_.size();
      const bool orphaned = pendingWriteOrphaned_;
      _releasePendingWrite();
      if (!orphaned)
        consumeOutput(written);
      if (!whole)
        return;
      continue;
    }
    switch (SSL_get_error(ssl, 0)) {
    case SSL_ERROR_WANT_READ:
      writeWantsRead_.store(true);
      return;
    case SSL_ERROR_WANT_WRITE:
      writeWantsWrite_.store(true);
      return;
    default:
      // The TLS object is unusable: nothing more is written (the send loop no longer selects
      // the connection), and the receive loop's next turn reports it dead.
      ERR_clear_error();
      failed_.store(true);
      return;
    }
  }
}

void KXTransceiverConnection_SSLAddon::_releasePendingWrite() {
  // A record's worth of storage is kept only while the output goes on; an idle connection keeps
  // none.
  if (pendingWrite_.capacity() > kKeptWriteBytes && !hasPendingOutput())
    std::string().swap(pendingWrite_);
  else
    pendingWrite_.clear();
  pendingWriteOrphaned_ = false;
}

bool KXTransceiverConnection_SSLAddon::_afterTurn() {
  SSL *ssl = ssl_.get();
  const bool buffered = ssl != nullptr && !writeWantsRead_.load() &&
                        (SSL_pending(ssl) > 0 || (SSL_has_pending(ssl) == 1 && !readStalled_));
  const bool waiting = failed_.load() || peerClosed_.load() || buffered;
  inputWaiting_.store(waiting);
  return waiting;
}

void KXTransceiverConnection_SSLAddon::resetBuffers() {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  KXTransceiverConnection::resetBuffers();
  if (writeWantsRead_.load() || writeWantsWrite_.load())
    pendingWriteOrphaned_ = true;
}

void KXTransceiverConnection_SSLAddon::invokeCallback() {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  const std::shared_ptr<KXSocketIPvx> socket = socket_.lock();
  const bool writeHalfDone = writeWantsRead_.load() || writeWantsWrite_.load();
  if (!closeAlertSent_ && socket && ssl_ && !failed_.load() && !writeHalfDone &&
      SSL_is_init_finished(ssl_.get()) == 1) {
    closeAlertSent_ = true;
    // Best effort on the non-blocking socket; the peer may be gone already.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  KXTransceiverConnection::invokeCallback();
}

bool KXTransceiverConnection_SSLAddon::wantsWriteTurn() {
  if (failed_.load())
    return false;
  return readWantsWrite_.load() || (hasPendingOutput() && !writeWantsRead_.load());
}

bool KXTransceiverConnection_SSLAddon::wantsReadTurn() { return inputWaiting_.load(); }

void KXTransceiverConnection_SSLAddon::attachSocket(const std::shared_ptr<KXSocketIPvx> &socket) {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  socket_ = socket;
}

std::string KXTransceiverConnection_SSLAddon::protocolVersion() {
  std::lock_guard<std::recursive_mutex> delivery(deliveryMutex());
  if (!ssl_ || SSL_is_init_finished(ssl_.get()) != 1)
    return std::string();
  return SSL_get_version(ssl_.get());
}
