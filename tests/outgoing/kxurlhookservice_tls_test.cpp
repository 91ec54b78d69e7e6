#include "outgoing/kxurlhookservice.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/kxoutgoing_testing.h"
#include "common/kxtls_testing.h"

namespace {

using kxtest::Requester;

// The HTTPS endpoint of the system's own server with a key pair, serving a directory, and a
// requester whose outgoing connections trust only the certificates of `trusted`.
class KXURLHookServiceTlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(kxtest::testCertificates().made);
    std::ofstream(directory_.file("hello.txt")) << "hello over tls";
  }
  void TearDown() override {
    requester_.reset();
    endpoint_.reset();
    unsetenv("SSL_CERT_FILE");
  }

  // Starts the endpoint with the key pair; false when it does not listen.
  bool startEndpoint(const std::string &certificate, const std::string &key) {
    endpoint_ = std::make_unique<kxtest::LoopbackServer>(
        std::map<std::string, std::string>{{"_baseDirectoryHTTP", directory_.path()}}, nullptr,
        std::map<std::string, std::string>{{"cacertificate", certificate}, {"privatekey", key}},
        kProtocolHTTPS);
    port_ = endpoint_->waitListening();
    return port_ != 0;
  }
  // The requester's trust anchors are exactly these certificates.
  void startRequester(const std::vector<std::string> &trusted) {
    const std::string bundle = directory_.file("trusted.pem");
    std::ofstream out(bundle);
    for (const std::string &certificate : trusted)
      out << std::ifstream(certificate).rdbuf();
    out.close();
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    requester_ = std::make_unique<Requester>();
  }
  std::string url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::shared_ptr<KXURLHookService> hook() {
    return requester_->engine().findHook(requester_->client().jobId(), url(""));
  }

  kxtest::TempDirectory directory_;
  std::unique_ptr<kxtest::LoopbackServer> endpoint_;
  std::unique_ptr<Requester> requester_;
  unsigned port_ = 0;
};

TEST_F(KXURLHookServiceTlsTest, GetAndPostOverVerifiedConnectionAreAnswered) {
  const auto &certificates = kxtest::testCertificates();
  ASSERT_TRUE(startEndpoint(certificates.certificate, certificates.privateKey));
  startRequester({certificates.certificate});
  auto get = Requester::get(url("/hello.txt"));
  ASSERT_EQ(get->protocol(), kProtocolHTTPS);
  const std::string getId = requester_->client().sendRequest(get, false);
  ASSERT_EQ(getId, get->jobId());
  ASSERT_TRUE(requester_->client().waitForAnswers(1));
  auto answers = requester_->client().answersFor(getId);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].path, "200");
  EXPECT_EQ(answers[0].body, "hello over tls");
  ASSERT_TRUE(kxtest::eventually([&] { return hook()->pendingCount() == 0; }));

  auto post = Requester::formRequest(
      "<form action=\"" + url("/hello.txt") +
      "\" method=\"POST\"><input type=\"text\" name=\"a\" value=\"1\"/></form>");
  ASSERT_NE(post, nullptr);
  const std::string postId = requester_->client().sendRequest(post, false);
  ASSERT_EQ(postId, post->jobId());
  ASSERT_TRUE(requester_->client().waitForAnswers(2));
  answers = requester_->client().answersFor(postId);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].replyChannel, KXJob::commonErrorChannel());
  EXPECT_EQ(answers[0].path, "200");
  EXPECT_EQ(answers[0].body, "hello over tls");
  // Both went over the one verified connection of the pool.
  EXPECT_EQ(hook()->poolSize(), 1u);
}

TEST_F(KXURLHookServiceTlsTest, UnverifiedPeersAreRefused) {
  const auto &certificates = kxtest::testCertificates();
  struct Case {
    const char *name;
    std::string certificate;
    std::string key;
    std::vector<std::string> trusted;
  };
  const Case cases[] = {
      {"untrusted certificate",
       certificates.otherCertificate,
       certificates.otherKey,
       {certificates.certificate}},
      // Trusted, but made out to another name than the host asked for.
      {"certificate of another host",
       certificates.elsewhereCertificate,
       certificates.elsewhereKey,
       {certificates.certificate, certificates.elsewhereCertificate}},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ASSERT_TRUE(startEndpoint(testCase.certificate, testCase.key));
    startRequester(testCase.trusted);
    auto request = Requester::get(url("/hello.txt"));
    EXPECT_EQ(requester_->client().sendRequest(request, false), KXJob::commonErrorChannel());
    ASSERT_NE(hook(), nullptr);
    EXPECT_EQ(hook()->poolSize(), 0u);
    EXPECT_EQ(requester_->client().answers().size(), 0u);
    requester_.reset();
    endpoint_.reset();
  }
}

} // namespace
