// Tests of the HTTP server over real loopback sockets: answers, connections, pipelining, the
// access-log line and the CPU cost of idle and stalled connections.
#include "http/kxhttpserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/kxtransceiver_testing.h"

namespace {

using kxtest::getRequest;
using kxtest::okAnswer;
using kxtest::RawClient;

const std::string kPage404 =
    "<!DOCTYPE html>\n<html>\n<head>\n<title>Error 404 - not found</title>\n</head>\n"
    "<body><h1>Error 404 - not found</h1>The requested page was not found or the project was "
    "timed out.<br />\n<a href=\"/\">Startseite</a>\n</body>\n</html>";

const std::string kHead404 =
    "HTTP/1.1 404 Not Found\r\nServer: drenwal/1.28.1(96)\r\nContent-Length: 222\r\n\r\n";

// A server on 127.0.0.1 serving a temporary directory.
class HTTPServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    base_.write("hello.txt", "hello\n");
    base_.write("sub/page.html", "<p>page</p>");
    server_ = std::make_unique<kxtest::LoopbackServer>(
        std::map<std::string, std::string>{{"_baseDirectoryHTTP", base_.path()}}, application_);
    port_ = server_->waitListening();
    ASSERT_NE(port_, 0u);
  }
  void TearDown() override { server_.reset(); }

  // Waits for the n-th access-log line.
  std::string logLine(std::size_t index) {
    EXPECT_TRUE(server_->events().waitForCount(kServerEventLogging, index + 1));
    const auto lines = server_->events().logLines();
    return index < lines.size() ? lines[index] : std::string();
  }

  KXTransceiverApplication *application_ = nullptr;
  kxtest::TempDirectory base_;
  std::unique_ptr<kxtest::LoopbackServer> server_;
  unsigned port_ = 0;
};

TEST_F(HTTPServerTest, AnswersAFileWithExactBytesAndOneLogLine) {
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/hello.txt", "Referer: http://x/\r\nUser-Agent: t/1\r\n")));
  const auto answer = client.readAnswer();
  EXPECT_EQ(answer.whole(), okAnswer("hello\n"));
  const std::string expectedTail = "\"GET /hello.txt\" --> 200 " +
                                   std::to_string(answer.whole().size()) + " \"http://x/\" \"t/1\"";
  const std::string line = logLine(0);
  EXPECT_TRUE(std::regex_match(
      line, std::regex("127\\.0\\.0\\.1 - http - \\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d "
                       "\\d\\d:\\d\\d:\\d\\d \\d{4}\\] .*")))
      << line;
  EXPECT_EQ(line.substr(line.size() - expectedTail.size()), expectedTail) << line;
  EXPECT_EQ(server_->events().logLines().size(), 1u);
}

TEST_F(HTTPServerTest, ALaterRequestIsLoggedWithTheTimeItCame) {
  // The seconds of a log line's "[...]" time.
  const auto loggedSeconds = [](const std::string &line) {
    const std::size_t open = line.find('[');
    std::tm fields{};
    fields.tm_isdst = -1;
    EXPECT_NE(strptime(line.c_str() + open + 1, "%a %b %d %H:%M:%S %Y", &fields), nullptr) << line;
    return std::mktime(&fields);
  };
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/hello.txt")));
  client.readAnswer();
  logLine(0);
  // The connection waits more than a second for its second request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::time_t sent = std::time(nullptr);
  ASSERT_TRUE(client.send(getRequest("/hello.txt")));
  client.readAnswer();
  EXPECT_GE(loggedSeconds(logLine(1)), sent);
}

TEST_F(HTTPServerTest, ALogCallbackThatChangesItsEventLeavesTheNextOneWhole) {
  // The callback takes the line out of the event and adds a value of its own.
  server_->events().setAfterEach([](KXServerCallback_t &event) {
    if (event.event != kServerEventLogging)
      return;
    const std::string taken = std::move(event.values["logging"]);
    event.values["extra"] = taken.substr(0, 1);
  });
  RawClient client(port_);
  for (int index = 0; index < 2; ++index) {
    ASSERT_TRUE(client.send(getRequest("/hello.txt")));
    client.readAnswer();
  }
  ASSERT_TRUE(server_->events().waitForCount(kServerEventLogging, 2));
  for (const auto &event : server_->events().events()) {
    if (event.event != kServerEventLogging)
      continue;
    EXPECT_EQ(event.values.size(), 1u);
    EXPECT_NE(event.values.at("logging").find("\"GET /hello.txt\" --> 200 "), std::string::npos)
        << event.values.at("logging");
  }
}

TEST_F(HTTPServerTest, AnswersAMissingPathWithThe404Page) {
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/nothing-here")));
  const auto answer = client.readAnswer();
  EXPECT_EQ(answer.head, kHead404);
  EXPECT_EQ(answer.body, kPage404);
  const std::string line = logLine(0);
  EXPECT_NE(line.find("\"GET /nothing-here\" --> 404 " +
                      std::to_string(kHead404.size() + kPage404.size()) + " \"-\" \"-\""),
            std::string::npos)
      << line;
}

TEST_F(HTTPServerTest, KeepsAConnectionForFurtherRequests) {
  RawClient client(port_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.send(getRequest("/hello.txt")));
    EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
  }
  EXPECT_EQ(kxtest::EventRecorder::countOf(server_->events().events(), kServerEventAccepted), 1u);
  EXPECT_EQ(server_->transceiver().connectionCount(), 1u);
}

TEST_F(HTTPServerTest, ClosesAfterTheAnswerWhenTheRequestAsksForIt) {
  const std::string closingAnswer =
      "HTTP/1.1 200 OK\r\nServer: drenwal/1.28.1(96)\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\n<p>page</p>";
  const struct {
    const char *name;
    std::string request;
    bool closes;
  } cases[] = {
      {"HTTP/1.1 with Connection: close", getRequest("/sub/page.html", "Connection: close\r\n"),
       true},
      {"HTTP/1.0 without a Connection field", "GET /sub/page.html HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 with Connection: close",
       "GET /sub/page.html HTTP/1.0\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0 with Connection: Keep-Alive",
       "GET /sub/page.html HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.1 without a Connection field", getRequest("/sub/page.html"), false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RawClient client(port_);
    // A request behind a closing one is never answered.
    ASSERT_TRUE(client.send(testCase.request + getRequest("/hello.txt")));
    if (testCase.closes) {
      EXPECT_EQ(client.readAnswer().whole(), closingAnswer);
      EXPECT_TRUE(client.waitClosed());
      EXPECT_EQ(client.pending(), "");
    } else {
      EXPECT_EQ(client.readAnswer().whole(), okAnswer("<p>page</p>"));
      EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
    }
  }
}

TEST_F(HTTPServerTest, AssemblesARequestThatArrivesInPieces) {
  const std::string request = getRequest("/hello.txt", "User-Agent: pieces\r\n");
  for (std::size_t pieceSize : {std::size_t(1), std::size_t(7), request.size() - 1}) {
    SCOPED_TRACE(pieceSize);
    RawClient client(port_);
    for (std::size_t at = 0; at < request.size(); at += pieceSize)
      ASSERT_TRUE(client.send(request.substr(at, pieceSize)));
    EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
  }
}

TEST_F(HTTPServerTest, AnswersPipelinedRequestsInOrder) {
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/hello.txt") + getRequest("/sub/page.html") +
                          getRequest("/missing")));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("<p>page</p>"));
  EXPECT_EQ(client.readAnswer().head, kHead404);
}

TEST_F(HTTPServerTest, TakesBytesAfterABodyAsTheNextRequest) {
  const std::string post = "POST /hello.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  {
    RawClient client(port_);
    ASSERT_TRUE(client.send(post + getRequest("/sub/page.html")));
    EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
    EXPECT_EQ(client.readAnswer().whole(), okAnswer("<p>page</p>"));
  }
  // Bytes after the body that are no request: 400, and the connection ends.
  RawClient client(port_);
  ASSERT_TRUE(client.send(post + "garbage\r\n\r\n"));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
  EXPECT_EQ(client.readAnswer().statusLine(), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(client.waitClosed());
}

TEST_F(HTTPServerTest, AnswersAMalformedRequestWith400AndGoesOn) {
  for (const std::string bad : {"NOT A REQUEST LINE AT ALL\r\n\r\n", "GET /a\x01 HTTP/1.1\r\n\r\n",
                                "HTTP/1.1 200 OK\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    RawClient client(port_);
    ASSERT_TRUE(client.send(bad));
    EXPECT_EQ(client.readAnswer().statusLine(), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(client.waitClosed());
  }
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/hello.txt")));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
}

TEST_F(HTTPServerTest, SendsAMebibyteFileIntact) {
  std::string content(1 << 20, '\0');
  for (std::size_t at = 0; at < content.size(); ++at)
    content[at] = static_cast<char>((at * 7919u) >> 3);
  base_.write("big.bin", content);
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/big.bin")));
  const auto answer = client.readAnswer();
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(answer.field("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(answer.body == content);
}

TEST_F(HTTPServerTest, EscapesRequestValuesInTheLogLine) {
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/a\"b\\c", "Referer: x\" --> 200\r\nUser-Agent: \\\"\r\n")));
  EXPECT_EQ(client.readAnswer().head, kHead404);
  const std::string line = logLine(0);
  const std::string tail = "\"GET /a\\x22b\\x5cc\" --> 404 " +
                           std::to_string(kHead404.size() + kPage404.size()) +
                           " \"x\\x22-->200\" \"\\x5c\\x22\"";
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

TEST_F(HTTPServerTest, ForgetsThePartialRequestOfAClosedConnection) {
  auto server = std::dynamic_pointer_cast<KXTransceiverServerL1HTTP>(server_->header()->server());
  ASSERT_TRUE(server);
  const std::uint64_t channelsBefore = KXCombinedTask::instance().channelCount();
  {
    RawClient client(port_);
    ASSERT_TRUE(client.send("GET /hello.txt HTTP/1.1\r\nHost: x"));
    ASSERT_TRUE(kxtest::eventually([&] { return server->partialRequestCount() == 1; }));
  }
  EXPECT_TRUE(kxtest::eventually([&] {
    return server->partialRequestCount() == 0 && server_->transceiver().connectionCount() == 0 &&
           KXCombinedTask::instance().channelCount() == channelsBefore;
  }));
}

// The server ends these connections itself, during its own work on them: their reply channels
// and the rest of their state go with them.
TEST_F(HTTPServerTest, ForgetsAConnectionItEndsAfterTheAnswer) {
  auto server = std::dynamic_pointer_cast<KXTransceiverServerL1HTTP>(server_->header()->server());
  ASSERT_TRUE(server);
  const std::uint64_t channelsBefore = KXCombinedTask::instance().channelCount();
  const std::string endings[] = {
      "GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /hello.txt HTTP/1.0\r\n\r\n",
      "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\nBREW /pot HTTP/1.1\r\n\r\n",
  };
  for (const std::string &requests : endings) {
    RawClient client(port_);
    ASSERT_TRUE(client.send(requests));
    EXPECT_FALSE(client.readAnswer().head.empty()) << requests;
    EXPECT_TRUE(client.waitClosed()) << requests;
  }
  EXPECT_TRUE(kxtest::eventually([&] {
    return server->partialRequestCount() == 0 && server_->transceiver().connectionCount() == 0 &&
           KXCombinedTask::instance().channelCount() == channelsBefore;
  }));
}

TEST_F(HTTPServerTest, ServerDestructionReportsGone) {
  const std::string serverId = server_->header()->server()->jobId();
  auto &events = server_->events();
  server_->stop();
  bool gone = false;
  for (const auto &event : events.events())
    if (event.event == kServerEventGone && event.values.at("ID") == serverId)
      gone = event.values.at("roll") == "server";
  EXPECT_TRUE(gone);
}

// The resident and the peak resident memory of this process, in bytes.
std::uint64_t residentBytes(const char *key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0)
      return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}

TEST_F(HTTPServerTest, AFloodOfPipelinedRequestsThatIsNeverReadStaysBoundedAndFair) {
  base_.write("k4.txt", std::string(4096, 'k'));
  const std::uint64_t before = std::max(residentBytes("VmRSS:"), residentBytes("VmHWM:"));
  std::string flood;
  for (int index = 0; index < 50000; ++index)
    flood += getRequest("/k4.txt");
  RawClient flooding(port_, 4096);
  // A send that finds no room for a second ends the flood: the server has stopped reading.
  const timeval patience{1, 0};
  setsockopt(flooding.descriptor(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::thread sender([&] { flooding.send(flood); });
  // The server reads and answers the flood...
  ASSERT_TRUE(server_->waitForAnswersQueued(100));
  // ...and meanwhile serves another client.
  RawClient other(port_);
  ASSERT_TRUE(other.send(getRequest("/hello.txt")));
  EXPECT_EQ(other.readAnswer().whole(), okAnswer("hello\n"));
  sender.join();
  ASSERT_TRUE(other.send(getRequest("/sub/page.html")));
  EXPECT_EQ(other.readAnswer().whole(), okAnswer("<p>page</p>"));
  // Answers worth more than the bound of unsent output have been made by now.
  ASSERT_TRUE(server_->waitForAnswersQueued(1100));
  const std::uint64_t grown = residentBytes("VmHWM:") - before;
  EXPECT_LT(grown, 64u << 20) << "bytes of memory taken by a flood that is never read";
  auto &http = dynamic_cast<KXTransceiverServerL1HTTP &>(*server_->header()->server());
  EXPECT_LT(http.answersQueued(), 50000u);
}

TEST_F(HTTPServerTest, IdleKeptAliveConnectionsCostAlmostNoCpu) {
  // Both ends of every connection live in this process.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int index = 0; index < 2000; ++index) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send(getRequest("/hello.txt")));
    ASSERT_EQ(clients.back()->readAnswer().whole(), okAnswer("hello\n"));
  }
  const double before = kxtest::processCpuSeconds();
  // The idle second itself is what is measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = kxtest::processCpuSeconds() - before;
  EXPECT_LT(used, 0.1) << "CPU seconds used by 2000 idle connections in one second";
}

TEST_F(HTTPServerTest, AClientThatStopsReadingCostsNoCpu) {
  base_.write("large.bin", std::string(32u << 20, 'z'));
  RawClient client(port_, 4096);
  ASSERT_TRUE(client.send(getRequest("/large.bin")));
  ASSERT_TRUE(client.fill(1000));
  // The whole file is queued once its answer is; the socket then fills and stays full.
  ASSERT_TRUE(server_->waitForAnswersQueued(1));
  const double before = kxtest::processCpuSeconds();
  // The stalled second itself is what is measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = kxtest::processCpuSeconds() - before;
  EXPECT_LT(used, 0.1) << "CPU seconds used while a download stalls for one second";
  EXPECT_EQ(server_->transceiver().connectionCount(), 1u);
}

// Takes every free descriptor of the process below a lowered limit, and gives them back.
class DescriptorExhaustion {
public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &original_);
    int highest = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = original_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int spare = ::dup(0); spare >= 0; spare = ::dup(0))
      spares_.push_back(spare);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorExhaustion() { release(); }
  bool exhausted() const { return exhausted_; }
  void release() {
    for (const int spare : spares_)
      ::close(spare);
    spares_.clear();
    setrlimit(RLIMIT_NOFILE, &original_);
  }

private:
  rlimit original_{};
  std::vector<int> spares_;
  bool exhausted_ = false;
};

TEST_F(HTTPServerTest, AcceptWaitsWithoutCpuWhileDescriptorsRunOutAndServesWhenTheyComeBack) {
  testing::internal::CaptureStderr();
  // The client's socket exists before the descriptors run out; only its connect comes after.
  const int clientSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(clientSocket, 0);
  DescriptorExhaustion exhaustion;
  ASSERT_TRUE(exhaustion.exhausted());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(clientSocket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const std::string request = getRequest("/hello.txt");
  ASSERT_EQ(::send(clientSocket, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const double before = kxtest::processCpuSeconds();
  // The second without descriptors itself is what is measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = kxtest::processCpuSeconds() - before;
  exhaustion.release();
  EXPECT_LT(used, 0.1) << "CPU seconds used while accept fails for want of descriptors";

  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kxtest::kWaitLimit;
  while (answer.size() < okAnswer("hello\n").size() &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd waitSet{clientSocket, POLLIN, 0};
    if (::poll(&waitSet, 1, 1000) <= 0)
      continue;
    char chunk[4096];
    const ssize_t bytesRead = ::recv(clientSocket, chunk, sizeof chunk, 0);
    if (bytesRead <= 0)
      break;
    answer.append(chunk, static_cast<std::size_t>(bytesRead));
  }
  ::close(clientSocket);
  EXPECT_EQ(answer, okAnswer("hello\n"));
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string notice = "accept failed (Too many open files), accepting again when "
                             "descriptors are free\n";
  EXPECT_NE(errors.find(notice), std::string::npos) << errors;
  EXPECT_EQ(errors.find(notice), errors.rfind(notice)) << "said once: " << errors;
}

// An application whose resource lookup fails for one name.
class ThrowingApplication : public KXTransceiverApplication {
public:
  bool HasResource(const std::string &name, KXXHeader &) override {
    if (name == "boom")
      throw std::runtime_error("resource store failed");
    return false;
  }
};

class HTTPServerFailureTest : public HTTPServerTest {
protected:
  void SetUp() override {
    application_ = &application;
    HTTPServerTest::SetUp();
  }
  ThrowingApplication application;
};

TEST_F(HTTPServerFailureTest, AnswersAFailingRequestWith500AndGoesOn) {
  RawClient client(port_);
  ASSERT_TRUE(client.send(getRequest("/boom")));
  EXPECT_EQ(client.readAnswer().whole(),
            "HTTP/1.1 500 Internal Error\r\nServer: drenwal/1.28.1(96)\r\nContent-Length: "
            "0\r\n\r\n");
  ASSERT_TRUE(client.send(getRequest("/hello.txt")));
  EXPECT_EQ(client.readAnswer().whole(), okAnswer("hello\n"));
}

// Kibibytes of a "Vm..." line of /proc/self/status (VmRSS now, VmHWM the peak so far).
std::uint64_t memoryKiB(const std::string &key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stoull(line.substr(key.size() + 1));
  return 0;
}

std::string postRequest(const std::string &contentType, const std::string &body) {
  return "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Form bodies that would cost the processing job memory or time out of all proportion are
// refused, and the server goes on serving.
using HTTPServerFormTest = HTTPServerFailureTest;

TEST_F(HTTPServerFormTest, AFormBombIsRefusedWithinBoundedMemoryAndOthersAreServed) {
  std::string bomb;
  bomb.reserve(8 << 20);
  while (bomb.size() < (8u << 20))
    bomb += "=&";
  const std::uint64_t residentBefore = memoryKiB("VmRSS");
  {
    RawClient client(port_);
    ASSERT_TRUE(client.send(postRequest("application/x-www-form-urlencoded", bomb)));
    EXPECT_EQ(client.readAnswer().statusLine(), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(client.waitClosed());
  }
  EXPECT_LT(memoryKiB("VmHWM"), residentBefore + 256 * 1024);
  RawClient other(port_);
  ASSERT_TRUE(other.send(getRequest("/hello.txt")));
  EXPECT_EQ(other.readAnswer().whole(), okAnswer("hello\n"));
}

TEST_F(HTTPServerFormTest, AMultipartBodyWithAnOverlongBoundaryIsRefused) {
  const std::string boundary(60000, '-');
  std::string body(16u << 20, '-');
  RawClient client(port_);
  ASSERT_TRUE(client.send(postRequest("multipart/form-data; boundary=" + boundary, body)));
  EXPECT_EQ(client.readAnswer().statusLine(), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(client.waitClosed());
  RawClient other(port_);
  ASSERT_TRUE(other.send(getRequest("/hello.txt")));
  EXPECT_EQ(other.readAnswer().whole(), okAnswer("hello\n"));
}

} // namespace
