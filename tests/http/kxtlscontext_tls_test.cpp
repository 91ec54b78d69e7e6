// Tests of the TLS contexts: the server context's failures, the holder count, and client-role
// connections that verify the server's certificate and name before they carry anything.
#include "http/kxtlscontext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/kxtls_testing.h"
#include "core/kxexception.h"
#include "http/kxhttpsserver.h"
#include "net/kxtlsconnection.h"

namespace {

using kxtest::getRequest;
using kxtest::okAnswer;

// Builds TLS contexts directly, first for the server role from a header's settings and then for
// the client role from trust anchors, and checks both the failures and the connections made with
// them. Each context raises a process-wide count while it lives, which the tests compare before
// and after to find one left behind. The client tests run a real HTTPS server and a second engine:
// a socket connects first, the context then makes a connection on it, and that step includes the
// handshake and the checks of chain and name. A failed check surfaces as an exception, so the
// caller never holds an unverified connection. The last test bounds the handshake with a server
// that stays silent.
std::unique_ptr<KXXServerHeader> serverSettings(const std::string &certificate,
                                                const std::string &key) {
  auto header = std::make_unique<KXXServerHeader>(kProtocolHTTPS);
  header->setSetting("cacertificate", certificate);
  header->setSetting("privatekey", key);
  return header;
}

TEST(TLSContextTest, AServerContextCountsWhileItLives) {
  ASSERT_TRUE(kxtest::testCertificates().made);
  const auto &certificates = kxtest::testCertificates();
  // Other contexts may be alive in the process, so the test works with differences from this
  // value.
  const std::int64_t before = KXTransceiverServerL1_SSLAddon::contextCount();
  {
    auto settings = serverSettings(certificates.certificate, certificates.privateKey);
    KXTransceiverServerL1_SSLAddon context(settings.get());
    EXPECT_TRUE(context.isServerContext());
    EXPECT_NE(context.sslContext(), nullptr);
    EXPECT_EQ(context.certificateFile(), certificates.certificate);
    EXPECT_EQ(context.privateKeyFile(), certificates.privateKey);
    EXPECT_EQ(KXTransceiverServerL1_SSLAddon::contextCount(), before + 1);
    // Without settings the constructor makes a client-role context, which counts just like a
    // server's: two live here, hence before + 2.
    KXTransceiverServerL1_SSLAddon client;
    EXPECT_FALSE(client.isServerContext());
    EXPECT_EQ(KXTransceiverServerL1_SSLAddon::contextCount(), before + 2);
  }
  EXPECT_EQ(KXTransceiverServerL1_SSLAddon::contextCount(), before);
}

TEST(TLSContextTest, AFailingServerContextThrowsItsTextWithOnePrefix) {
  const std::int64_t before = KXTransceiverServerL1_SSLAddon::contextCount();
  auto settings = serverSettings("", "");
  try {
    KXTransceiverServerL1_SSLAddon context(settings.get());
    ADD_FAILURE() << "no exception";
  } catch (const KXException_SSL &failure) {
    // The full text is compared, so a prefix added a second time while the error is passed on
    // would fail here.
    EXPECT_STREQ(failure.what(), "(SSL) can't find ca certificate and/or private key");
  }
  try {
    // A null header is reported like one whose files are not set, instead of being dereferenced.
    KXTransceiverServerL1_SSLAddon context(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const KXException_SSL &failure) {
    EXPECT_STREQ(failure.what(), "(SSL) can't find ca certificate and/or private key");
  }
  // C++ does not run the destructor of an object whose constructor throws, so the count has to be
  // right without its help.
  EXPECT_EQ(KXTransceiverServerL1_SSLAddon::contextCount(), before);
  // OpenSSL keeps its errors in a queue per thread. An entry left behind could be taken for the
  // failure of a later, unrelated call on the same thread.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TLSContextTest, AKeyPairThatDoesNotLoadSaysWhichFileAndWhy) {
  const auto &certificates = kxtest::testCertificates();
  ASSERT_TRUE(certificates.made);
  kxtest::TempDirectory directory;
  const std::string notPem = directory.file("not-pem.pem");
  // The temporary stream is destroyed at the end of this statement, which closes the file, so its
  // content is on disk before a context reads it.
  std::ofstream(notPem) << "hello\n";
  // This file is never created; only its path is used.
  const std::string missing = directory.file("missing.pem");
  struct Case {
    const char *what;
    std::string certificate;
    std::string key;
    // The detail begins with this; the library's own error may follow.
    std::string detail;
    // A text of the library's error that the detail names.
    std::string libraryError;
  };
  // The cases follow the stages of loading: the file opens, has a PEM opening line, holds a
  // private key, needs no pass phrase, and matches the certificate. Each one fails at a different
  // stage or for the other file of the pair.
  const std::vector<Case> cases = {
      {"a missing certificate", missing, certificates.privateKey,
       "certificate file \"" + missing + "\": No such file or directory", ""},
      {"a missing key", certificates.certificate, missing,
       "private key file \"" + missing + "\": No such file or directory", ""},
      {"a certificate that is not PEM", notPem, certificates.privateKey,
       "certificate file \"" + notPem + "\" is not a PEM file (no \"-----BEGIN\" line)",
       "no start line"},
      {"a key that is not PEM", certificates.certificate, notPem,
       "private key file \"" + notPem + "\" is not a PEM file (no \"-----BEGIN\" line)", ""},
      {"a certificate given as the key", certificates.certificate, certificates.certificate,
       "private key file \"" + certificates.certificate + "\" is PEM but holds no private key", ""},
      {"an encrypted key", certificates.certificate, certificates.encryptedKey,
       "private key file \"" + certificates.encryptedKey +
           "\" holds an encrypted key; the program asks for no pass phrase",
       ""},
      {"the key of another certificate", certificates.certificate, certificates.otherKey,
       "private key file \"" + certificates.otherKey + "\" does not match the certificate in \"" +
           certificates.certificate + "\"",
       "key values mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = serverSettings(c.certificate, c.key);
    try {
      KXTransceiverServerL1_SSLAddon context(settings.get());
      ADD_FAILURE() << "no exception";
    } catch (const KXException_SSL &failure) {
      // The short text is the same for each case; only the detail tells which file is at fault and
      // why.
      EXPECT_STREQ(failure.what(), "(SSL) problem with SSL key pair");
      // Only the beginning is compared, because the library's wording may follow it. If the detail
      // is shorter than expected, substr returns all of it and the comparison fails without an
      // exception.
      EXPECT_EQ(failure.detail().substr(0, c.detail.size()), c.detail) << failure.detail();
      EXPECT_NE(failure.detail().find(c.libraryError), std::string::npos) << failure.detail();
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(TLSContextTest, AClientContextRefusesTrustAnchorsThatDoNotLoad) {
  const std::int64_t before = KXTransceiverServerL1_SSLAddon::contextCount();
  try {
    KXTransceiverServerL1_SSLAddon context("/nonexistent/anchors.pem");
    ADD_FAILURE() << "no exception";
  } catch (const KXException_SSL &failure) {
    // This text names the client role, so a failure to load anchors can be told from a server's
    // key pair problem.
    EXPECT_STREQ(failure.what(), "(SSL) problem with SSL method initialization (client)");
  }
  EXPECT_EQ(KXTransceiverServerL1_SSLAddon::contextCount(), before);
}

// An HTTPS server for "localhost" and 127.0.0.1, and a second engine for the client side.
class TLSClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto &certificates = kxtest::testCertificates();
    ASSERT_TRUE(certificates.made) << "the openssl command could not make the test certificates";
    base_.write("hello.txt", "hello client\n");
    server_ = std::make_unique<kxtest::LoopbackServer>(
        std::map<std::string, std::string>{{"_baseDirectoryHTTP", base_.path()}}, nullptr,
        std::map<std::string, std::string>{{"cacertificate", certificates.certificate},
                                           {"privatekey", certificates.privateKey}},
        kProtocolHTTPS);
    port_ = server_->waitListening();
    ASSERT_NE(port_, 0u);
  }
  // Stops the server while the directory it serves still exists.
  void TearDown() override { server_.reset(); }

  std::shared_ptr<KXSocketIPvx> connectedSocket() {
    auto socket = std::make_shared<KXSocketIPvx>();
    // GoogleTest's fatal assertions work only in functions that return void, so a failed connect
    // is recorded here and the socket is returned all the same.
    EXPECT_EQ(socket->Connect("127.0.0.1", port_), kSocketOk);
    return socket;
  }
  // The client connection's construction: "" when it succeeded, else the exception's text.
  std::string connectWith(KXTransceiverServerL1_SSLAddon &context, const std::string &hostName,
                          std::shared_ptr<KXTransceiverConnection> *made = nullptr) {
    auto socket = connectedSocket();
    KXServerCallback_t record;
    try {
      // The handshake runs inside this call. The server answers from its own engine, so the
      // calling thread can block here until it is done.
      auto connection = context._createConnection(engine_, owner_.jobId(), owner_.jobId(), record,
                                                  socket, hostName);
      if (made != nullptr)
        *made = connection;
      // The fixture keeps the socket of a connection that was handed out, since a test may
      // register both with the engine after this function has returned.
      if (made != nullptr)
        socket_ = socket;
      return std::string();
    } catch (const KXException &failure) {
      return failure.what();
    }
  }

  kxtest::TempDirectory base_;
  std::unique_ptr<kxtest::LoopbackServer> server_;
  unsigned port_ = 0;
  KXGavetaScheduler2 scheduler_;
  // The engine refers to the scheduler, which is declared before it and therefore outlives it.
  KXTransceiver engine_{scheduler_};
  kxtest::RecordingJob owner_;
  std::shared_ptr<KXSocketIPvx> socket_;
};

TEST_F(TLSClientTest, VerifiesTheChainAndTheNameBeforeItConnects) {
  const auto &certificates = kxtest::testCertificates();
  // The certificate is its own trust anchor here. Some cases keep that anchor and vary the host,
  // others keep the host and vary the anchor, so that each check is seen to refuse without help
  // from the other.
  struct Case {
    const char *name;
    std::string trustAnchors;
    std::string host;
    bool connects;
  };
  const Case cases[] = {
      {"trusted, by name", certificates.certificate, "localhost", true},
      {"trusted, by address", certificates.certificate, "127.0.0.1", true},
      {"trusted, another name", certificates.certificate, "elsewhere.test", false},
      {"trusted, another address", certificates.certificate, "127.0.0.2", false},
      {"trusted, no name", certificates.certificate, "", false},
      {"another anchor", certificates.elsewhereCertificate, "localhost", false},
      {"system anchors only", "", "localhost", false},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    KXTransceiverServerL1_SSLAddon context(test.trustAnchors);
    std::shared_ptr<KXTransceiverConnection> connection;
    const std::string failure = connectWith(context, test.host, &connection);
    if (test.connects) {
      EXPECT_EQ(failure, "");
      auto tls = std::dynamic_pointer_cast<KXTransceiverConnection_SSLAddon>(connection);
      ASSERT_TRUE(tls);
      // Neither side limits the version in this test, so the handshake settles on the newest one
      // both support.
      EXPECT_EQ(tls->protocolVersion(), "TLSv1.3");
    } else {
      // A wrong name and an unknown issuer give the same text; the exception does not tell which
      // check failed.
      EXPECT_EQ(failure, "Error getting SSL_connect");
    }
  }
}

TEST_F(TLSClientTest, AClientConnectionCarriesARequestThroughTheLoops) {
  KXTransceiverServerL1_SSLAddon context(kxtest::testCertificates().certificate);
  std::shared_ptr<KXTransceiverConnection> connection;
  ASSERT_EQ(connectWith(context, "localhost", &connection), "");
  const std::string request = getRequest("/hello.txt");
  std::uint64_t written = 0;
  // The request is queued before the engine knows the connection, so no bytes leave yet.
  // Registering the pair comes next, and the notification last, so that the send loop finds the
  // connection when it wakes.
  connection->queueBytes(request.data(), request.size(), written);
  engine_._addTCPSocket(socket_, connection);
  engine_.notifySendLoop();
  const std::string expected = okAnswer("hello client\n");
  std::string received;
  // The answer may arrive in pieces, so each poll drains what is there and appends it. The wait
  // ends at the expected length or beyond it, and the equality check below catches surplus bytes.
  EXPECT_TRUE(kxtest::eventually([&] {
    KXStringBuf input;
    connection->drainInput(input);
    received += input.UnreadText();
    return received.size() >= expected.size();
  }));
  EXPECT_EQ(received, expected);
  // The owner passed in when the connection was made is the job that gets told about arriving
  // data, under the connection's own job ID.
  EXPECT_TRUE(owner_.waitFor(kKXJobMessageDataArrived, connection->jobId(), 1));
}

TEST_F(TLSClientTest, TheHTTPSClientRoleChecksTheHostOfItsPeerRequest) {
  // The peer request names 127.0.0.1; the system's trust anchors do not know the test
  // certificate, so no connection is made, and none without verification either.
  auto peer = std::make_shared<KXXHeader>(kMethodGet, false, kProtocolHTTPS);
  peer->host() = "127.0.0.1";
  KXTransceiverServerL1HTTPS client(
      scheduler_, &engine_, "handler", "service", peer, engine_.jobId(),
      [](KXServerCallback_t &) { return true; }, "HTTPS");
  // The peer request given to the constructor puts the object in the client role, even though its
  // class also acts as the server.
  EXPECT_FALSE(client.serverRole());
  EXPECT_EQ(client.typeCode(), kProtocolHTTPS);
  auto socket = connectedSocket();
  KXServerCallback_t record;
  try {
    // No host name is passed in this call; the name to verify comes from the peer request set
    // above.
    client._createConnection(engine_, client.jobId(), record, socket);
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "Error getting SSL_connect");
  }
}

TEST(TLSClientHandshakeTest, AServerThatNeverAnswersEndsTheHandshakeAtItsLimit) {
  // A listening socket whose backlog completes the connection; nobody ever speaks on it.
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the system picks a free one; getsockname below reads it
  // back in network byte order, which ntohs undoes.
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length);
  KXGavetaScheduler2 scheduler;
  KXTransceiver engine(scheduler);
  KXTransceiverServerL1_SSLAddon context;
  KXSocketIPvx socket;
  // This succeeds although nobody calls accept, because the kernel completes the TCP connection
  // for the backlog. The silence begins only with the TLS handshake.
  ASSERT_EQ(socket.Connect("127.0.0.1", ntohs(address.sin_port)), kSocketOk);
  try {
    // The constructor does the handshake itself, in the client role because of the false argument.
    // The peer never sends a byte, so only the limit of 300 milliseconds can end it, and it ends
    // with the same text as a failed verification.
    KXTransceiverConnection_SSLAddon connection(engine, "owner", "owner", KXServerCallback_t{},
                                                KXTransceiverConnection::CloseCallback(),
                                                context.sslContext(), socket.descriptor(), false,
                                                "localhost", std::chrono::milliseconds(300));
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "Error getting SSL_connect");
  }
  ::close(listening);
}

} // namespace
