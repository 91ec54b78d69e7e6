// Tests of the VORKA server over real loopback sockets: HTTP/1.1 framing under protocol code 6,
// for endpoints of code 6 and 7, logged with the scheme "vorka".
#include "http/kxvorkaserver.h"

#include <gtest/gtest.h>

#include "common/kxtransceiver_testing.h"

namespace {

using kxtest::getRequest;
using kxtest::RawClient;

// A request handler that notes the protocol code and path of every message handed to it.
class NotingClient : public KXTransceiverClient {
public:
  using KXTransceiverClient::KXTransceiverClient;
  // Off the bus before this class goes: a notice delivered meanwhile must not see it half gone.
  ~NotingClient() override { unregister(); }

  bool dispatchIncoming(const std::string &serviceId, KXXHeader &message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(message.protocol(), message.path());
    }
    return KXTransceiverClient::dispatchIncoming(serviceId, message);
  }
  std::vector<std::pair<int, std::string>> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> seen_;
};

std::shared_ptr<KXTransceiverClient> makeNotingClient(KXServerCallback callback,
                                                      std::map<std::string, std::string> settings,
                                                      KXTransceiverApplication *application) {
  return std::make_shared<NotingClient>(std::move(callback), std::move(settings), application);
}

TEST(VORKAServerTest, AssemblesHTTPMessagesUnderTheVORKACodeForBothEndpointCodes) {
  kxtest::TempDirectory base;
  base.write("hello.txt", "not for vorka\n");
  const std::pair<int, std::string> endpoints[] = {{kProtocolVORKA, "vorka"},
                                                   {kProtocolVORKAS, "vorkas"}};
  for (const auto &[protocol, protocolName] : endpoints) {
    SCOPED_TRACE(protocolName);
    kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}}, nullptr, {}, protocol,
                                  &makeNotingClient);
    const unsigned port = server.waitListening();
    ASSERT_NE(port, 0u);
    auto created = server.events().events().front();
    EXPECT_EQ(created.event, kServerEventCreated);
    EXPECT_EQ(created.values.at("protocol"), "VORKA/VORKAS");
    for (const auto &event : server.events().events()) {
      if (event.event == kServerEventListening) {
        EXPECT_EQ(event.values.at("protocolstring"), protocolName);
      }
    }
    auto vorka = std::dynamic_pointer_cast<KXTransceiverServerL1VORKA>(server.header()->server());
    ASSERT_TRUE(vorka);
    EXPECT_EQ(vorka->typeCode(), kProtocolVORKA);
    EXPECT_EQ(vorka->typeText(), "VORKA");

    // A request split over two arrivals is assembled by the HTTP/1.1 rules; the handler sends
    // it to the application only (there is none here), never to the files.
    RawClient client(port);
    const std::string request = getRequest("/hello.txt", "User-Agent: v/1\r\n");
    ASSERT_TRUE(client.send(request.substr(0, 9)));
    ASSERT_TRUE(client.send(request.substr(9)));
    const std::string head404 =
        "HTTP/1.1 404 Not Found\r\nServer: drenwal/1.28.1(96)\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(client.readAnswer().whole(), head404);
    auto &noting = static_cast<NotingClient &>(server.client());
    EXPECT_EQ(noting.seen(),
              (std::vector<std::pair<int, std::string>>{{kProtocolVORKA, "/hello.txt"}}));
    ASSERT_TRUE(server.events().waitForCount(kServerEventLogging, 1));
    const std::string line = server.events().logLines().front();
    EXPECT_EQ(line.substr(0, 21), "127.0.0.1 - vorka - [") << line;
    const std::string tail =
        "\"GET /hello.txt\" --> 404 " + std::to_string(head404.size()) + " \"-\" \"v/1\"";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  }
}

} // namespace
