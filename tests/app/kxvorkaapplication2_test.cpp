// Tests of the application object: options recorded by server events, ids, the page-context
// registry, resources and endpoint copies.
#include "app/kxvorkaapplication2.h"

#include "app/kxpersistentappstorage.h"
#include "app/kxstringstorage.h"
#include "common/kxtransceiver_testing.h"
#include "common/kxwaiting.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Options = std::map<std::string, std::string>;

// A page context that answers with a fixed status and may name a replacement of itself to close.
class FakeKontext : public KXHTMLKontextN {
public:
  FakeKontext(KXVorkaApplication2 *application, std::map<std::string, std::string> &options,
              std::string name, int &deletions, std::uint64_t status = kStatusOK)
      : KXHTMLKontextN(application, "", 0, "", options, nullptr), name_(std::move(name)),
        deletions_(deletions), status_(status) {}
  ~FakeKontext() override { ++deletions_; }

  std::string Name() override { return name_; }
  void DispatchRequest(KXXHeader &, KXXResponseHeader &response,
                       const std::string &command) override {
    lastCommand = command;
    ++dispatches;
    if (during)
      during();
    response.setStatus(status_);
    if (replacement != nullptr)
      response.setKontextToClose(name_, replacement);
  }

  std::string lastCommand;
  int dispatches = 0;
  KXHTMLKontextN *replacement = nullptr;
  std::function<void()> during; // called inside each request

private:
  std::string name_;
  int &deletions_;
  std::uint64_t status_;
};

KXServerCallback_t listeningEvent(const std::string &protocol, const std::string &address,
                                  const std::string &port) {
  KXServerCallback_t event;
  event.event = kServerEventListening;
  if (!address.empty())
    event.values["address"] = address;
  if (!port.empty())
    event.values["port"] = port;
  event.values["protocolstring"] = protocol;
  event.values["ID"] = "_job*server";
  return event;
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint32_t freePort() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ::close(descriptor);
    return 0;
  }
  ::close(descriptor);
  return ntohs(address.sin_port);
}

class KXVorkaApplication2Test : public ::testing::Test {
protected:
  int deletions = 0; // outlives the application, which deletes its contexts
  Options contextOptions;
  KXPersistentAppStorage storage_;
  std::unique_ptr<KXVorkaApplication2> application_ = std::make_unique<KXVorkaApplication2>(
      &storage_, std::vector<KXServerEndpoint_t>{}, Options{{"no_browser_popup", "true"}});
};

TEST_F(KXVorkaApplication2Test, ListeningEventsRecordWhereHttpAndHttpsListen) {
  struct Case {
    KXServerCallback_t event;
    Options expected; // the options added by the event
  };
  const std::vector<Case> cases = {
      {listeningEvent("http", "127.0.0.1", "8000"),
       {{"tcp_port_http", "8000"}, {"tcp_address_http", "127.0.0.1"}}},
      {listeningEvent("https", "::1", "8001"),
       {{"tcp_port_https", "8001"}, {"tcp_address_https", "::1"}}},
      {listeningEvent("http", "", ""), {{"tcp_port_http", ""}, {"tcp_address_http", ""}}},
      {listeningEvent("vorka", "127.0.0.1", "9000"), {}},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.event.values.at("protocolstring") + " with port " +
                 std::to_string(testCase.event.values.count("port")));
    KXVorkaApplication2 application(&storage_, {}, {{"no_browser_popup", "true"}});
    KXServerCallback_t event = testCase.event;
    EXPECT_TRUE(application.OnServerEvent(event));
    Options expected = testCase.expected;
    expected["no_browser_popup"] = "true";
    EXPECT_EQ(application.CopyOptions(), expected);
  }
}

TEST_F(KXVorkaApplication2Test, OtherEventsLeaveTheOptionsAlone) {
  for (int code : {kServerEventCreated, kServerEventGone, kServerEventBindFailed,
                   kServerEventAccepted, kServerEventLogging}) {
    SCOPED_TRACE(code);
    KXServerCallback_t event = listeningEvent("http", "127.0.0.1", "8000");
    event.event = code;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(application_->OnServerEvent(event));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(application_->CopyOptions(), (Options{{"no_browser_popup", "true"}}));
  }
}

TEST_F(KXVorkaApplication2Test, PrintsTheAccessLogLineOfEvent7Only) {
  KXServerCallback_t logging;
  logging.event = kServerEventLogging;
  logging.values["logging"] = "127.0.0.1 - http - line";
  KXServerCallback_t listening = listeningEvent("http", "127.0.0.1", "8000");
  listening.values["logging"] = "not printed";
  testing::internal::CaptureStdout();
  application_->OnServerEvent(logging);
  application_->OnServerEvent(listening);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "127.0.0.1 - http - line\n");
}

// Listener jobs record their events while other threads copy the options; every copy sees a
// whole map (run under the thread sanitizer, any unguarded access shows).
TEST_F(KXVorkaApplication2Test, ConcurrentListeningEventsAndCopiesKeepTheOptionsWhole) {
  constexpr int kRounds = 200;
  std::vector<std::thread> listeners;
  for (const std::string protocol : {"http", "https"}) {
    listeners.emplace_back([this, protocol] {
      for (int round = 0; round < kRounds; ++round) {
        KXServerCallback_t event = listeningEvent(protocol, "127.0.0.1", std::to_string(round));
        application_->OnServerEvent(event);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    const Options copy = application_->CopyOptions();
    EXPECT_EQ(copy.count("tcp_port_http"), copy.count("tcp_address_http"));
    EXPECT_EQ(copy.count("tcp_port_https"), copy.count("tcp_address_https"));
  }
  for (std::thread &listener : listeners)
    listener.join();
  const Options final = application_->CopyOptions();
  EXPECT_EQ(final.at("tcp_port_http"), std::to_string(kRounds - 1));
  EXPECT_EQ(final.at("tcp_port_https"), std::to_string(kRounds - 1));
}

// The real road: Run opens the HTTP server, whose listener reports event 4 from its own job.
TEST_F(KXVorkaApplication2Test, RunOpensTheHttpServerAndRecordsWhereItListens) {
  const std::uint32_t port = freePort();
  ASSERT_NE(port, 0u);
  KXVorkaApplication2 application(&storage_, {KXServerEndpoint_t("127.0.0.1", port, kProtocolHTTP)},
                                  {{"no_browser_popup", "true"}});
  application.Run();
  ASSERT_EQ(application.Endpoints().size(), 1u);
  ASSERT_TRUE(application.Endpoints()[0].client);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Options options = application.CopyOptions();
  while (options.count("tcp_port_http") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    options = application.CopyOptions();
  }
  EXPECT_EQ(options["tcp_port_http"], std::to_string(port));
  EXPECT_EQ(options["tcp_address_http"], "127.0.0.1");
}

// The private key files are refused from the application's construction on, before any endpoint
// listens, whether or not an HTTPS endpoint exists.
TEST_F(KXVorkaApplication2Test, PrivateKeysAreRefusedFromConstructionOn) {
  char pattern[] = "/tmp/vorkatwo-app-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const std::string keyFile = directory + "/key.pem";
  const std::string otherFile = directory + "/other.pem";
  for (const std::string &file : {keyFile, otherFile}) {
    FILE *out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("-----BEGIN PRIVATE KEY-----\n", out);
    std::fclose(out);
  }
  struct stat keyStatus {};
  struct stat otherStatus {};
  ASSERT_EQ(::stat(keyFile.c_str(), &keyStatus), 0);
  ASSERT_EQ(::stat(otherFile.c_str(), &otherStatus), 0);

  struct Case {
    const char *label;
    std::vector<KXServerEndpoint_t> endpoints;
    Options options;
  };
  const Case cases[] = {
      {"an application option, HTTP only",
       {KXServerEndpoint_t("127.0.0.1", 1, kProtocolHTTP)},
       {{"privatekey", keyFile}}},
      {"the option of an HTTPS endpoint",
       {KXServerEndpoint_t("127.0.0.1", 1, kProtocolHTTP),
        KXServerEndpoint_t("127.0.0.1", 2, kProtocolHTTPS, {{"privatekey", keyFile}})},
       {}},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.label);
    KXVorkaApplication2 application(&storage_, testCase.endpoints, testCase.options);
    EXPECT_TRUE(application.Transceiver().isProtectedFile(keyStatus));
    EXPECT_FALSE(application.Transceiver().isProtectedFile(otherStatus));
  }

  // Served over HTTP by an application without an HTTPS endpoint: the key is not found, its
  // neighbour is.
  const std::uint32_t port = freePort();
  ASSERT_NE(port, 0u);
  KXVorkaApplication2 application(
      &storage_, {KXServerEndpoint_t("127.0.0.1", port, kProtocolHTTP)},
      {{"no_browser_popup", "true"}, {"_baseDirectoryHTTP", directory}, {"privatekey", keyFile}});
  application.Run();
  const auto answerTo = [port](const std::string &path) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
      const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
        ::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        ssize_t bytesRead = 0;
        while ((bytesRead = ::recv(descriptor, chunk, sizeof chunk, 0)) > 0)
          answer.append(chunk, static_cast<std::size_t>(bytesRead));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the listener is starting
      }
      ::close(descriptor);
    }
    return answer.substr(0, answer.find("\r\n"));
  };
  EXPECT_EQ(answerTo("/other.pem"), "HTTP/1.1 200 OK");
  EXPECT_EQ(answerTo("/key.pem"), "HTTP/1.1 404 Not Found");
  std::remove(keyFile.c_str());
  std::remove(otherFile.c_str());
  ::rmdir(directory.c_str());
}

TEST_F(KXVorkaApplication2Test, MakeIdIsThePrefixAndEighteenDigits) {
  const std::string first = application_->MakeId("x");
  const std::string second = application_->MakeId("x");
  ASSERT_EQ(first.size(), 19u);
  EXPECT_EQ(first[0], 'x');
  EXPECT_EQ(first.find_first_not_of("0123456789", 1), std::string::npos);
  EXPECT_NE(first, second);
  // Not the clock's digits: two ids made at once differ in their seconds part too.
  EXPECT_NE(first.substr(first.size() - 11), second.substr(second.size() - 11));
}

TEST_F(KXVorkaApplication2Test, RegisteredContextsAreFoundReplacedAndDeletedWithTheApplication) {
  EXPECT_EQ(application_->RegisterKontext(nullptr), nullptr);
  EXPECT_FALSE(application_->HasKontext(""));

  auto *first = new FakeKontext(application_.get(), contextOptions, "page", deletions);
  EXPECT_EQ(application_->RegisterKontext(first), first);
  EXPECT_TRUE(application_->HasKontext("page"));
  EXPECT_FALSE(application_->HasKontext("other"));

  // The second context of the name takes the entry; the first goes back to the caller.
  auto *second = new FakeKontext(application_.get(), contextOptions, "page", deletions);
  application_->RegisterKontext(second);
  EXPECT_TRUE(application_->HasKontext("page"));
  KXXHeader request(kMethodGet, false, kProtocolHTTP);
  auto answer = request.makeResponse();
  application_->DispatchToKontext("page", request, *answer, "go");
  EXPECT_EQ(first->dispatches, 0);
  EXPECT_EQ(second->dispatches, 1);
  EXPECT_EQ(second->lastCommand, "go");
  EXPECT_EQ(answer->status(), kStatusOK);

  application_.reset();
  EXPECT_EQ(deletions, 1);
  delete first;
  EXPECT_EQ(deletions, 2);
}

TEST_F(KXVorkaApplication2Test, DispatchToAnUnknownContextLeavesTheAnswerUntouched) {
  application_->RegisterKontext(
      new FakeKontext(application_.get(), contextOptions, "page", deletions));
  KXXHeader request(kMethodGet, false, kProtocolHTTP);
  auto answer = request.makeResponse();
  application_->DispatchToKontext("other", request, *answer, "");
  EXPECT_EQ(answer->status(), kStatusInternalError);
  EXPECT_FALSE(answer->hasBody());
}

TEST_F(KXVorkaApplication2Test, AnAnswerClosingTheContextPutsItsReplacementInTheRegistry) {
  auto *closing = new FakeKontext(application_.get(), contextOptions, "page", deletions);
  auto *replacement =
      new FakeKontext(application_.get(), contextOptions, "fresh", deletions, kStatusNotFound);
  closing->replacement = replacement;
  application_->RegisterKontext(closing);

  KXXHeader request(kMethodGet, false, kProtocolHTTP);
  auto answer = request.makeResponse();
  application_->DispatchToKontext("page", request, *answer, "");
  EXPECT_EQ(deletions, 1); // the closed context, once its request was done
  auto next = request.makeResponse();
  application_->DispatchToKontext("page", request, *next, "");
  EXPECT_EQ(replacement->dispatches, 1);
  EXPECT_EQ(next->status(), kStatusNotFound);

  application_.reset();
  EXPECT_EQ(deletions, 2);
}

TEST_F(KXVorkaApplication2Test, AClosedContextStaysWhileARequestStillUsesItOrAnotherNameHoldsIt) {
  auto *closing = new FakeKontext(application_.get(), contextOptions, "page", deletions);
  auto *replacement = new FakeKontext(application_.get(), contextOptions, "fresh", deletions);
  application_->RegisterKontext(closing);
  // A request of the context closes it while an outer request of it is still under way.
  int depth = 0;
  int deletionsInside = -1;
  closing->during = [&] {
    if (depth++ != 0)
      return;
    KXXHeader inner(kMethodGet, false, kProtocolHTTP);
    auto innerAnswer = inner.makeResponse();
    closing->replacement = replacement;
    application_->DispatchToKontext("page", inner, *innerAnswer, "");
    closing->replacement = nullptr;
    deletionsInside = deletions;
  };
  KXXHeader request(kMethodGet, false, kProtocolHTTP);
  auto answer = request.makeResponse();
  application_->DispatchToKontext("page", request, *answer, "");
  EXPECT_EQ(deletionsInside, 0);
  EXPECT_EQ(deletions, 1);
  auto next = request.makeResponse();
  application_->DispatchToKontext("page", request, *next, "");
  EXPECT_EQ(replacement->dispatches, 1);

  // A closed context that another name still holds stays registered under that name.
  auto *shared = new KXHTMLKontextN(application_.get(), "b", 0, "", contextOptions, nullptr);
  application_->RegisterKontext(shared);
  shared->AddName("a"); // Name() is "a" now: registered under both names
  application_->RegisterKontext(shared);
  auto *successor = new FakeKontext(application_.get(), contextOptions, "b", deletions);
  shared->Handlers()[""] = [successor](KXXHeader &, KXXResponseHeader &response, std::string) {
    response.setStatus(kStatusOK);
    response.setKontextToClose("b", successor);
  };
  auto closingAnswer = request.makeResponse();
  application_->DispatchToKontext("b", request, *closingAnswer, "");
  EXPECT_EQ(deletions, 1);
  EXPECT_TRUE(application_->HasKontext("a"));
  auto successorAnswer = request.makeResponse();
  application_->DispatchToKontext("b", request, *successorAnswer, "");
  EXPECT_EQ(successor->dispatches, 1);

  application_.reset();
  EXPECT_EQ(deletions, 3); // the replacement and the successor; the shared context goes too
}

TEST_F(KXVorkaApplication2Test, TwoContextsHandleTheirRequestsAtOnce) {
  auto *slow = new FakeKontext(application_.get(), contextOptions, "slow", deletions);
  auto *quick = new FakeKontext(application_.get(), contextOptions, "quick", deletions);
  application_->RegisterKontext(slow);
  application_->RegisterKontext(quick);
  kxtest::Gate release;
  std::atomic<bool> entered{false};
  slow->during = [&] {
    entered = true;
    release.wait();
  };
  std::thread blocked([&] {
    KXXHeader request(kMethodGet, false, kProtocolHTTP);
    auto answer = request.makeResponse();
    application_->DispatchToKontext("slow", request, *answer, "");
  });
  ASSERT_TRUE(kxtest::waitUntil([&] { return entered.load(); }));
  std::atomic<bool> answered{false};
  std::thread other([&] {
    KXXHeader request(kMethodGet, false, kProtocolHTTP);
    auto answer = request.makeResponse();
    application_->DispatchToKontext("quick", request, *answer, "");
    answered = true;
  });
  EXPECT_TRUE(kxtest::waitUntil([&] { return answered.load(); }));
  release.open();
  blocked.join();
  other.join();
  EXPECT_EQ(quick->dispatches, 1);
}

TEST_F(KXVorkaApplication2Test, TheRequestsOfOneContextComeOneAtATime) {
  auto *context = new FakeKontext(application_.get(), contextOptions, "page", deletions);
  application_->RegisterKontext(context);
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  context->during = [&] {
    const int now = ++inside;
    int seen = mostInside.load();
    while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --inside;
  };
  constexpr int kThreads = 4;
  constexpr int kRequests = 200;
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&] {
      for (int request = 0; request < kRequests; ++request) {
        KXXHeader message(kMethodGet, false, kProtocolHTTP);
        auto answer = message.makeResponse();
        application_->DispatchToKontext("page", message, *answer, "");
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_EQ(context->dispatches, kThreads * kRequests); // a plain count: one at a time
}

TEST_F(KXVorkaApplication2Test, ResourcesAreSentAsStoredAndAnUnknownNameGivesAnEmptyAnswer) {
  KXXHeader request(kMethodGet, false, kProtocolHTTP);
  EXPECT_FALSE(application_->HasResource("style.css", request));

  storage_.SetResources(
      {{"style.css", KXStringStorage("style.css", KX_MIME_TYPE_TEXT_CSS, "p{}", false)}});
  EXPECT_TRUE(application_->HasResource("style.css", request));
  EXPECT_FALSE(application_->HasResource("other.css", request));

  auto known = request.makeResponse();
  EXPECT_TRUE(application_->SendResource("style.css", *known));
  EXPECT_EQ(known->status(), kStatusOK);
  EXPECT_EQ(known->body().UnreadText(), "p{}");

  auto unknown = request.makeResponse();
  EXPECT_TRUE(application_->SendResource("other.css", *unknown));
  EXPECT_EQ(unknown->status(), kStatusOK);
  EXPECT_EQ(unknown->state(), kMessageStateComplete);
  EXPECT_EQ(unknown->body().Size(), 0u);
}

TEST(KXServerEndpointTest, CopiesNeverShareTheClientAndMovesHandItOver) {
  KXServerEndpoint_t endpoint("127.0.0.1", 8001, kProtocolHTTPS, {{"cacertificate", "c.pem"}});
  endpoint.client =
      std::make_shared<KXTransceiverClient>([](KXServerCallback_t &) { return true; }, Options{});

  KXServerEndpoint_t copy(endpoint);
  EXPECT_FALSE(copy.client);
  EXPECT_EQ(copy.address, "127.0.0.1");
  EXPECT_EQ(copy.port, 8001u);
  EXPECT_EQ(copy.protocol, kProtocolHTTPS);
  EXPECT_EQ(copy.options, (Options{{"cacertificate", "c.pem"}}));

  KXServerEndpoint_t assigned("::1", 1, kProtocolHTTP);
  assigned.client = endpoint.client;
  assigned = endpoint;
  EXPECT_FALSE(assigned.client);
  EXPECT_EQ(assigned.port, 8001u);

  const auto client = endpoint.client;
  KXServerEndpoint_t moved(std::move(endpoint));
  EXPECT_EQ(moved.client, client);

  // The application keeps copies of the endpoints it is given.
  KXPersistentAppStorage storage;
  KXVorkaApplication2 application(&storage, {moved}, {});
  ASSERT_EQ(application.Endpoints().size(), 1u);
  EXPECT_FALSE(application.Endpoints()[0].client);
}

} // namespace

// A page handler or response function that throws is answered 500 by the server, which goes on
// serving, and the application's page-context lock is free again for every thread.
TEST_F(KXVorkaApplication2Test, AFailingPageHandlerIsAnswered500AndReleasesTheLocks) {
  const std::uint32_t port = freePort();
  ASSERT_NE(port, 0u);
  KXVorkaApplication2 application(&storage_, {KXServerEndpoint_t("127.0.0.1", port, kProtocolHTTP)},
                                  {{"no_browser_popup", "true"}});
  auto *context = new KXHTMLKontextN(&application, "k1", 0, "", contextOptions, nullptr);
  context->Handlers()["/boom"] = [](KXXHeader &, KXXResponseHeader &, std::string) {
    throw std::runtime_error("page handler failed");
  };
  context->UpdateRegistry().RegisterResponseFunction(
      "owner", "_job*r",
      [](const std::string &) -> long { throw std::runtime_error("response function failed"); });
  std::map<std::string, KXStringStorage> pages{
      {"p.html", KXStringStorage("p.html", KX_MIME_TYPE_TEXT_HTML,
                                 "<html><body><button id=\"b1\"></button></body></html>", false)}};
  ASSERT_TRUE(context->LoadStartPage("p.html", pages));
  std::map<std::string, std::string> none;
  context->WidgetManager().AttachHandler(
      "b1", context, "onclick",
      [](std::string, KXXHeader &) -> std::string { throw std::runtime_error("widget failed"); },
      none);
  application.RegisterKontext(context);
  application.Run();
  ASSERT_TRUE(
      kxtest::eventually([&] { return application.CopyOptions().count("tcp_port_http") != 0; }));

  struct Case {
    const char *request;
    const char *statusLine;
  } cases[] = {
      {"GET /boom?vorkaid=k1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 500 Internal Error"},
      {"GET /?vorkaid=k1&vorkacommand=quorvupdate&reference=_job*r HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 500 Internal Error"},
      {"GET /vorkawidget.handler?vorkaid=k1&vorkaaction=onclick&vorkaactionelement=b1 "
       "HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 500 Internal Error"},
      {"GET /?vorkaid=k1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case &entry : cases) {
    SCOPED_TRACE(entry.request);
    kxtest::RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(entry.request));
    const kxtest::RawAnswer answer = client.readAnswer();
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.statusLine(), entry.statusLine);
  }
  // The locks are free for this thread, which never took them.
  EXPECT_TRUE(application.HasKontext("k1"));
  std::unique_lock<std::recursive_mutex> registryLock(context->UpdateRegistry().Mutex(),
                                                      std::try_to_lock);
  EXPECT_TRUE(registryLock.owns_lock());
}

// An application whose command URL makes a page context for each visitor; the context registers
// itself or leaves that to the application.
class VisitorApplication : public KXVorkaApplication2 {
public:
  VisitorApplication(KXPersistentAppStorage *storage, std::uint32_t port, bool registersItself,
                     std::atomic<int> &deletions)
      : KXVorkaApplication2(storage, {KXServerEndpoint_t("127.0.0.1", port, kProtocolHTTP)},
                            {{"no_browser_popup", "true"},
                             {"_app_context_commandurl", "/start"},
                             {"_app_context_idleseconds", "1"}}),
        registersItself_(registersItself), deletions_(deletions) {
    pages_["p.html"] = KXStringStorage("p.html", KX_MIME_TYPE_TEXT_HTML,
                                       "<html><body><p>visitor page</p></body></html>", false);
  }

  KXHTMLKontextN *CreateKontext(const std::string &) override {
    auto *context = new CountedKontext(this, MakeId("v"), options_, deletions_);
    context->LoadStartPage("p.html", pages_);
    context->StampContextId(context->Name());
    // The visitor's first request comes for the command URL.
    context->Handlers()["/start"] = [context](KXXHeader &request, KXXResponseHeader &response,
                                              std::string command) {
      context->HandlePageRequest(request, response, std::move(command));
    };
    if (registersItself_)
      RegisterKontext(context);
    return context;
  }

  // A context of the program's own under the name, with the same page.
  void registerOwn(const std::string &name) {
    auto *context = new KXHTMLKontextN(this, name, 0, "", options_, nullptr);
    context->LoadStartPage("p.html", pages_);
    RegisterKontext(context);
  }

private:
  class CountedKontext : public KXHTMLKontextN {
  public:
    CountedKontext(KXVorkaApplication2 *application, const std::string &name,
                   std::map<std::string, std::string> &options, std::atomic<int> &deletions)
        : KXHTMLKontextN(application, name, 0, "", options, nullptr), deletions_(deletions) {}
    ~CountedKontext() override { ++deletions_; }

  private:
    std::atomic<int> &deletions_;
  };

  bool registersItself_;
  std::atomic<int> &deletions_;
  Options options_;
  std::map<std::string, KXStringStorage> pages_;
};

kxtest::RawAnswer get(std::uint32_t port, const std::string &target) {
  kxtest::RawClient client(port);
  if (!client.connected() || !client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"))
    return kxtest::RawAnswer{};
  return client.readAnswer();
}

TEST_F(KXVorkaApplication2Test, VisitorContextsEndAfterTheIdleTimeAndTheProgramsOwnStay) {
  for (const bool registersItself : {true, false}) {
    SCOPED_TRACE(registersItself ? "registered by the factory" : "registered for the factory");
    const std::uint32_t port = freePort();
    ASSERT_NE(port, 0u);
    std::atomic<int> visitorDeletions{0};
    {
      VisitorApplication application(&storage_, port, registersItself, visitorDeletions);
      application.registerOwn("own");
      application.Run();
      ASSERT_TRUE(kxtest::eventually(
          [&] { return application.CopyOptions().count("tcp_port_http") != 0; }));

      const kxtest::RawAnswer first = get(port, "/start");
      EXPECT_EQ(first.statusLine(), "HTTP/1.1 200 OK");
      std::smatch stamped;
      ASSERT_TRUE(std::regex_search(first.body, stamped, std::regex("vorkaid=\"(v[0-9]{18})\"")))
          << first.body;
      const std::string id = stamped[1];
      EXPECT_TRUE(application.HasKontext(id));
      const kxtest::RawAnswer again = get(port, "/?vorkaid=" + id);
      EXPECT_EQ(again.statusLine(), "HTTP/1.1 200 OK");
      EXPECT_NE(again.body.find("visitor page"), std::string::npos);

      // Idle for its second: it ends, and a request for it is one for an unknown id.
      ASSERT_TRUE(kxtest::eventually([&] { return !application.HasKontext(id); }));
      ASSERT_TRUE(kxtest::eventually([&] { return visitorDeletions.load() == 1; }));
      const kxtest::RawAnswer unknown = get(port, "/?vorkaid=nosuchcontext");
      const kxtest::RawAnswer late = get(port, "/?vorkaid=" + id);
      ASSERT_TRUE(late.complete);
      EXPECT_EQ(late.statusLine(), unknown.statusLine());
      EXPECT_EQ(late.body, unknown.body);

      EXPECT_TRUE(application.HasKontext("own"));
      EXPECT_EQ(get(port, "/?vorkaid=own").statusLine(), "HTTP/1.1 200 OK");
      // A visitor context still alive goes with the application.
      EXPECT_EQ(get(port, "/start").statusLine(), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(visitorDeletions.load(), 2);
  }
}
