// Tests of the TLS connection's read and write turns over a socket pair, with a TLS client in the
// test driving the other end step by step.
#include "net/kxtlsconnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/kxtls_testing.h"
#include "http/kxtlscontext.h"

namespace {

// A server-role TLS connection on one end of a socket pair and a non-blocking TLS client on the
// other. The loops are not involved: the test calls the turns itself.
class TLSConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto &certificates = kxtest::testCertificates();
    ASSERT_TRUE(certificates.made) << "the openssl command could not make the test certificates";
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
    clientContext_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(clientContext_, nullptr);
    SSL_CTX_set_verify(clientContext_, SSL_VERIFY_NONE, nullptr);
    // A key share the server takes, whatever the host's configuration puts first: the server's
    // whole flight follows the client's first one, without a retry request.
    SSL_CTX_set1_groups_list(clientContext_, "X25519:P-256");
    client_ = SSL_new(clientContext_);
    SSL_set_fd(client_, ends_[1]);
    SSL_set_connect_state(client_);
  }
  void TearDown() override {
    connection_.reset();
    context_.reset();
    if (client_ != nullptr)
      SSL_free(client_);
    if (clientContext_ != nullptr)
      SSL_CTX_free(clientContext_);
    for (int &end : ends_)
      if (end >= 0)
        ::close(end);
  }

  // The server context of the certificate and key, and the connection on the server's end.
  void makeConnection(const std::string &certificate, const std::string &key) {
    KXXServerHeader settings(kProtocolHTTPS);
    settings.setSetting("cacertificate", certificate);
    settings.setSetting("privatekey", key);
    context_ = std::make_unique<KXTransceiverServerL1_SSLAddon>(&settings);
    if (readAhead_)
      SSL_CTX_set_read_ahead(context_->sslContext(), 1);
    connection_ = std::make_shared<KXTransceiverConnection_SSLAddon>(
        transceiver_, owner_.jobId(), owner_.jobId(), KXServerCallback_t{},
        KXTransceiverConnection::CloseCallback(), context_->sslContext(), ends_[0], true);
  }
  void makeConnection() {
    const auto &certificates = kxtest::testCertificates();
    makeConnection(certificates.certificate, certificates.privateKey);
  }

  // Runs both sides of the handshake to its end; false when it fails or does not end.
  bool handshake() {
    for (int step = 0; step < 100; ++step) {
      ERR_clear_error();
      const int result = SSL_do_handshake(client_);
      const int error = SSL_get_error(client_, result);
      connection_->readFromSocket(unused_);
      if (result == 1) {
        // The server finishes with the client's last flight.
        connection_->readFromSocket(unused_);
        return true;
      }
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        return false;
    }
    return false;
  }

  bool clientWrite(const std::string &bytes) {
    std::size_t written = 0;
    return SSL_write_ex(client_, bytes.data(), bytes.size(), &written) == 1 &&
           written == bytes.size();
  }
  // Everything the client can read now.
  std::string clientRead() {
    std::string text;
    char chunk[16384];
    std::size_t bytesRead = 0;
    ERR_clear_error();
    while (SSL_read_ex(client_, chunk, sizeof chunk, &bytesRead) == 1)
      text.append(chunk, bytesRead);
    ERR_clear_error();
    return text;
  }
  std::size_t dataArrivedCount() {
    std::size_t count = 0;
    for (const auto &message : owner_.messages())
      count += message.kind == kKXJobMessageDataArrived ? 1 : 0;
    return count;
  }
  void shrinkServerSendBuffer() {
    const int smallest = 1;
    setsockopt(ends_[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  }
  std::string serverInput() {
    KXStringBuf target;
    connection_->drainInput(target);
    return target.UnreadText();
  }

  KXGavetaScheduler2 scheduler_;
  KXTransceiver transceiver_{scheduler_};
  kxtest::RecordingJob owner_;
  KXSocketIPvx unused_; // the TLS turns use their own descriptor
  int ends_[2] = {-1, -1};
  bool readAhead_ = false;
  SSL_CTX *clientContext_ = nullptr;
  SSL *client_ = nullptr;
  std::unique_ptr<KXTransceiverServerL1_SSLAddon> context_;
  std::shared_ptr<KXTransceiverConnection_SSLAddon> connection_;
};

TEST_F(TLSConnectionTest, ReadTurnDeliversRecordsWithOneMessageEach) {
  struct Case {
    std::vector<std::size_t> records;
    std::int64_t result;
  };
  const Case cases[] = {
      {{16384, 16384, 7232}, 40000},
      // A full record and nothing after it: the turn goes on without a count.
      {{16384}, 1},
      {{100}, 100},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.result);
    TearDown();
    SetUp();
    makeConnection();
    ASSERT_TRUE(handshake());
    const std::size_t messagesBefore = dataArrivedCount();
    std::string sent;
    for (std::size_t size : test.records) {
      const std::string record(size, static_cast<char>('a' + sent.size() % 26));
      ASSERT_TRUE(clientWrite(record));
      sent += record;
    }
    EXPECT_EQ(connection_->readFromSocket(unused_), test.result);
    EXPECT_TRUE(
        owner_.waitFor(kKXJobMessageDataArrived, connection_->jobId(), test.records.size()));
    EXPECT_EQ(dataArrivedCount() - messagesBefore, test.records.size());
    EXPECT_EQ(serverInput(), sent);
    EXPECT_EQ(connection_->protocolVersion(), "TLSv1.3");
  }
}

TEST_F(TLSConnectionTest, APeerThatClosesEndsTheConnectionQuietlyWithOrWithoutItsAlert) {
  for (bool withAlert : {true, false}) {
    SCOPED_TRACE(withAlert);
    TearDown();
    SetUp();
    makeConnection();
    ASSERT_TRUE(handshake());
    ASSERT_TRUE(clientWrite("last words"));
    // A socket closed over unread bytes would be reset instead of ended.
    clientRead();
    if (withAlert)
      SSL_shutdown(client_);
    ::close(ends_[1]);
    ends_[1] = -1;
    EXPECT_EQ(connection_->readFromSocket(unused_), 10);
    // The end shows on the next turn and is reported as an end, not as an error.
    EXPECT_EQ(connection_->readFromSocket(unused_), 0);
    EXPECT_TRUE(connection_->wantsReadTurn());
    EXPECT_EQ(connection_->readFromSocket(unused_), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(serverInput(), "last words");
  }
}

TEST_F(TLSConnectionTest, AFailedHandshakeEndsTheConnection) {
  makeConnection();
  const std::string notAHello = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(ends_[1], notAHello.data(), notAHello.size(), 0),
            static_cast<ssize_t>(notAHello.size()));
  EXPECT_EQ(connection_->readFromSocket(unused_), -1);
  EXPECT_FALSE(connection_->wantsWriteTurn());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TLSConnectionTest, AWriteThatWaitsForInputIsRetriedOnTheReadableTurn) {
  makeConnection();
  std::uint64_t written = 0;
  connection_->queueBytes("early answer", 12, written);
  // Before the client has said anything the write can only wait for input.
  connection_->writeToSocket(unused_);
  EXPECT_TRUE(connection_->writeWantsRead());
  EXPECT_TRUE(connection_->hasPendingOutput());
  // The send loop leaves it alone until input came: no turn for a writable socket.
  EXPECT_FALSE(connection_->wantsWriteTurn());
  std::string received;
  for (int step = 0; step < 100 && received.empty(); ++step) {
    ERR_clear_error();
    if (SSL_is_init_finished(client_) == 1)
      received = clientRead();
    else
      SSL_do_handshake(client_);
    if (connection_->writeWantsRead()) {
      EXPECT_EQ(connection_->readFromSocket(unused_), 1);
    }
  }
  EXPECT_EQ(received, "early answer");
  EXPECT_FALSE(connection_->hasPendingOutput());
}

TEST_F(TLSConnectionTest, AReadThatWaitsForAWritableSocketIsRetriedOnTheWritableTurn) {
  // The server's handshake flight with this certificate is larger than the smallest buffer.
  const auto &certificates = kxtest::testCertificates();
  makeConnection(certificates.bulkyCertificate, certificates.bulkyKey);
  shrinkServerSendBuffer();
  ERR_clear_error();
  SSL_do_handshake(client_);
  EXPECT_EQ(connection_->readFromSocket(unused_), 1);
  ASSERT_TRUE(connection_->readWantsWrite());
  // Nothing is queued, yet the send loop must offer a writable turn.
  EXPECT_FALSE(connection_->hasPendingOutput());
  EXPECT_TRUE(connection_->wantsWriteTurn());
  bool done = false;
  for (int step = 0; step < 500 && !done; ++step) {
    ERR_clear_error();
    done = SSL_do_handshake(client_) == 1;
    if (connection_->readWantsWrite())
      connection_->writeToSocket(unused_);
    else
      connection_->readFromSocket(unused_);
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(clientWrite("after the handshake"));
  std::string input;
  for (int step = 0; step < 100 && input.size() < 19; ++step) {
    clientRead();
    if (connection_->readWantsWrite())
      connection_->writeToSocket(unused_);
    else
      EXPECT_GE(connection_->readFromSocket(unused_), 1);
    input += serverInput();
  }
  EXPECT_EQ(input, "after the handshake");
}

TEST_F(TLSConnectionTest, LargeOutputGoesOutInRecordsAcrossFullSocketBuffers) {
  makeConnection();
  ASSERT_TRUE(handshake());
  shrinkServerSendBuffer();
  std::string content(1u << 20, '\0');
  for (std::size_t at = 0; at < content.size(); ++at)
    content[at] = static_cast<char>((at * 131u) >> 2);
  std::uint64_t written = 0;
  connection_->queueBytes(content.data(), content.size(), written);
  std::string received;
  bool waitedForTheSocket = false;
  for (int step = 0; step < 100000 && received.size() < content.size(); ++step) {
    if (connection_->wantsWriteTurn())
      connection_->writeToSocket(unused_);
    waitedForTheSocket = waitedForTheSocket || connection_->writeWantsWrite();
    received += clientRead();
  }
  EXPECT_TRUE(waitedForTheSocket);
  EXPECT_TRUE(received == content);
  EXPECT_FALSE(connection_->hasPendingOutput());
  EXPECT_FALSE(connection_->wantsWriteTurn());
}

TEST_F(TLSConnectionTest, AWriteHalfDoneAtAResetCompletesWithoutEatingLaterOutput) {
  makeConnection();
  ASSERT_TRUE(handshake());
  shrinkServerSendBuffer();
  const std::string content(1u << 20, 'o');
  std::uint64_t written = 0;
  connection_->queueBytes(content.data(), content.size(), written);
  connection_->writeToSocket(unused_);
  ASSERT_TRUE(connection_->writeWantsWrite());
  connection_->resetBuffers();
  connection_->queueBytes("NEW", 3, written);
  std::string received;
  for (int step = 0; step < 10000 && received.find("NEW") == std::string::npos; ++step) {
    if (connection_->wantsWriteTurn())
      connection_->writeToSocket(unused_);
    received += clientRead();
  }
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received.substr(received.size() - 3), "NEW");
  EXPECT_EQ(received.find_first_not_of('o'), received.size() - 3);
  EXPECT_FALSE(connection_->hasPendingOutput());
}

TEST_F(TLSConnectionTest, BytesLeftInsideTheTLSObjectAskForAnotherTurn) {
  // Reading ahead takes both records off the socket at once; the second then waits inside the
  // TLS object, where no socket readiness will ever announce it.
  readAhead_ = true;
  makeConnection();
  ASSERT_TRUE(handshake());
  ASSERT_TRUE(clientWrite("first record"));
  ASSERT_TRUE(clientWrite("second record"));
  EXPECT_EQ(connection_->readFromSocket(unused_), 12);
  EXPECT_TRUE(connection_->wantsReadTurn());
  EXPECT_EQ(connection_->readFromSocket(unused_), 13);
  EXPECT_EQ(serverInput(), "first recordsecond record");
  EXPECT_EQ(connection_->readFromSocket(unused_), 1);
  EXPECT_FALSE(connection_->wantsReadTurn());
}

} // namespace
