// Tests of the HTTPS server over real loopback sockets: the same answers as HTTP over TLS 1.2 and
// 1.3, refused old versions, large files, kept-alive connections, peers that leave, and the
// server context's failures as the request handler sees them.
#include "http/kxhttpsserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/kxexception.h"
#include "common/kxtls_testing.h"

namespace {

using kxtest::getRequest;
using kxtest::okAnswer;
using kxtest::RawClient;
using kxtest::TlsClient;

// Runs an HTTPS server on a loopback port, beside a plain HTTP server on the same directory, and
// checks what a client sees on the wire. A test opens a TlsClient or RawClient, sends the text of
// a request and compares the answer it reads. What the server does on its own side is seen through
// recorded events, the connection count and captured stderr; it can lag behind the answer, so the
// tests wait for it before they check. A second fixture starts no server and opens endpoints with
// unusable certificate or key files, to see the exception that reaches the caller.
std::map<std::string, std::string> tlsSettings(const std::string &certificate,
                                               const std::string &key) {
  return {{"cacertificate", certificate}, {"privatekey", key}};
}

// An HTTP and an HTTPS server on 127.0.0.1 serving the same directory.
class HTTPSServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto &certificates = kxtest::testCertificates();
    // A fatal failure here ends SetUp; GoogleTest then skips the test body but still runs
    // TearDown, where resetting the null pointers does nothing.
    ASSERT_TRUE(certificates.made) << "the openssl command could not make the test certificates";
    base_.write("hello.txt", "hello over tls\n");
    // For a GET request with a=7 the script prints php:7:GET, so its body shows that both the
    // query and the method reached it.
    base_.write("script.php", "<?php echo 'php:' . $_GET['a'] . ':' . "
                              "$_SERVER['REQUEST_METHOD']; ?>");
    content_.assign(1u << 20, '\0');
    // Neighbouring bytes differ: index 1 gives 7919 >> 3 = 989, whose low byte is 221, and index 2
    // gives 1979, whose low byte is 187. A body shifted by one byte therefore does not compare
    // equal.
    for (std::size_t at = 0; at < content_.size(); ++at)
      content_[at] = static_cast<char>((at * 7919u) >> 3);
    base_.write("big.bin", content_);
    const std::map<std::string, std::string> settings = {{"_baseDirectoryHTTP", base_.path()}};
    http_ = std::make_unique<kxtest::LoopbackServer>(settings);
    https_ = std::make_unique<kxtest::LoopbackServer>(
        settings, nullptr, tlsSettings(certificates.certificate, certificates.privateKey),
        kProtocolHTTPS);
    // Both ports are chosen at run time, so no client can be made before the servers report them;
    // a port of 0 counts as not listening.
    httpPort_ = http_->waitListening();
    httpsPort_ = https_->waitListening();
    ASSERT_NE(httpPort_, 0u);
    ASSERT_NE(httpsPort_, 0u);
  }
  void TearDown() override {
    // The servers go before the fixture's members are destroyed, so the directory they serve still
    // exists while they shut down.
    https_.reset();
    http_.reset();
  }

  // Gives null when the endpoint's server is of another type, so callers assert the result before
  // they reach for its TLS context.
  std::shared_ptr<KXTransceiverServerL1HTTPS> httpsServer() {
    return std::dynamic_pointer_cast<KXTransceiverServerL1HTTPS>(https_->header()->server());
  }

  kxtest::TempDirectory base_;
  std::string content_;
  std::unique_ptr<kxtest::LoopbackServer> http_;
  std::unique_ptr<kxtest::LoopbackServer> https_;
  unsigned httpPort_ = 0;
  unsigned httpsPort_ = 0;
};

// The plain HTTP answer serves as the reference, so the test holds whatever the exact headers are,
// as long as both protocols send the same ones.
TEST_F(HTTPSServerTest, AnswersWithTheBytesOfHTTPOverTLS12And13) {
  const std::pair<int, std::string> versions[] = {{TLS1_2_VERSION, "TLSv1.2"},
                                                  {TLS1_3_VERSION, "TLSv1.3"}};
  for (const auto &[version, versionText] : versions) {
    // One target each for a file, an error page and a script, so the comparison covers three ways
    // of producing an answer.
    for (const std::string target : {"/hello.txt", "/missing.html", "/script.php?a=7"}) {
      SCOPED_TRACE(versionText + " " + target);
      RawClient plain(httpPort_);
      ASSERT_TRUE(plain.send(getRequest(target)));
      const auto expected = plain.readAnswer();
      // An incomplete reference would make the comparison below meaningless, so the test stops
      // here instead.
      ASSERT_TRUE(expected.complete);
      // The same version as lower and upper bound leaves the handshake no choice; with a range,
      // 1.3 would win and 1.2 would go untested.
      TlsClient client(httpsPort_, version, version);
      ASSERT_TRUE(client.handshakeDone());
      EXPECT_EQ(client.version(), versionText);
      ASSERT_TRUE(client.send(getRequest(target)));
      EXPECT_EQ(client.readAnswer().whole(), expected.whole());
    }
  }
  // Each log line is reported after its answer went out: wait for the last.
  ASSERT_TRUE(http_->events().waitForCount(kServerEventLogging, 6));
  // Two versions times three targets make six plain requests. The wait ends once six lines are
  // there; the exact size also rules out a request logged twice.
  EXPECT_EQ(http_->events().logLines().size(), 6u);
}

TEST_F(HTTPSServerTest, RefusesTLS10And11) {
  // The library's default security level alone would refuse the old versions; lowered, only
  // the server's own protocol floor keeps them out.
  auto server = httpsServer();
  ASSERT_TRUE(server);
  // OpenSSL copies the level into each connection object when that object is made, so it has to be
  // lowered before the first client connects.
  SSL_CTX_set_security_level(server->sslContext(), 0);
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    // Security level 0 lets the client offer the old versions at all.
    TlsClient client(httpsPort_, version, version, 0);
    EXPECT_FALSE(client.handshakeDone());
  }
  // The same client settings with 1.2 allowed connect.
  TlsClient client(httpsPort_, TLS1_VERSION, TLS1_2_VERSION, 0);
  // Offered 1.0 to 1.2, the server picks 1.2. This shows that the refusals above come from the
  // version and not from the client's lowered security level.
  EXPECT_TRUE(client.handshakeDone());
  EXPECT_EQ(client.version(), "TLSv1.2");
  // The refused connections must be gone and only this client left. The server may remove them a
  // little after the clients see the failure, hence the polling.
  EXPECT_TRUE(kxtest::eventually([&] { return https_->transceiver().connectionCount() == 1; }));
}

// A TLS record carries at most 16384 bytes of content, so 1048576 bytes need at least 64 records
// and the server has to continue a partly sent answer.
TEST_F(HTTPSServerTest, SendsAMebibyteFileIntact) {
  TlsClient client(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(client.send(getRequest("/big.bin")));
  const auto answer = client.readAnswer();
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(answer.field("Content-Length"), std::to_string(content_.size()));
  // EXPECT_TRUE on the comparison keeps a failure from printing two binary strings of a mebibyte
  // each, as EXPECT_EQ would.
  EXPECT_TRUE(answer.body == content_);
}

TEST_F(HTTPSServerTest, KeepsAConnectionForFurtherRequests) {
  TlsClient client(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION);
  // The missing page stands in the middle so that the third request proves an error answer does
  // not end the connection.
  for (const std::string target : {"/hello.txt", "/missing.html", "/hello.txt"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send(getRequest(target)));
    EXPECT_TRUE(client.readAnswer().complete);
  }
  // One accepted event for three requests shows that the client was not served over new
  // connections.
  EXPECT_EQ(kxtest::EventRecorder::countOf(https_->events().events(), kServerEventAccepted), 1u);
  EXPECT_EQ(https_->transceiver().connectionCount(), 1u);
  // The third answer can reach the client before its log line is recorded, so the lines are read
  // only after this wait.
  ASSERT_TRUE(https_->events().waitForCount(kServerEventLogging, 3));
  const auto lines = https_->events().logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("127.0.0.1 - https - ["), std::string::npos) << lines[0];
}

TEST_F(HTTPSServerTest, AnswersRequestsWhoseRecordsArriveTogether) {
  // Reading ahead takes both records off the socket in one read; the second request then
  // waits inside the TLS object without any socket readiness to announce it.
  auto server = httpsServer();
  ASSERT_TRUE(server);
  // Like the security level, this flag is copied into a connection object when it is made, so it
  // must be set before the client connects.
  SSL_CTX_set_read_ahead(server->sslContext(), 1);
  TlsClient client(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(client.handshakeDone());
  ASSERT_TRUE(client.sendTogether({getRequest("/hello.txt"), getRequest("/missing.html")}));
  // The answers come in the order of the requests, first the file and then the 404. A server that
  // waited for the socket to become readable again would leave the second one unanswered.
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello over tls\n"));
  EXPECT_EQ(client.readAnswer().statusLine(), "HTTP/1.1 404 Not Found");
}

TEST_F(HTTPSServerTest, APeerThatLeavesWithoutTheClosingAlertIsRemovedQuietly) {
  testing::internal::CaptureStderr();
  {
    TlsClient client(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_TRUE(client.send(getRequest("/hello.txt")));
    ASSERT_TRUE(client.readAnswer().complete);
    client.dropConnection();
    // Waiting for the removal matters for the check below: only then has the server handled the
    // lost peer, and anything it printed about it is in the capture.
    EXPECT_TRUE(kxtest::eventually([&] { return https_->transceiver().connectionCount() == 0; }));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(HTTPSServerTest, ClosesWithTheClosingAlertWhenTheRequestAsksForIt) {
  TlsClient client(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(client.send(getRequest("/hello.txt", "Connection: close\r\n")));
  const auto answer = client.readAnswer();
  EXPECT_EQ(answer.body, "hello over tls\n");
  EXPECT_EQ(answer.field("Connection"), "close");
  // waitClosed reports through this flag whether a closing alert came before the end of the
  // connection. Without the alert a TLS client cannot tell a finished answer from a truncated one.
  bool alerted = false;
  EXPECT_TRUE(client.waitClosed(alerted));
  EXPECT_TRUE(alerted);
  EXPECT_EQ(client.pending(), "");
}

TEST_F(HTTPSServerTest, EndsAConnectionThatSpeaksPlainHTTP) {
  RawClient client(httpsPort_);
  ASSERT_TRUE(client.send(getRequest("/hello.txt")));
  EXPECT_TRUE(client.waitClosed());
  // The server may still send a TLS alert before it closes, so the bytes received need not be
  // empty; they just must not hold an HTTP answer.
  EXPECT_EQ(client.pending().find("HTTP/1.1"), std::string::npos);
  // The server goes on.
  TlsClient next(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(next.send(getRequest("/hello.txt")));
  EXPECT_EQ(next.readAnswer().whole(), okAnswer("hello over tls\n"));
}

TEST_F(HTTPSServerTest, ReportsItsEventsAsHTTPS) {
  const auto events = https_->events().events();
  // SetUp has waited for the listening event and no client has connected yet, so the first two
  // entries are the creation and the listening, in that order. The assertion guards the indexing
  // below.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].event, kServerEventCreated);
  EXPECT_EQ(events[0].values.at("protocol"), "HTTP/HTTPS");
  EXPECT_EQ(events[1].event, kServerEventListening);
  EXPECT_EQ(events[1].values.at("protocolstring"), "https");
  auto server = httpsServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->typeCode(), kProtocolHTTPS);
  EXPECT_EQ(server->typeText(), "HTTPS");
}

TEST_F(HTTPSServerTest, IdleAndStalledTLSConnectionsCostAlmostNoCpu) {
  // 16 MiB is meant to be far more than the socket buffers take, so the answer cannot be sent off
  // while its client does not read.
  base_.write("large.bin", std::string(16u << 20, 'z'));
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int index = 0; index < 20; ++index) {
    idle.push_back(std::make_unique<TlsClient>(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION));
    ASSERT_TRUE(idle.back()->send(getRequest("/hello.txt")));
    ASSERT_TRUE(idle.back()->readAnswer().complete);
  }
  // A download whose client stops reading after the head: the socket fills and stays full.
  TlsClient stalled(httpsPort_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(stalled.send(getRequest("/large.bin")));
  // Twenty idle clients and the stalled one make 21 answers. Measuring earlier would count the
  // work of producing them as idle cost.
  ASSERT_TRUE(https_->waitForAnswersQueued(21));
  const double before = kxtest::processCpuSeconds();
  // The quiet second itself is what is measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = kxtest::processCpuSeconds() - before;
  // A loop that kept polling a full or silent socket would use close to a whole CPU second here;
  // the limit allows a tenth of that. The figure covers the whole process, clients included.
  EXPECT_LT(used, 0.1) << "CPU seconds used by idle and stalled TLS connections in one second";
  // Low CPU use would prove nothing had the server dropped the connections, so all 21 must still
  // be there.
  EXPECT_EQ(https_->transceiver().connectionCount(), 21u);
}

TEST_F(HTTPSServerTest, NeverServesItsPrivateKey) {
  const auto &certificates = kxtest::testCertificates();
  // The key is copied into the served directory, so its path would resolve like that of any other
  // file; the fixture's own server uses a key outside it, hence the separate server.
  std::filesystem::create_directories(base_.file("keys"));
  std::filesystem::copy_file(certificates.privateKey, base_.file("keys/key.pem"));
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base_.path()}}, nullptr,
                                tlsSettings(certificates.certificate, base_.file("keys/key.pem")),
                                kProtocolHTTPS);
  const unsigned port = server.waitListening();
  ASSERT_NE(port, 0u);
  TlsClient client(port, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(client.send(getRequest("/keys/key.pem")));
  EXPECT_EQ(client.readAnswer().statusLine(), "HTTP/1.1 404 Not Found");
  // An ordinary file still arrives over the same connection, so the 404 concerns the key and not
  // the directory or the connection.
  ASSERT_TRUE(client.send(getRequest("/hello.txt")));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello over tls\n"));
}

// An engine and a registered handler, for endpoints whose server cannot be made.
class HTTPSContextFailureTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(kxtest::testCertificates().made);
    client_ = std::make_shared<KXTransceiverClient>(events_.callback(),
                                                    std::map<std::string, std::string>{});
    transceiver_.registerClient(client_);
  }

  // Members are destroyed in reverse order: the engine goes before the scheduler it refers to, and
  // the recorder behind the callback goes last.
  kxtest::EventRecorder events_;
  KXGavetaScheduler2 scheduler_;
  KXTransceiver transceiver_{scheduler_};
  std::shared_ptr<KXTransceiverClient> client_;
};

TEST_F(HTTPSContextFailureTest, OpeningThrowsTheContextErrorAndMakesNoServer) {
  const auto &certificates = kxtest::testCertificates();
  kxtest::TempDirectory files;
  // This file has a PEM opening line but no decodable content, so it gets further than a missing
  // file and fails in the parsing.
  files.write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
  std::filesystem::create_directory(files.file("a-directory.pem"));
  const std::string cannotFind = "(SSL) can't find ca certificate and/or private key";
  const std::string keyPair = "(SSL) problem with SSL key pair";
  struct Case {
    const char *name;
    std::string certificate;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {"no certificate setting", "", certificates.privateKey, cannotFind},
      {"no key setting", certificates.certificate, "", cannotFind},
      {"missing certificate", files.file("missing.pem"), certificates.privateKey, keyPair},
      {"missing key", certificates.certificate, files.file("missing.pem"), keyPair},
      {"certificate is a directory", files.file("a-directory.pem"), certificates.privateKey,
       keyPair},
      {"key is a directory", certificates.certificate, files.file("a-directory.pem"), keyPair},
      {"garbage certificate", files.file("garbage.pem"), certificates.privateKey, keyPair},
      {"garbage key", certificates.certificate, files.file("garbage.pem"), keyPair},
      {"key of another certificate", certificates.certificate, certificates.otherKey, keyPair},
      {"encrypted key", certificates.certificate, certificates.encryptedKey, keyPair},
  };
  // Contexts are counted for the whole process, so the test compares with the count at its start
  // instead of with zero.
  const std::int64_t contextsBefore = KXTransceiverServerL1_SSLAddon::contextCount();
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    auto header = std::make_shared<KXXServerHeader>(kProtocolHTTPS);
    header->setSetting("tcp_port", "0");
    // An empty value in the table means the setting is left out altogether, so those cases test an
    // absent setting and not a blank one.
    if (!test.certificate.empty())
      header->setSetting("cacertificate", test.certificate);
    if (!test.key.empty())
      header->setSetting("privatekey", test.key);
    try {
      client_->openServer(header);
      ADD_FAILURE() << "no exception";
    } catch (const KXException &failure) {
      // Catching the base class and checking the dynamic type turns a wrong exception type into a
      // failed expectation, and the remaining cases still run.
      EXPECT_NE(dynamic_cast<const KXException_SSL *>(&failure), nullptr);
      EXPECT_EQ(std::string(failure.what()), test.message);
    }
    EXPECT_FALSE(header->server());
    // Checked after each case, so a context left behind by one kind of failure is reported under
    // that case's name.
    EXPECT_EQ(KXTransceiverServerL1_SSLAddon::contextCount(), contextsBefore);
  }
  EXPECT_EQ(transceiver_.serverCount(), 0u);
  EXPECT_TRUE(events_.events().empty());

  // The same handler then opens an endpoint whose files load.
  auto header = std::make_shared<KXXServerHeader>(kProtocolHTTPS);
  header->setSetting("tcp_port", "0");
  header->setSetting("cacertificate", certificates.certificate);
  header->setSetting("privatekey", certificates.privateKey);
  EXPECT_EQ(client_->openServer(header), header->jobId());
  EXPECT_TRUE(header->server());
  EXPECT_EQ(KXTransceiverServerL1_SSLAddon::contextCount(), contextsBefore + 1);
  EXPECT_TRUE(events_.waitForCount(kServerEventListening, 1));
}

} // namespace
