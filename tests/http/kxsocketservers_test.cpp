// Tests of the socket layer: listening events, accepting, bind failures and restarts.
#include "http/kxsocketservers.h"

#include <gtest/gtest.h>

#include "common/kxtransceiver_testing.h"

namespace {

using kxtest::getRequest;
using kxtest::RawClient;

// A listening socket on 127.0.0.1 that holds a port taken by someone else.
class PortHolder {
public:
  // listenLoopback hands the port back through its second argument. The member initializers have
  // already run when this body starts, so they do not overwrite it.
  PortHolder() { descriptor_ = kxtest::listenLoopback(4, port_); }
  ~PortHolder() { ::close(descriptor_); }
  unsigned port() const { return port_; }

private:
  int descriptor_ = -1;
  unsigned port_ = 0;
};

TEST(SocketServersTest, ReportsListeningOnThePortTheSystemChose) {
  kxtest::TempDirectory base;
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}});
  const unsigned port = server.waitListening();
  ASSERT_NE(port, 0u);
  const std::string serverId = server.header()->server()->jobId();
  // waitListening returned a port, so such an event exists. The whole map is compared, which means
  // an extra or missing value fails as well.
  for (const auto &event : server.events().events()) {
    if (event.event != kServerEventListening)
      continue;
    EXPECT_EQ(event.values, (std::map<std::string, std::string>{{"ID", serverId},
                                                                {"address", "127.0.0.1"},
                                                                {"port", std::to_string(port)},
                                                                {"protocolstring", "http"}}));
  }
  auto socketServer =
      std::dynamic_pointer_cast<KXTransceiverServerL0Socket>(server.header()->server());
  ASSERT_TRUE(socketServer);
  EXPECT_EQ(socketServer->typeText(), "HTTP");
  EXPECT_NE(socketServer->listenerJob(), 0u);
}

TEST(SocketServersTest, ReportsAnAcceptedConnectionOnceItIsRegistered) {
  // Everything the callback writes to is declared outside the inner block, so it outlives the
  // engine that calls the callback.
  kxtest::TempDirectory base;
  KXGavetaScheduler2 scheduler;
  std::size_t connectionsAtEvent5 = 0;
  std::map<std::string, std::string> accepted;
  kxtest::EventRecorder recorder;
  {
    KXTransceiver transceiver(scheduler);
    auto record = recorder.callback();
    auto callback = [&](KXServerCallback_t &event) {
      if (event.event == kServerEventAccepted) {
        // The count is taken inside the callback and before the event is recorded. Once
        // waitForCount returns for this event, both variables are therefore set; storing them
        // after the call to record could let the test read them too early.
        connectionsAtEvent5 = transceiver.connectionCount();
        accepted = event.values;
      }
      return record(event);
    };
    auto client = std::make_shared<KXTransceiverClient>(
        callback, std::map<std::string, std::string>{{"_baseDirectoryHTTP", base.path()}});
    transceiver.registerClient(client);
    auto header = std::make_shared<KXXServerHeader>(kProtocolHTTP);
    header->setSetting("tcp_port", "0");
    header->setSetting("tcp_address", "127.0.0.1");
    client->openServer(header);
    ASSERT_TRUE(recorder.waitForCount(kServerEventListening, 1));
    unsigned port = 0;
    for (const auto &event : recorder.events())
      if (event.event == kServerEventListening)
        port = static_cast<unsigned>(std::stoul(event.values.at("port")));
    // The client only connects and sends nothing, so the event is reported for the connection
    // itself and not for a first request.
    RawClient peer(port);
    ASSERT_TRUE(recorder.waitForCount(kServerEventAccepted, 1));
    EXPECT_EQ(connectionsAtEvent5, 1u);
    EXPECT_EQ(accepted.at("remoteaddress"), "127.0.0.1");
    EXPECT_EQ(accepted.at("localaddress"), "127.0.0.1");
    EXPECT_EQ(accepted.at("localport"), std::to_string(port));
    EXPECT_EQ(accepted.at("localprotocolstring"), "http");
    // The ID in this event is that of the server and not of the new connection.
    EXPECT_EQ(accepted.at("ID"), header->server()->jobId());
    // The system picks the client's port, so only its presence can be checked.
    EXPECT_FALSE(accepted.at("remoteport").empty());
  }
}

TEST(SocketServersTest, ReportsABindFailureAndStopsPromptlyWhileWaitingToRetry) {
  PortHolder holder;
  kxtest::TempDirectory base;
  testing::internal::CaptureStderr();
  {
    kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}}, nullptr,
                                  {{"tcp_port", std::to_string(holder.port())}});
    // The holder keeps the port for the whole test, so the first bind has to fail and no later
    // attempt can succeed.
    ASSERT_TRUE(server.events().waitForCount(kServerEventBindFailed, 1));
    for (const auto &event : server.events().events()) {
      if (event.event == kServerEventBindFailed) {
        EXPECT_EQ(event.values.at("port"), std::to_string(holder.port()));
      }
    }
    EXPECT_EQ(kxtest::EventRecorder::countOf(server.events().events(), kServerEventListening), 0u);
  }
  // The block above has ended the server while it was still waiting to retry, so its output is
  // complete when the capture is read.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not bind"), std::string::npos);
}

TEST(SocketServersTest, ARestartedServerBindsItsPortAtOnce) {
  kxtest::TempDirectory base;
  base.write("a.txt", "a");
  unsigned port = 0;
  {
    kxtest::LoopbackServer first({{"_baseDirectoryHTTP", base.path()}});
    port = first.waitListening();
    ASSERT_NE(port, 0u);
    // The server closes first, so the port keeps a connection in TIME_WAIT.
    RawClient client(port);
    ASSERT_TRUE(client.send(getRequest("/a.txt", "Connection: close\r\n")));
    ASSERT_TRUE(client.readAnswer().complete);
    // Waiting for the server's side to close makes sure that it is the end that closed first,
    // before the first server is destroyed.
    ASSERT_TRUE(client.waitClosed());
  }
  kxtest::LoopbackServer second({{"_baseDirectoryHTTP", base.path()}}, nullptr,
                                {{"tcp_port", std::to_string(port)}});
  // The last event's code is compared by number: a bind failure ends the wait, and so does an
  // event with a higher code. A failed bind thus shows up at once.
  ASSERT_TRUE(second.events().waitFor([](const std::vector<KXServerCallback_t> &events) {
    return !events.empty() && events.back().event >= kServerEventBindFailed;
  }));
  EXPECT_EQ(second.waitListening(), port);
  // A server that failed once and bound the port on a retry would also pass the line above; the
  // absence of a failure event shows that the first attempt worked.
  EXPECT_EQ(kxtest::EventRecorder::countOf(second.events().events(), kServerEventBindFailed), 0u);
}

TEST(SocketServersTest, AListenerWithAPortThatIsNoNumberEndsWithoutBinding) {
  kxtest::TempDirectory base;
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}}, nullptr,
                                {{"tcp_port", "http"}});
  auto socketServer =
      std::dynamic_pointer_cast<KXTransceiverServerL0Socket>(server.header()->server());
  ASSERT_TRUE(socketServer);
  KXGavetaScheduler2 &scheduler = server.transceiver().scheduler();
  // That nothing was reported can only be judged once the listener's job has ended; checked
  // earlier, the counts could be zero merely because it had not run yet.
  EXPECT_TRUE(
      kxtest::eventually([&] { return scheduler.JobFinished(socketServer->listenerJob()); }));
  const auto events = server.events().events();
  EXPECT_EQ(kxtest::EventRecorder::countOf(events, kServerEventBindFailed), 0u);
  EXPECT_EQ(kxtest::EventRecorder::countOf(events, kServerEventListening), 0u);
}

TEST(SocketServersTest, KnowsTheFourServerTypes) {
  // The match is exact and case-sensitive: "http" and "VORKAS" are close to known names and still
  // refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HTTP", true},    {"HTTPS", true}, {"DirectSocket", true}, {"VORKA", true}, {"http", false},
      {"VORKAS", false}, {"", false}};
  for (const auto &[type, known] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(KXTransceiverServerL0Socket::IsServerType({{"type", type}}), known);
  }
  // A map without a type entry gives false as well, so callers need not check for the key first.
  EXPECT_FALSE(KXTransceiverServerL0Socket::IsServerType({}));
}

} // namespace
