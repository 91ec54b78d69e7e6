// Tests of the request handler over real loopback sockets: the index page, refused paths, the
// private key, named resources, page contexts, CGI programs and PHP scripts.
#include "http/kxtransceiverclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/kxtransceiver_testing.h"

namespace {

using kxtest::getRequest;
using kxtest::okAnswer;
using kxtest::RawClient;

const std::string kHead404 =
    "HTTP/1.1 404 Not Found\r\nServer: drenwal/1.28.1(96)\r\nContent-Length: 222\r\n\r\n";

// An application with one named resource and one page context that answers.
class FakeApplication : public KXTransceiverApplication {
public:
  class Kontext : public KXTransceiverKontext {
  public:
    void DispatchRequest(KXXHeader &request, KXXResponseHeader &response,
                         const std::string &command) override {
      if (request.path() == "/declined")
        return;
      response.setBody("context " + command + " " + request.path());
    }
  };

  KXTransceiverKontext *CreateKontext(const std::string &name) override {
    createdName = name;
    return &kontext;
  }
  void DispatchToKontext(const std::string &contextId, KXXHeader &request,
                         KXXResponseHeader &response, const std::string &command) override {
    if (contextId == "page1")
      kontext.DispatchRequest(request, response, command);
  }
  bool HasResource(const std::string &name, KXXHeader &) override { return name == "res.txt"; }
  bool SendResource(const std::string &name, KXXResponseHeader &response) override {
    response.setBody("resource " + name);
    return true;
  }

  Kontext kontext;
  std::string createdName;
};

class TransceiverClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    base_.write("hello.txt", "hello\n");
    base_.write("res.txt", "the file, not the resource");
    base_.write(".hidden", "secret");
    base_.write("sub/page.html", "<p>page</p>");
    base_.write("keys/privkey.pem", "-----BEGIN PRIVATE KEY-----\n");
    base_.write("keys/copy.pem", "-----BEGIN PRIVATE KEY-----\n");
    base_.write("sub/script.php", "<?php echo 'php:' . $_GET['a'] . ':' . "
                                  "$_SERVER['REQUEST_METHOD']; ?>");
    base_.write("post.php", "<?php echo 'got ' . file_get_contents('php://input'); ?>");
    std::filesystem::create_symlink("keys/privkey.pem", base_.file("key-link.pem"));
    std::filesystem::create_directory_symlink(kxtest::fixturePath("cgi-bin"),
                                              base_.file("cgi-bin"));
  }

  // Starts the server; the HTTPS-style endpoint setting names the private key.
  void start(KXTransceiverApplication *application = nullptr,
             std::map<std::string, std::string> extraSettings = {}) {
    std::map<std::string, std::string> settings = {{"_baseDirectoryHTTP", base_.path()}};
    settings.insert(extraSettings.begin(), extraSettings.end());
    server_ = std::make_unique<kxtest::LoopbackServer>(
        settings, application,
        std::map<std::string, std::string>{{"privatekey", base_.file("keys/privkey.pem")}});
    port_ = server_->waitListening();
    ASSERT_NE(port_, 0u);
  }

  kxtest::RawAnswer get(const std::string &target, const std::string &extraLines = "") {
    RawClient client(port_);
    EXPECT_TRUE(client.send(getRequest(target, extraLines)));
    return client.readAnswer();
  }

  kxtest::TempDirectory base_;
  std::unique_ptr<kxtest::LoopbackServer> server_;
  unsigned port_ = 0;
};

TEST_F(TransceiverClientTest, RootIsIndexPhpThenIndexHtmlThenNotFound) {
  start();
  EXPECT_EQ(get("/").head, kHead404);
  base_.write("index.html", "<html>index</html>");
  EXPECT_EQ(get("/").whole(), okAnswer("<html>index</html>"));
  base_.write("index.php", "<?php echo 'from php'; ?>");
  const auto answer = get("/");
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, "from php");
}

TEST_F(TransceiverClientTest, RefusesHiddenAndEscapingPathsDirectoriesAndTheKey) {
  start();
  for (const std::string target :
       {"/.hidden", "/sub/../hello.txt", "/..", "/sub/..", "/.php", "/sub", "/keys/privkey.pem",
        "/key-link.pem", "/keys//privkey.pem", "/a%00b", "/missing", "?a=1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).head, kHead404);
  }
  // Another file with the same content is no key.
  EXPECT_EQ(get("/keys/copy.pem").whole(), okAnswer("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(get("/sub/./page.html").whole(), okAnswer("<p>page</p>"));
}

TEST_F(TransceiverClientTest, ServesAFileAsItIsNowAfterEveryChange) {
  start();
  // A file written just now, and one that has stayed unchanged long enough to be served from
  // memory (its second answer comes without a look at the file).
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "fresh");
    base_.write("same.txt", "aaaa");
    if (settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(get("/same.txt").whole(), okAnswer("aaaa"));
    EXPECT_EQ(get("/same.txt").whole(), okAnswer("aaaa"));
    // Rewritten at once with the same size, replaced by another file, then gone.
    base_.write("same.txt", "bbbb");
    EXPECT_EQ(get("/same.txt").whole(), okAnswer("bbbb"));
    base_.write("other.txt", "cccccc");
    std::filesystem::rename(base_.file("other.txt"), base_.file("same.txt"));
    EXPECT_EQ(get("/same.txt").whole(), okAnswer("cccccc"));
    base_.remove("same.txt");
    EXPECT_EQ(get("/same.txt").head, kHead404);
  }
}

TEST_F(TransceiverClientTest, ProtectsAPrivateKeyNamedInTheHandlersSettings) {
  start(nullptr, {{"privatekey", base_.file("keys/copy.pem")}});
  EXPECT_EQ(get("/keys/copy.pem").head, kHead404);
}

TEST_F(TransceiverClientTest, NamedResourceWinsOverAFileAndContextsAnswerFirst) {
  FakeApplication application;
  start(&application, {{"_app_context_commandurl", "/newpage"}});
  EXPECT_EQ(get("/res.txt").whole(), okAnswer("resource res.txt"));
  EXPECT_EQ(get("/hello.txt?vorkaid=page1&vorkacommand=go").whole(),
            okAnswer("context go /hello.txt"));
  // A context that leaves the status at 500 lets the static step answer.
  EXPECT_EQ(get("/hello.txt?vorkaid=other").whole(), okAnswer("hello\n"));
  EXPECT_EQ(get("/declined?vorkaid=page1").head, kHead404);
  // An empty id counts as none.
  EXPECT_EQ(get("/hello.txt?vorkaid=").whole(), okAnswer("hello\n"));
  EXPECT_EQ(get("/newpage").whole(), okAnswer("context &new /newpage"));
  EXPECT_EQ(application.createdName, "vorkaid");
  EXPECT_EQ(get("/newpage?x=1").whole(), okAnswer("context &new /newpage"));
}

TEST_F(TransceiverClientTest, RunsACgiProgramWithItsEnvironment) {
  start();
  const auto answer = get("/cgi-bin/env.sh?a=1&b=2",
                          "User-Agent: agent/2\r\nX-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: "
                          "10.0.0.2\r\nProxy: http://evil:1/\r\nX_Odd: 1\r\n");
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.field("Content-Type"), "text/plain");
  EXPECT_EQ(answer.body, "HTTP_HOST=127.0.0.1\n"
                         "HTTP_USER_AGENT=agent/2\n"
                         "HTTP_X_FORWARDED_FOR=10.0.0.1\n"
                         "QUERY_STRING=a=1&b=2\n"
                         "REDIRECT_STATUS=CGI\n"
                         "REQUEST_METHOD=GET\n"
                         "SCRIPT_FILENAME=" +
                             base_.path() + "/cgi-bin/env.sh\n");
  EXPECT_EQ(get("/cgi-bin/missing.sh").head, kHead404);
}

TEST_F(TransceiverClientTest, CgiOutputIsSplitIntoHeadAndBodyOnlyWhenItBeginsWithFields) {
  start();
  const auto withHead = get("/cgi-bin/lfhead.sh");
  EXPECT_EQ(withHead.field("Content-Type"), "text/plain");
  EXPECT_EQ(withHead.body, "the body");
}

TEST_F(TransceiverClientTest, ProgramsThatFailAreAnsweredAsFailures) {
  start(nullptr, {{"_phpbinname", "/nonexistent/php-cgi"}});
  struct Case {
    std::string target;
    std::string statusLine;
    std::string reason; // on standard error, after the program's name
  };
  const Case cases[] = {
      {"/sub/script.php", "HTTP/1.1 502 Server Error", "No such file or directory"},
      {"/cgi-bin/noexec.sh", "HTTP/1.1 500 Internal Error", "Permission denied"},
      {"/cgi-bin/badinterp.sh", "HTTP/1.1 500 Internal Error", "No such file or directory"},
      {"/cgi-bin/silent.sh", "HTTP/1.1 500 Internal Error", "ended without a head"},
      {"/cgi-bin/nohead.sh", "HTTP/1.1 500 Internal Error", "ended without a head"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.target);
    testing::internal::CaptureStderr();
    const auto answer = get(testCase.target);
    const auto again = get(testCase.target);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.statusLine(), testCase.statusLine);
    EXPECT_EQ(answer.body, testCase.statusLine.substr(9) + "\n");
    EXPECT_EQ(again.statusLine(), testCase.statusLine);
    // One line names the program and the reason, however often it fails.
    const std::string program = testCase.target.rfind("/cgi-bin/", 0) == 0
                                    ? base_.path() + testCase.target
                                    : "/nonexistent/php-cgi";
    EXPECT_EQ(errors, "program " + program + " failed: " + testCase.reason + "\n");
  }
}

TEST_F(TransceiverClientTest, TheCgiFolderItselfIsNotFound) {
  start();
  for (const std::string target : {"/cgi-bin/", "/cgi-bin", "/cgi-bin//"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).head, kHead404);
  }
}

TEST_F(TransceiverClientTest, AProgramsStatusAndLocationSetTheAnswersStatus) {
  start();
  const auto busy = get("/cgi-bin/status.sh");
  EXPECT_EQ(busy.statusLine(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.field("Status"), "");
  EXPECT_EQ(busy.body, "busy\n");
  const auto moved = get("/cgi-bin/redirect.sh");
  EXPECT_EQ(moved.statusLine(), "HTTP/1.1 302 Found");
  EXPECT_EQ(moved.field("Location"), "/hello.txt");
  ASSERT_TRUE(server_->events().waitForCount(kServerEventLogging, 2));
  const auto lines = server_->events().logLines();
  EXPECT_NE(lines[0].find("\"GET /cgi-bin/status.sh\" --> 503 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"GET /cgi-bin/redirect.sh\" --> 302 "), std::string::npos) << lines[1];
}

TEST_F(TransceiverClientTest, AtTheDescriptorLimitFilesAndProgramsAreAnswered503) {
  if (kxtest::kUnderSanitizer)
    GTEST_SKIP() << "memory and descriptors are the sanitizer's too";
  start();
  // Larger than the small-file cache holds, so that answering it needs a descriptor.
  base_.write("large.bin", std::string(4u << 20, 'l'));
  RawClient fileClient(port_);
  RawClient programClient(port_);
  // Both connections are accepted (and hold their descriptors) before the limit is lowered.
  for (RawClient *client : {&fileClient, &programClient}) {
    ASSERT_TRUE(client->send(getRequest("/hello.txt")));
    ASSERT_EQ(client->readAnswer().whole(), okAnswer("hello\n"));
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(STDERR_FILENO);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  testing::internal::CaptureStderr();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const bool sent = fileClient.send(getRequest("/large.bin")) &&
                    programClient.send(getRequest("/cgi-bin/env.sh"));
  const auto fileAnswer = fileClient.readAnswer();
  const auto programAnswer = programClient.readAnswer();
  setrlimit(RLIMIT_NOFILE, &saved);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent);
  EXPECT_EQ(fileAnswer.statusLine(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(programAnswer.statusLine(), "HTTP/1.1 503 Service Unavailable");
  // Once descriptors are free again, the same requests are served.
  EXPECT_EQ(get("/large.bin").body.size(), 4u << 20);
  EXPECT_EQ(get("/cgi-bin/env.sh").statusLine(), "HTTP/1.1 200 OK");
}

TEST_F(TransceiverClientTest, AProgramPastItsTimeLimitIsEndedAndAnswered504) {
  start(nullptr, {{"_cgi_timelimit", "1"}});
  testing::internal::CaptureStderr();
  const auto answer = get("/cgi-bin/sleep.sh");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_EQ(answer.body, "504 Gateway Timeout\n");
  EXPECT_TRUE(
      kxtest::eventually([&] { return server_->client().programRunner().runningCount() == 0; }));
}

TEST_F(TransceiverClientTest, AProgramPastItsOutputLimitIsEndedAndAnswered500) {
  start(nullptr, {{"_cgi_outputlimit", "100000"}});
  testing::internal::CaptureStderr();
  const auto answer = get("/cgi-bin/flood.sh?50000000");
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 500 Internal Error");
  EXPECT_NE(errors.find("wrote more than its output limit"), std::string::npos) << errors;
  // Within the limit the output is sent whole.
  EXPECT_EQ(get("/cgi-bin/flood.sh?99000").body, std::string(99000, 'z'));
}

TEST_F(TransceiverClientTest, ALargeOutputLeavesFromAFileWithItsBytesUnchanged) {
  start();
  for (const std::size_t size :
       {std::size_t(1) << 20, (std::size_t(1) << 20) + 1, std::size_t(3000000)}) {
    SCOPED_TRACE(size);
    const auto answer = get("/cgi-bin/flood.sh?" + std::to_string(size));
    EXPECT_EQ(answer.field("Content-Length"), std::to_string(size));
    EXPECT_EQ(answer.field("Content-Type"), "application/octet-stream");
    EXPECT_EQ(answer.body, std::string(size, 'z'));
  }
}

TEST_F(TransceiverClientTest, AProgramWritingMuchToASlowReaderKeepsLittleInMemory) {
  if (kxtest::kUnderSanitizer)
    GTEST_SKIP() << "memory and descriptors are the sanitizer's too";
  start();
  const std::uint64_t size = 100000000;
  RawClient reader(port_, 65536);
  const std::uint64_t before = kxtest::residentBytes();
  ASSERT_TRUE(reader.send(getRequest("/cgi-bin/flood.sh?" + std::to_string(size))));
  // The client reads nothing until the program has ended and its answer waits to be sent.
  ASSERT_TRUE(server_->waitForAnswersQueued(1));
  const std::uint64_t after = kxtest::residentBytes();
  EXPECT_LT(after, before + 16 * 1024 * 1024) << before << " " << after;
  const auto answer = reader.readAnswer();
  EXPECT_EQ(answer.field("Content-Length"), std::to_string(size));
  EXPECT_EQ(answer.body.size(), size);
  EXPECT_EQ(answer.body.find_first_not_of('z'), std::string::npos);
}

TEST_F(TransceiverClientTest, ProgramsWhoseClientsHaveGoneAreEndedAndTheirQueuedRunsDropped) {
  start();
  KXProgramRunner &runner = server_->client().programRunner();
  runner.setLimit(4);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int index = 0; index < 10; ++index) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send(getRequest("/cgi-bin/sleep.sh")));
  }
  ASSERT_TRUE(
      kxtest::eventually([&] { return runner.runningCount() == 4 && runner.waitingCount() == 6; }));
  for (auto &client : clients)
    kxtest::closeWithReset(client->descriptor());
  clients.clear();
  // Every slot is free again within the grace, and no queued run starts.
  EXPECT_TRUE(
      kxtest::eventually([&] { return runner.runningCount() == 0 && runner.waitingCount() == 0; }));
  const auto answer = get("/sub/script.php?a=1");
  EXPECT_EQ(answer.body, "php:1:GET");
}

TEST_F(TransceiverClientTest, PostsToACgiProgram) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send("POST /cgi-bin/env.sh HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(client.readAnswer().body, "CONTENT_LENGTH=3\n"
                                      "CONTENT_TYPE=application/x-www-form-urlencoded\n"
                                      "HTTP_CONTENT_LENGTH=3\n"
                                      "REDIRECT_STATUS=CGI\n"
                                      "REQUEST_METHOD=POST\n"
                                      "SCRIPT_FILENAME=" +
                                          base_.path() + "/cgi-bin/env.sh\n");
}

TEST_F(TransceiverClientTest, MovesOutputsAndBodiesLargerThanAPipe) {
  start();
  const auto big = get("/cgi-bin/big.sh");
  EXPECT_EQ(big.field("Content-Length"), "200000");
  EXPECT_EQ(big.body, std::string(200000, 'x'));

  const std::string body(300000, 'b');
  RawClient client(port_);
  ASSERT_TRUE(client.send("POST /cgi-bin/talkative.sh HTTP/1.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto answer = client.readAnswer();
  EXPECT_EQ(answer.body, std::string(100000, 'y') + "\n300000\n");
}

// The bytes held by the process's unlinked temporary files.
std::uint64_t unlinkedFileBytes() {
  std::uint64_t total = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failure;
    const std::string target = std::filesystem::read_symlink(entry.path(), failure).string();
    struct stat status {};
    if (!failure && target.find("(deleted)") != std::string::npos &&
        ::stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
      total += static_cast<std::uint64_t>(status.st_size);
  }
  return total;
}

TEST_F(TransceiverClientTest, UnfinishedLargeBodiesDoNotStayInMemory) {
  if (kxtest::kUnderSanitizer)
    GTEST_SKIP() << "memory and descriptors are the sanitizer's too";
  start();
  const std::size_t connections = 30;
  const std::size_t sent = 8u << 20;
  const std::string part(sent, 'u');
  const std::uint64_t before = kxtest::residentBytes();
  const std::uint64_t filesBefore = unlinkedFileBytes();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t index = 0; index < connections; ++index) {
    // Half go to a program, which takes its body; half to a file, which takes none.
    const std::string target = index % 2 == 0 ? "/cgi-bin/env.sh" : "/hello.txt";
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send("POST " + target +
                                     " HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n" + part));
  }
  // The programs' bodies are in their files once the server has read them.
  ASSERT_TRUE(kxtest::eventually(
      [&] { return unlinkedFileBytes() - filesBefore >= connections / 2 * sent; }));
  const std::uint64_t after = kxtest::residentBytes();
  EXPECT_LT(after, before + 64 * 1024 * 1024) << before << " " << after;
  EXPECT_EQ(KXXHeader::MemoryBodyBytes(), 0u);
}

TEST_F(TransceiverClientTest, ABodyForAFileIsDroppedAndTheNextRequestAnswered) {
  start();
  const std::string body(3u << 20, 'b');
  RawClient client(port_);
  ASSERT_TRUE(
      client.send("POST /hello.txt HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body + getRequest("/sub/page.html")));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("<p>page</p>"));
}

TEST_F(TransceiverClientTest, AProgramReadsALargeBodyFromItsFile) {
  start();
  const std::string body(5000000, 'p');
  RawClient client(port_);
  ASSERT_TRUE(client.send("POST /cgi-bin/talkative.sh HTTP/1.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(client.readAnswer().body, std::string(100000, 'y') + "\n5000000\n");
}

// True when the peer closes the connection within the time.
bool closesWithin(RawClient &client, std::chrono::milliseconds time) {
  pollfd waitSet{client.descriptor(), POLLIN, 0};
  if (::poll(&waitSet, 1, static_cast<int>(time.count())) <= 0)
    return false;
  char byte = 0;
  return ::recv(client.descriptor(), &byte, 1, MSG_PEEK) <= 0;
}

TEST_F(TransceiverClientTest, AHeadTrickledPastItsTimeLimitEndsTheConnection) {
  start(nullptr, {{"_head_timelimit", "1"}});
  RawClient trickling(port_);
  const std::string request = getRequest("/hello.txt", std::string(200, 'X') + ": 1\r\n");
  bool closed = false;
  // One byte every 100 ms: each keeps the connection from being idle.
  for (std::size_t sent = 0; sent < request.size() && !closed; ++sent) {
    if (!trickling.send(request.substr(sent, 1)))
      break;
    closed = closesWithin(trickling, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed || trickling.waitClosed());
  EXPECT_EQ(trickling.pending(), "");

  // A head that stops coming ends at the same limit, long before the idle time-out.
  RawClient stalled(port_);
  ASSERT_TRUE(stalled.send("GET /hel"));
  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_EQ(stalled.pending(), "");

  // Between requests a kept-alive connection may wait longer than that.
  RawClient kept(port_);
  ASSERT_TRUE(kept.send(getRequest("/hello.txt")));
  EXPECT_EQ(kept.readAnswer().whole(), okAnswer("hello\n"));
  EXPECT_FALSE(closesWithin(kept, std::chrono::milliseconds(1500)));
  ASSERT_TRUE(kept.send(getRequest("/hello.txt")));
  EXPECT_EQ(kept.readAnswer().whole(), okAnswer("hello\n"));
}

TEST_F(TransceiverClientTest, AnExpectedContinueComesBeforeTheBody) {
  start();
  const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
  RawClient client(port_);
  ASSERT_TRUE(client.send("POST /cgi-bin/talkative.sh HTTP/1.1\r\nExpect: 100-Continue\r\n"
                          "Content-Length: 5\r\n\r\n"));
  ASSERT_TRUE(client.fill(continueLine.size()));
  EXPECT_EQ(client.pending(), continueLine);
  const auto interim = client.readAnswer();
  EXPECT_EQ(interim.statusLine(), "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.send("hello"));
  EXPECT_EQ(client.readAnswer().body, std::string(100000, 'y') + "\n5\n");

  struct Case {
    std::string name;
    std::string request;
    std::string bodyAfter; // sent once no interim answer came
    std::string statusLine;
  };
  const Case cases[] = {
      {"the body came with the head",
       "POST /cgi-bin/talkative.sh HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
       "\r\nhi",
       "", "HTTP/1.1 200 OK"},
      {"an HTTP/1.0 request",
       "POST /cgi-bin/talkative.sh HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
       "\r\n",
       "hi", "HTTP/1.1 200 OK"},
      {"a head that decides the answer",
       "POST /cgi-bin/talkative.sh HTTP/1.1\r\nExpect: 100-continue\r\n"
       "Content-Length: 99999999999\r\n\r\n",
       "", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RawClient other(port_);
    ASSERT_TRUE(other.send(testCase.request));
    if (!testCase.bodyAfter.empty()) {
      EXPECT_FALSE(closesWithin(other, std::chrono::milliseconds(300)));
      EXPECT_EQ(other.pending(), "");
      ASSERT_TRUE(other.send(testCase.bodyAfter));
    }
    EXPECT_EQ(other.readAnswer().statusLine(), testCase.statusLine);
  }
}

// The byte count of an access-log line.
std::uint64_t loggedBytes(const std::string &line) {
  const std::size_t status = line.find("\" --> ");
  const std::size_t count = line.find(' ', status + 6);
  return std::stoull(line.substr(count + 1, line.find(' ', count + 1) - count - 1));
}

TEST_F(TransceiverClientTest, TheLogLineOfATransferCutShortCountsTheBytesThatWentOut) {
  const std::uint64_t size = 32u << 20;
  base_.write("large.bin", std::string(size, 'c'));
  struct Case {
    std::string target;
    bool serverStops; // else the client leaves
  };
  const Case cases[] = {
      {"/large.bin", false}, {"/cgi-bin/flood.sh?33554432", false}, {"/large.bin", true}};
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.target + (testCase.serverStops ? ", server stops" : ", client leaves"));
    start();
    auto client = std::make_unique<RawClient>(port_, 16384);
    ASSERT_TRUE(client->send(getRequest(testCase.target)));
    ASSERT_TRUE(client->fill(1u << 20));
    const std::uint64_t received = client->pending().size();
    if (testCase.serverStops) {
      server_->stop();
    } else {
      kxtest::closeWithReset(client->descriptor());
      client.reset();
    }
    ASSERT_TRUE(server_->events().waitForCount(kServerEventLogging, 1));
    const std::string line = server_->events().logLines().back();
    EXPECT_GE(loggedBytes(line), received) << line;
    EXPECT_LT(loggedBytes(line), size) << line;
  }
  // A transfer that ends counts every byte.
  start();
  RawClient whole(port_);
  ASSERT_TRUE(whole.send(getRequest("/large.bin")));
  const auto answer = whole.readAnswer();
  ASSERT_TRUE(server_->events().waitForCount(kServerEventLogging, 1));
  EXPECT_EQ(loggedBytes(server_->events().logLines().back()), answer.whole().size());
}

TEST_F(TransceiverClientTest, RunsPhpScriptsThroughTheInterpreter) {
  start();
  const auto answer = get("/sub/script.php?a=42");
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, "php:42:GET");
  EXPECT_NE(answer.field("Content-type").find("text/html"), std::string::npos) << answer.head;

  RawClient client(port_);
  ASSERT_TRUE(client.send("POST /post.php HTTP/1.1\r\nContent-Type: text/plain\r\n"
                          "Content-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(client.readAnswer().body, "got hello");
}

// Runs of held.sh counted in a directory of their own; they end once release() is called.
class HeldRuns {
public:
  std::string target() const { return "/cgi-bin/held.sh?" + directory_.path(); }
  int value(const char *name) const {
    std::ifstream in(directory_.file(name));
    int count = 0;
    in >> count;
    return count;
  }
  bool waitRunning(int count) const {
    return kxtest::eventually([&] { return value("now") == count; });
  }
  void release() const { directory_.write("release", ""); }

private:
  kxtest::TempDirectory directory_;
};

TEST_F(TransceiverClientTest, EverythingReceivedBeforeAHalfCloseIsAnsweredInFull) {
  start();
  base_.write("large.bin", std::string(20u << 20, 'L'));
  HeldRuns runs;
  std::string pipelined;
  for (int index = 0; index < 20; ++index)
    pipelined += getRequest(index % 2 == 0 ? "/hello.txt" : "/sub/page.html");
  struct Case {
    std::string name;
    std::string requests;
    std::size_t answers;
  };
  const Case cases[] = {
      {"one program", getRequest("/cgi-bin/env.sh?x"), 1},
      {"twenty pipelined files", pipelined, 20},
      {"a large file", getRequest("/large.bin"), 1},
      {"a program that answers after the end of input", getRequest(runs.target()), 1},
      {"a cut-off request", getRequest("/hello.txt") + "GET /hello", 1},
      {"nothing", "", 0},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(testCase.requests));
    ASSERT_EQ(::shutdown(client.descriptor(), SHUT_WR), 0);
    if (testCase.requests.find("held.sh") != std::string::npos) {
      ASSERT_TRUE(runs.waitRunning(1));
      runs.release();
    }
    for (std::size_t index = 0; index < testCase.answers; ++index) {
      SCOPED_TRACE(index);
      const auto answer = client.readAnswer();
      ASSERT_TRUE(answer.complete);
      EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
    }
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.pending(), "");
  }
}

TEST_F(TransceiverClientTest, AnswersAFileWhileAProgramStillRuns) {
  start();
  HeldRuns runs;
  RawClient held(port_);
  ASSERT_TRUE(held.send(getRequest(runs.target())));
  ASSERT_TRUE(runs.waitRunning(1));
  EXPECT_EQ(get("/hello.txt").whole(), okAnswer("hello\n"));
  EXPECT_EQ(get("/nothing").head, kHead404);
  runs.release();
  EXPECT_EQ(held.readAnswer().body, "done");
}

TEST_F(TransceiverClientTest, RunsProgramsSideBySideUpToTheLimit) {
  start();
  const std::size_t limit = 4;
  server_->client().programRunner().setLimit(limit);
  HeldRuns runs;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int index = 0; index < 16; ++index) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send(getRequest(runs.target())));
  }
  ASSERT_TRUE(runs.waitRunning(static_cast<int>(limit)));
  runs.release();
  for (auto &client : clients)
    EXPECT_EQ(client->readAnswer().body, "done");
  EXPECT_EQ(runs.value("max"), static_cast<int>(limit));
  EXPECT_EQ(runs.value("now"), 0);
}

TEST_F(TransceiverClientTest, AnswersPipelinedProgramsAndFilesInTheirOrder) {
  start();
  HeldRuns runs;
  RawClient client(port_);
  ASSERT_TRUE(client.send(
      getRequest(runs.target()) + getRequest("/hello.txt") + getRequest("/cgi-bin/env.sh?second") +
      getRequest("/sub/page.html") + getRequest("/nothing") +
      getRequest("/cgi-bin/env.sh?last", "Connection: close\r\n") + getRequest("/hello.txt")));
  ASSERT_TRUE(runs.waitRunning(1));
  runs.release();
  EXPECT_EQ(client.readAnswer().body, "done");
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
  EXPECT_NE(client.readAnswer().body.find("QUERY_STRING=second\n"), std::string::npos);
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("<p>page</p>"));
  EXPECT_EQ(client.readAnswer().head, kHead404);
  const auto last = client.readAnswer();
  EXPECT_NE(last.body.find("QUERY_STRING=last\n"), std::string::npos);
  EXPECT_EQ(last.field("Connection"), "close");
  // The connection ends after the answer that asked for it; the request behind it is dropped.
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.pending(), "");
}

TEST_F(TransceiverClientTest, LogsEveryAnswerOfTheStaticStep) {
  start();
  get("/hello.txt");
  get("/cgi-bin/big.sh");
  get("/nothing");
  ASSERT_TRUE(server_->events().waitForCount(kServerEventLogging, 3));
  const auto lines = server_->events().logLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> expected = {"\"GET /hello.txt\" --> 200 ",
                                             "\"GET /cgi-bin/big.sh\" --> 200 ",
                                             "\"GET /nothing\" --> 404 "};
  for (std::size_t index = 0; index < lines.size(); ++index) {
    SCOPED_TRACE(lines[index]);
    EXPECT_EQ(lines[index].rfind("127.0.0.1 - http - [", 0), 0u);
    EXPECT_NE(lines[index].find(expected[index]), std::string::npos);
  }
}

TEST(TransceiverClientEnvironmentTest, TakesOnlyPlainFieldNamesAndKnownMethods) {
  KXXHeader request(kMethodPost, false, kProtocolHTTP);
  request.body().Append("GET /x?q=1 HTTP/1.1\r\nProxy: p\r\nA-b: 1\r\nc9: 2\r\n\r\n");
  ASSERT_EQ(request.feedInput(nullptr), kFeedComplete);
  std::map<std::string, std::string> environment;
  ASSERT_TRUE(KXTransceiverClient::BuildCGIEnvironment("", environment, request));
  EXPECT_EQ(environment, (std::map<std::string, std::string>{{"HTTP_A_B", "1"},
                                                             {"HTTP_C9", "2"},
                                                             {"QUERY_STRING", "q=1"},
                                                             {"REQUEST_METHOD", "GET"}}));

  KXXHeader other(kMethodPost, false, kProtocolHTTP);
  other.body().Append("ANSWER / HTTP/1.1\r\n\r\n");
  other.feedInput(nullptr);
  std::map<std::string, std::string> untouched;
  EXPECT_FALSE(KXTransceiverClient::BuildCGIEnvironment("", untouched, other));
  EXPECT_TRUE(untouched.empty());
}

TEST(TransceiverClientDispatchTest, DropsMessagesOfUnknownServicesAndRefusesOtherProtocols) {
  KXTransceiverClient client([](KXServerCallback_t &) { return true; }, {});
  KXXHeader request(kMethodPost, false, kProtocolVORKAS);
  request.setKind(kKindRequest);
  EXPECT_TRUE(client.dispatchIncoming("unknown", request));
  EXPECT_EQ(client.openServer(std::make_shared<KXXServerHeader>(kProtocolHTTP)), "");
  EXPECT_EQ(
      client.sendRequest(std::make_shared<KXXHeader>(kMethodGet, false, kProtocolHTTP), false), "");
}

} // namespace
