// KXTransceiverConnection_SSLAddon: a connection whose socket reads and writes go through TLS.
// Only built with TLS (kxtlsconnection_tls.cpp); include it only where VORKATWO_WITH_TLS is 1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "net/kxtransceiverconnection.h"

// The most plaintext one TLS read or write moves: the content of the largest record.
constexpr std::size_t kTLSRecordBytes = 16384;
// Passes of one read or write turn before it gives the loop back to the other connections.
constexpr int kTLSTurnPasses = 100;
// How long a client-role connection waits for its handshake to complete.
constexpr std::chrono::milliseconds kTLSClientHandshakeLimit = std::chrono::seconds(60);

// A connection whose bytes travel through a TLS object bound to the socket's descriptor. It keeps
// the input buffer, output queue, idle time-out and data-arrived messages of the plain
// connection and replaces the two socket turns. Reads and writes never wait: when the TLS library
// needs the socket readable or writable first, the connection notes it and the loops retry on the
// next matching turn (a write that waits for input is retried by the receive loop, a read that
// waits for a writable socket by the send loop). Decrypted bytes left inside the TLS object after
// a turn make the receive loop serve the connection again without waiting for the socket.
//
// Every TLS operation runs under the connection's delivery mutex, so the receive and send loops
// never use the TLS object at the same time.
class KXTransceiverConnection_SSLAddon : public KXTransceiverConnection {
public:
  // Makes the TLS object from `context` (which it references; the context may be freed by its
  // holder meanwhile) on `descriptor`, with partial writes allowed and its record buffers given
  // back between records.
  //
  // Server role: returns at once; the TLS object is made in the first turn, and the handshake
  // goes on in the turns on the connection's loop. A TLS object that cannot be made then ends the
  // connection at that turn.
  // Client role: switches the descriptor to non-blocking mode and completes the handshake here,
  // verifying the certificate chain and that the certificate names `hostName` (a DNS name, or
  // an IPv4 or IPv6 address); a DNS name is also sent as the server name. The wait ends after
  // `handshakeLimit`.
  //
  // Throws KXException "Error getting SSL context" without a context or descriptor, or when the
  // client's TLS object cannot be made; in the
  // client role "Error getting SSL_connect" for a failed handshake or verification, an empty host
  // name or a handshake that runs past the limit, "Error getting SSL read" when waiting for input
  // fails, "Error getting SSL write" when the socket does not become writable in time.
  KXTransceiverConnection_SSLAddon(
      KXTransceiver &transceiver, const std::string &ownerId, const std::string &notifyTarget,
      const KXServerCallback_t &record, CloseCallback closeCallback, SSL_CTX *context,
      int descriptor, bool serverRole, const std::string &hostName = std::string(),
      std::chrono::milliseconds handshakeLimit = kTLSClientHandshakeLimit);
  // Frees the TLS object under the delivery mutex; sends no closing alert.
  ~KXTransceiverConnection_SSLAddon() override;

  // A writable turn: retries a read that waited for it, or else writes queued output in records
  // of up to 16384 bytes (at most 100 per turn). Only the record being written is copied.
  void writeToSocket(KXSocketIPvx &socket) override;
  // A readable turn: retries a write that waited for input (result 1), or else reads records of
  // up to 16384 bytes (at most 100 per turn), one data-arrived message each. The byte count when
  // bytes came and the record was not full; 1 while the connection goes on without (more) bytes;
  // 0 when the peer closed (with or without its closing alert); -1 after a TLS or socket error,
  // a failed server handshake among them. Nothing is printed for any of them.
  std::int64_t readFromSocket(KXSocketIPvx &socket) override;
  // One turn chosen by the flags: a write turn (result 0) when the socket is writable or a write
  // waits for input, and no read waits for a writable socket; otherwise a read turn and its result.
  std::int64_t serviceSocket(bool writable);

  // As the plain connection; a write the TLS library holds half done still completes, but what
  // it wrote is not taken from the new output.
  void resetBuffers() override;
  // Sends the closing alert (once, when the handshake is done, no write is half done and the
  // socket still lives), then ends the connection as the plain one does.
  void invokeCallback() override;
  // Output pending and no write waiting for input, or a read waiting for a writable socket.
  bool wantsWriteTurn() override;
  // Decrypted bytes wait inside the TLS object, or the end of the connection has been seen and
  // must still be reported.
  bool wantsReadTurn() override;
  // Turns stay with the socket loops.
  bool writesFromAnyThread() const override { return false; }
  bool sendsFilesDirectly() const override { return false; }
  bool gathersWrites() const override { return false; }

  // The socket the TLS object writes to; the closing alert goes out only while it lives, so that
  // a descriptor closed and used again elsewhere is never written to.
  void attachSocket(const std::shared_ptr<KXSocketIPvx> &socket);

  // The negotiated protocol ("TLSv1.2", "TLSv1.3"); empty before the handshake completed.
  std::string protocolVersion();
  bool writeWantsRead() const { return writeWantsRead_.load(); }
  bool writeWantsWrite() const { return writeWantsWrite_.load(); }
  bool readWantsWrite() const { return readWantsWrite_.load(); }

private:
  struct SSLDeleter {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
  };

  void _clientHandshake(int descriptor, const std::string &hostName,
                        std::chrono::milliseconds handshakeLimit);
  // Makes the TLS object on the descriptor; false when it cannot be made.
  bool _makeSSL(SSL_CTX *context);
  // Makes the server's TLS object on its first turn; false when there is none (the connection
  // has failed).
  bool _ensureSSL();
  // The write in progress has completed: its storage is cleared, and given back when it is
  // large and nothing more waits.
  void _releasePendingWrite();
  std::int64_t _readTurn();
  void _writeTurn();
  // Gives the data-arrived notices of the records a turn read (one each), outside the delivery
  // mutex.
  void _announceArrivals(int arrivals, bool fromReceiveLoop);
  // After every turn: notes whether the receive loop must serve the connection without waiting
  // for its socket. True when it must.
  bool _afterTurn();

  std::unique_ptr<SSL, SSLDeleter> ssl_;
  // Server role until the first turn: the context the TLS object is made from (referenced).
  SSL_CTX *context_ = nullptr;
  int descriptor_ = -1;
  // The plaintext of the write in progress; a retry offers exactly these bytes, in this storage.
  std::string pendingWrite_;
  // resetBuffers ran while a write was half done: its bytes are no longer in the queue.
  bool pendingWriteOrphaned_ = false;
  std::atomic<bool> writeWantsRead_{false};
  std::atomic<bool> writeWantsWrite_{false};
  std::atomic<bool> readWantsWrite_{false};
  // The last read found only part of a record: more must come from the socket.
  bool readStalled_ = false;
  std::atomic<bool> inputWaiting_{false};
  std::atomic<bool> peerClosed_{false};
  std::atomic<bool> failed_{false};
  bool closeAlertSent_ = false;
  // Records read in the current turn, not announced yet (under the delivery mutex).
  int arrivals_ = 0;
  std::weak_ptr<KXSocketIPvx> socket_;
};
