#include "outgoing/kxurlhookservice.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/kxoutgoing_testing.h"

namespace {

using kxtest::HttpPeer;
using kxtest::Requester;

// A port on 127.0.0.1 that nothing listens on: it was free a moment ago.
unsigned closedPort() {
  unsigned port = 0;
  const int descriptor = kxtest::listenLoopback(1, port);
  ::close(descriptor);
  return port;
}

TEST(KXURLHookServiceTest, GetRequestIsAnsweredOnTheRequestingHandler) {
  HttpPeer peer(HttpPeer::Mode::Answer);
  Requester requester;
  auto request = Requester::get(peer.url("/a/page.html"));
  const std::string id = requester.client().sendRequest(request, false);
  ASSERT_EQ(id, request->jobId());
  ASSERT_TRUE(requester.client().waitForAnswers(1));
  ASSERT_TRUE(peer.waitForRequests(1));
  EXPECT_EQ(peer.requests()[0], "GET /a/page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "User-Agent: drenwal/1.28.1(96)\r\n\r\n");
  const auto answers = requester.client().answersFor(id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].path, "200");
  EXPECT_NE(answers[0].replyChannel, KXJob::commonErrorChannel());
  EXPECT_EQ(answers[0].body, "echo GET /a/page.html HTTP/1.1");
  EXPECT_TRUE(requester.client().isDone(id));
  EXPECT_EQ(requester.client().answerBody(id), "echo GET /a/page.html HTTP/1.1");
  EXPECT_EQ(requester.client().answerHead(id).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(requester.client().requestHead(id), peer.requests()[0]);
}

TEST(KXURLHookServiceTest, PostFormArrivesWithItsMultipartBody) {
  HttpPeer peer(HttpPeer::Mode::Answer);
  Requester requester;
  auto request =
      Requester::formRequest("<form action=\"" + peer.url("/submit") +
                             "\" method=\"POST\"><input type=\"text\" name=\"a\" value=\"1\"/>"
                             "<input type=\"hidden\" name=\"b\" value=\"two\"/></form>");
  ASSERT_NE(request, nullptr);
  const std::string head = request->outgoingHeadText();
  const std::string body = request->body().UnreadText();
  const std::string id = requester.client().sendRequest(request, false);
  ASSERT_EQ(id, request->jobId());
  ASSERT_TRUE(peer.waitForRequests(1));
  EXPECT_EQ(peer.requests()[0], head + body);
  EXPECT_EQ(requester.client().requestBody(id), body);
  ASSERT_TRUE(requester.client().waitForAnswers(1));
  EXPECT_EQ(requester.client().answersFor(id).at(0).body, "echo POST /submit HTTP/1.1");
}

TEST(KXURLHookServiceTest, RequestsOfOneDestinationShareOneConnectionInTurn) {
  HttpPeer peer(HttpPeer::Mode::Answer);
  Requester requester;
  const std::string destination = "http://127.0.0.1:" + std::to_string(peer.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The server is idle again once it has reported the end of its exchange.
    auto hook = requester.engine().findHook(requester.client().jobId(), destination);
    ASSERT_TRUE(round == 0 || kxtest::eventually([&] { return hook->pendingCount() == 0; }));
    const std::string id = requester.client().sendRequest(
        Requester::get(peer.url("/n" + std::to_string(round))), false);
    ASSERT_TRUE(requester.client().waitForAnswers(static_cast<std::size_t>(round) + 1));
    EXPECT_EQ(requester.client().answersFor(id).at(0).body,
              "echo GET /n" + std::to_string(round) + " HTTP/1.1");
  }
  EXPECT_EQ(peer.acceptedCount(), 1u);
  auto hook = requester.engine().findHook(requester.client().jobId(), destination);
  ASSERT_NE(hook, nullptr);
  // Nothing of the finished exchanges is left waiting or busy.
  EXPECT_TRUE(kxtest::eventually([&] { return hook->pendingCount() == 0; }));
  EXPECT_EQ(hook->poolSize(), 1u);

  // Another port of the same host is another destination.
  HttpPeer other(HttpPeer::Mode::Answer);
  requester.client().sendRequest(Requester::get(other.url("/")), false);
  ASSERT_TRUE(requester.client().waitForAnswers(4));
  EXPECT_NE(requester.engine().findHook(requester.client().jobId(),
                                        "http://127.0.0.1:" + std::to_string(other.port())),
            hook);
}

TEST(KXURLHookServiceTest, TwentyRequestsToOneDestinationOpenAtMostTenConnections) {
  HttpPeer peer(HttpPeer::Mode::Hold);
  Requester requester;
  std::vector<std::string> ids;
  for (int index = 0; index < 20; ++index) {
    auto request = Requester::get(peer.url("/r" + std::to_string(index)));
    ids.push_back(requester.client().sendRequest(request, false));
    EXPECT_EQ(ids.back(), request->jobId());
  }
  auto hook = requester.engine().findHook(requester.client().jobId(),
                                          "http://127.0.0.1:" + std::to_string(peer.port()));
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->serverLimit(), 10u);
  ASSERT_TRUE(peer.waitForRequests(10));
  EXPECT_EQ(peer.acceptedCount(), 10u);
  EXPECT_EQ(hook->queuedCount(), 10u);
  EXPECT_EQ(hook->pendingCount(), 20u);
  EXPECT_EQ(requester.engine().outstandingRequests(), 20u);

  peer.release();
  ASSERT_TRUE(requester.client().waitForAnswers(20));
  EXPECT_EQ(peer.acceptedCount(), 10u);
  for (std::size_t index = 0; index < ids.size(); ++index) {
    SCOPED_TRACE(index);
    const auto answers = requester.client().answersFor(ids[index]);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "echo GET /r" + std::to_string(index) + " HTTP/1.1");
  }
  EXPECT_TRUE(kxtest::eventually([&] { return hook->pendingCount() == 0; }));
  EXPECT_EQ(hook->poolSize(), 10u);
}

TEST(KXURLHookServiceTest, RequestWhosePeerClosesWithoutAnswerEndsOnTheErrorChannel) {
  HttpPeer peer(HttpPeer::Mode::DropUnanswered);
  Requester requester;
  auto request = Requester::get(peer.url("/silent"));
  const std::string id = requester.client().sendRequest(request, false);
  ASSERT_EQ(id, request->jobId());
  ASSERT_TRUE(requester.client().waitForAnswers(1));
  const auto answers = requester.client().answersFor(id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, kStatusServerError);
  EXPECT_EQ(answers[0].replyChannel, KXJob::commonErrorChannel());
  EXPECT_TRUE(requester.client().isDone(id));

  // The broken server is forgotten: the next request gets a connection of its own and the
  // same ending, and nothing stays behind.
  const std::string second = requester.client().sendRequest(Requester::get(peer.url("/x")), false);
  ASSERT_TRUE(requester.client().waitForAnswers(2));
  EXPECT_EQ(requester.client().answersFor(second).at(0).status, kStatusServerError);
  EXPECT_EQ(peer.acceptedCount(), 2u);
  auto hook = requester.engine().findHook(requester.client().jobId(),
                                          "http://127.0.0.1:" + std::to_string(peer.port()));
  ASSERT_NE(hook, nullptr);
  EXPECT_TRUE(kxtest::eventually([&] { return hook->poolSize() == 0; }));
  EXPECT_EQ(hook->pendingCount(), 0u);
}

TEST(KXURLHookServiceTest, QueuedRequestsOfAFailingDestinationAreAllAnswered) {
  HttpPeer peer(HttpPeer::Mode::DropUnanswered);
  Requester requester;
  std::vector<std::string> ids;
  for (int index = 0; index < 15; ++index)
    ids.push_back(requester.client().sendRequest(
        Requester::get(peer.url("/q" + std::to_string(index))), false));
  ASSERT_TRUE(requester.client().waitForAnswers(15));
  for (const std::string &id : ids) {
    SCOPED_TRACE(id);
    const auto answers = requester.client().answersFor(id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].replyChannel, KXJob::commonErrorChannel());
  }
}

TEST(KXURLHookServiceTest, AnswerOfAPeerThatClosesAtOnceIsStillDelivered) {
  // The answer comes just before the end of the connection; it is delivered once, and every
  // request gets a fresh connection.
  HttpPeer peer(HttpPeer::Mode::AnswerAndClose);
  Requester requester;
  const std::string destination = "http://127.0.0.1:" + std::to_string(peer.port());
  for (std::size_t round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string id = requester.client().sendRequest(Requester::get(peer.url("/c")), false);
    ASSERT_EQ(id.rfind("__commonError", 0), std::string::npos);
    ASSERT_TRUE(requester.client().waitForAnswers(round + 1));
    auto hook = requester.engine().findHook(requester.client().jobId(), destination);
    ASSERT_TRUE(
        kxtest::eventually([&] { return hook->poolSize() == 0 && hook->pendingCount() == 0; }));
    const auto answers = requester.client().answersFor(id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].replyChannel, KXJob::commonErrorChannel());
    EXPECT_EQ(answers[0].body, "echo GET /c HTTP/1.1");
  }
  EXPECT_EQ(peer.acceptedCount(), 10u);
}

TEST(KXURLHookServiceTest, RefusedRequestsAnswerTheCommonErrorChannel) {
  Requester requester;
  const std::string refused = KXJob::commonErrorChannel();

  // Nothing listens at the destination.
  auto unreachable = Requester::get("http://127.0.0.1:" + std::to_string(closedPort()) + "/nobody");
  EXPECT_EQ(requester.client().sendRequest(unreachable, false), refused);
  EXPECT_NE(requester.client().requestHead(refused), "");

  // A form whose action has no valid port.
  auto invalid =
      Requester::formRequest("<form action=\"http://127.0.0.1:eighty/\" method=\"GET\"></form>");
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(requester.client().sendRequest(invalid, false), refused);

  // A handler the engine does not know.
  kxtest::RecordingWebClient stranger(kxtest::EventRecorder().callback());
  auto request = Requester::get("http://127.0.0.1:1/");
  EXPECT_EQ(requester.engine().send(stranger, request, {}, "", true), refused);
}

TEST(KXURLHookServiceTest, RequestOfAnotherProtocolIsNotSent) {
  Requester requester;
  auto request = Requester::get("ftp://127.0.0.1/file");
  testing::internal::CaptureStdout();
  const std::string id = requester.client().sendRequest(request, false);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(id, request->jobId());
  EXPECT_EQ(printed, "unknown protocol!! (2)\n");
  EXPECT_EQ(requester.engine().findHook(requester.client().jobId(), request->url()), nullptr);
}

#if !VORKATWO_WITH_TLS
TEST(KXURLHookServiceTest, HttpsRequestIsNotSentWithoutTls) {
  Requester requester;
  auto request = Requester::get("https://127.0.0.1:1/");
  testing::internal::CaptureStdout();
  const std::string id = requester.client().sendRequest(request, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown protocol!! (2)\n");
  EXPECT_EQ(id, request->jobId());
}
#endif

TEST(KXURLHookServiceTest, EndOfAnExchangeMakesTheHandlerLeaveItsChannel) {
  // Also for a server the service does not know.
  KXGavetaScheduler2 scheduler;
  KXTransceiver engine(scheduler);
  kxtest::RecordingJob handler;
  KXURLHookService service(scheduler, &engine, handler.jobId(), {}, {}, engine.jobId());
  KXJobMessage finished("unknown-server", kKXJobMessageLeaveChannel, "");
  finished.values["ctask"] = "send_channel";
  ASSERT_TRUE(KXCombinedTask::instance().postMessage(service.jobId(), finished));
  ASSERT_TRUE(handler.waitFor(kKXJobMessageMemberLeft, service.jobId(), 1));
  for (const auto &message : handler.messages()) {
    if (message.kind == kKXJobMessageMemberLeft && message.subject == service.jobId()) {
      EXPECT_EQ(message.values, finished.values);
    }
  }
  EXPECT_EQ(service.pendingCount(), 0u);
}

TEST(KXURLHookServiceTest, ServiceWithoutEngineRefusesAtOnce) {
  KXGavetaScheduler2 scheduler;
  KXURLHookService service(scheduler, nullptr, "handler", {}, {}, "target");
  bool refused = false;
  auto request = Requester::get("http://127.0.0.1:1/");
  EXPECT_EQ(service.routeRequest(request, refused, 0), request);
  EXPECT_TRUE(refused);
  EXPECT_EQ(service.pendingCount(), 0u);
}

} // namespace
