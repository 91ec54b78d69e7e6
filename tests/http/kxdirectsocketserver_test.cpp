// Tests of the raw-socket server over real loopback sockets: one message per arrival, answers
// without a head, and event 6 for every answer.
#include "http/kxdirectsocketserver.h"

#include <gtest/gtest.h>

#include "common/kxtransceiver_testing.h"

namespace {

using kxtest::RawClient;

// A handler that answers every raw message with "echo:" and its bytes, and the message "quiet"
// with an empty body.
class EchoClient : public KXTransceiverClient {
public:
  using KXTransceiverClient::KXTransceiverClient;
  // Off the bus before this class goes: a notice delivered meanwhile must not see it half gone.
  ~EchoClient() override { unregister(); }

  bool dispatchIncoming(const std::string &, KXXHeader &message) override {
    if (message.protocol() != kProtocolSocket || message.kind() != kKindRequest)
      return false;
    const std::string bytes = message.body().UnreadText();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.push_back(bytes);
    }
    changed_.notify_all();
    auto answer = message.makeResponse();
    if (bytes == "quiet") {
      answer->setStatus(kStatusOK);
      answer->setState(kMessageStateComplete);
    } else {
      answer->setBody("echo:" + bytes);
    }
    _sendAnswer(message, answer);
    return true;
  }
  bool waitForArrivals(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kxtest::kWaitLimit, [&] { return arrivals_.size() >= count; });
  }
  std::vector<std::string> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> arrivals_;
};

class DirectSocketServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = std::make_unique<kxtest::LoopbackServer>(
        std::map<std::string, std::string>{}, nullptr, std::map<std::string, std::string>{},
        kProtocolSocket,
        [](KXServerCallback callback, std::map<std::string, std::string> settings,
           KXTransceiverApplication *application) {
          return std::make_shared<EchoClient>(std::move(callback), std::move(settings),
                                              application);
        });
    port_ = server_->waitListening();
    ASSERT_NE(port_, 0u);
  }
  EchoClient &handler() { return static_cast<EchoClient &>(server_->client()); }
  std::vector<KXServerCallback_t> answersSent() {
    std::vector<KXServerCallback_t> sent;
    for (const auto &event : server_->events().events())
      if (event.event == kServerEventRawAnswerSent)
        sent.push_back(event);
    return sent;
  }

  std::unique_ptr<kxtest::LoopbackServer> server_;
  unsigned port_ = 0;
};

TEST_F(DirectSocketServerTest, ReportsItsKindInItsEvents) {
  const auto events = server_->events().events();
  EXPECT_EQ(events.front().values.at("protocol"), "DirectSocket");
  auto server =
      std::dynamic_pointer_cast<KXTransceiverServerL1DirectSocket>(server_->header()->server());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->typeCode(), kProtocolSocket);
  for (const auto &event : events) {
    if (event.event == kServerEventListening) {
      EXPECT_EQ(event.values.at("protocolstring"), "socket");
    }
  }
}

TEST_F(DirectSocketServerTest, EachArrivalIsOneMessageAndItsAnswerGoesOutWithoutAHead) {
  RawClient client(port_);
  // Two pieces of one logical record still arrive as two messages.
  ASSERT_TRUE(client.send("GET / HT"));
  ASSERT_TRUE(handler().waitForArrivals(1));
  ASSERT_TRUE(client.fill(13));
  ASSERT_TRUE(client.send("TP/1.1\r\n\r\n"));
  ASSERT_TRUE(handler().waitForArrivals(2));
  ASSERT_TRUE(client.fill(13 + 15));
  EXPECT_EQ(handler().arrivals(), (std::vector<std::string>{"GET / HT", "TP/1.1\r\n\r\n"}));
  EXPECT_EQ(client.pending(), "echo:GET / HTecho:TP/1.1\r\n\r\n");
  ASSERT_TRUE(server_->events().waitForCount(kServerEventRawAnswerSent, 2));
  const auto sent = answersSent();
  const std::string serverId = server_->header()->server()->jobId();
  EXPECT_EQ(sent[0].values.at("ID"), serverId);
  EXPECT_EQ(sent[0].values.at("status_code"), "200");
  EXPECT_EQ(sent[0].values.at("bytes"), "13");
  EXPECT_EQ(sent[1].values.at("bytes"), "15");
  EXPECT_GE(std::stod(sent[0].values.at("time_used")), 0.0);
  // No access-log line: nothing is parsed or logged as HTTP.
  EXPECT_TRUE(server_->events().logLines().empty());
}

TEST_F(DirectSocketServerTest, AnAnswerWithAnEmptyBodySendsNothingAndReportsZeroBytes) {
  RawClient client(port_);
  ASSERT_TRUE(client.send("quiet"));
  ASSERT_TRUE(server_->events().waitForCount(kServerEventRawAnswerSent, 1));
  EXPECT_EQ(answersSent()[0].values.at("bytes"), "0");
  ASSERT_TRUE(client.send("next"));
  ASSERT_TRUE(client.fill(9));
  EXPECT_EQ(client.pending(), "echo:next");
}

} // namespace
