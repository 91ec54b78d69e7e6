// Test helpers for the web server: temporary directories, event recording, a loopback server
// and a raw-socket client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/kxgavetascheduler2.h"
#include "http/kxhttpserver.h"
#include "http/kxtransceiverclient.h"
#include "http/kxxheader.h"
#include "net/kxtransceiver.h"

namespace kxtest {

// Every wait in these tests ends at this deadline at the latest; reaching it fails the test.
constexpr auto kWaitLimit = std::chrono::seconds(20);

inline std::string fixturePath(const std::string &name) {
  return std::string(VORKATWO_TEST_DATA_DIR) + "/transceiver/" + name;
}

// Re-checks a condition every 10 ms until it holds; false at the deadline.
inline bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A fresh directory, removed with everything in it at the end.
class TempDirectory {
public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorkatwo-tx-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory &operator=(const TempDirectory &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  void write(const std::string &name, const std::string &content) const {
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
    std::ofstream out(file(name), std::ios::binary);
    out << content;
  }
  void remove(const std::string &name) const {
    std::error_code ignored;
    std::filesystem::remove_all(file(name), ignored);
  }

private:
  std::string path_;
};

// The status of a file that must exist.
inline struct stat statusOf(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

// A list that other threads append to and a test waits on: each addition wakes the waiters.
template <typename Item> class RecordedList {
public:
  void add(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  // Waits until the predicate holds over the items; false at the deadline.
  template <typename Predicate> bool waitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return predicate(items_); });
  }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
};

// Records every server event; waits on a condition with a deadline.
class EventRecorder {
public:
  KXServerCallback callback() {
    return [this](KXServerCallback_t &event) {
      events_.add(event);
      std::function<void(KXServerCallback_t &)> change;
      {
        std::lock_guard<std::mutex> lock(changeMutex_);
        change = afterEach_;
      }
      if (change)
        change(event);
      return true;
    };
  }
  // Called with each event once it is recorded, on the reporting thread: a test changes the
  // event there as an application's callback may.
  void setAfterEach(std::function<void(KXServerCallback_t &)> change) {
    std::lock_guard<std::mutex> lock(changeMutex_);
    afterEach_ = std::move(change);
  }
  // Waits until the predicate holds over the events; false at the deadline.
  bool waitFor(const std::function<bool(const std::vector<KXServerCallback_t> &)> &predicate) {
    return events_.waitFor(predicate);
  }
  // Waits until `count` events of the code have come; false at the deadline.
  bool waitForCount(int code, std::size_t count) {
    return waitFor([&](const std::vector<KXServerCallback_t> &events) {
      return countOf(events, code) >= count;
    });
  }
  std::vector<KXServerCallback_t> events() { return events_.items(); }
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const auto &event : events())
      if (event.event == kServerEventLogging)
        lines.push_back(event.values.at("logging"));
    return lines;
  }
  static std::size_t countOf(const std::vector<KXServerCallback_t> &events, int code) {
    std::size_t count = 0;
    for (const auto &event : events)
      count += event.event == code ? 1 : 0;
    return count;
  }

private:
  RecordedList<KXServerCallback_t> events_;
  std::mutex changeMutex_;
  std::function<void(KXServerCallback_t &)> afterEach_;
};

// A scheduler, an engine, one request handler and one HTTP server on 127.0.0.1 with a port the
// system chose. Destroying it stops and joins everything.
class LoopbackServer {
public:
  // Makes the request handler; the default makes a KXTransceiverClient.
  using ClientMaker = std::function<std::shared_ptr<KXTransceiverClient>(
      KXServerCallback, std::map<std::string, std::string>, KXTransceiverApplication *)>;

  // `loopCount`: the engine's socket loops (0: one per processor).
  explicit LoopbackServer(std::map<std::string, std::string> settings,
                          KXTransceiverApplication *application = nullptr,
                          std::map<std::string, std::string> endpoint = {},
                          int protocol = kProtocolHTTP, const ClientMaker &makeClient = {},
                          std::size_t loopCount = 0) {
    scheduler_ = std::make_unique<KXGavetaScheduler2>();
    transceiver_ = std::make_unique<KXTransceiver>(*scheduler_, loopCount);
    if (makeClient)
      client_ = makeClient(events_.callback(), std::move(settings), application);
    else
      client_ = std::make_shared<KXTransceiverClient>(events_.callback(), std::move(settings),
                                                      application);
    transceiver_->registerClient(client_);
    header_ = std::make_shared<KXXServerHeader>(protocol);
    header_->setSetting("tcp_port", "0");
    header_->setSetting("tcp_address", "127.0.0.1");
    for (const auto &setting : endpoint)
      header_->setSetting(setting.first, setting.second);
    client_->openServer(header_);
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  // The port of event 4; 0 when the server did not listen in time.
  unsigned waitListening() {
    if (!events_.waitForCount(kServerEventListening, 1))
      return 0;
    for (const auto &event : events_.events())
      if (event.event == kServerEventListening)
        return static_cast<unsigned>(std::stoul(event.values.at("port")));
    return 0;
  }
  // Destroys the engine (which stops every server and thread), then the scheduler.
  void stop() {
    header_.reset();
    client_.reset();
    transceiver_.reset();
    scheduler_.reset();
  }

  // Waits until the server has queued `count` answers (their log lines come once they have
  // left); false at the deadline.
  bool waitForAnswersQueued(std::uint64_t count) {
    auto *server = dynamic_cast<KXTransceiverServerL1HTTP *>(header_->server().get());
    return server != nullptr && eventually([&] { return server->answersQueued() >= count; });
  }

  EventRecorder &events() { return events_; }
  KXTransceiver &transceiver() { return *transceiver_; }
  KXTransceiverClient &client() { return *client_; }
  std::shared_ptr<KXTransceiverClient> clientPointer() { return client_; }
  std::shared_ptr<KXXServerHeader> header() { return header_; }

private:
  EventRecorder events_;
  std::unique_ptr<KXGavetaScheduler2> scheduler_;
  std::unique_ptr<KXTransceiver> transceiver_;
  std::shared_ptr<KXTransceiverClient> client_;
  std::shared_ptr<KXXServerHeader> header_;
};

// A job on the bus that records the messages it receives.
class RecordingJob : public KXJob {
public:
  RecordingJob() { openChannel("recording"); }
  ~RecordingJob() override { unregister(); }
  bool onMessage(const KXJobMessage &message) override {
    messages_.add(message);
    return true;
  }
  // Waits until `count` messages of the kind about `subject` have come; false at the deadline.
  bool waitFor(int kind, const std::string &subject, std::size_t count) {
    return messages_.waitFor([&](const std::vector<KXJobMessage> &messages) {
      std::size_t found = 0;
      for (const auto &message : messages)
        found += message.kind == kind && message.subject == subject ? 1 : 0;
      return found >= count;
    });
  }
  std::vector<KXJobMessage> messages() { return messages_.items(); }

private:
  RecordedList<KXJobMessage> messages_;
};

// One answer as read off the wire.
struct RawAnswer {
  std::string head; // up to and including the empty line
  std::string body;
  bool complete = false;
  std::string whole() const { return head + body; }
  std::string statusLine() const { return head.substr(0, head.find("\r\n")); }
  // The value of a head line "Name: value", or "" when there is none.
  std::string field(const std::string &name) const {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos)
      return std::string();
    const std::size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Takes the next answer off the front of `buffer`: its head, then as many body bytes as its
// Content-Length says. `readSome` appends more bytes to the buffer; false when none can come, and
// the answer stays incomplete.
template <typename ReadSome> RawAnswer takeAnswer(std::string &buffer, ReadSome readSome) {
  RawAnswer answer;
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!readSome())
      return answer;
  answer.head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  const std::string length = answer.field("Content-Length");
  const std::size_t bodyLength = length.empty() ? 0 : std::stoul(length);
  while (buffer.size() < bodyLength)
    if (!readSome())
      return answer;
  answer.body = buffer.substr(0, bodyLength);
  buffer.erase(0, bodyLength);
  answer.complete = true;
  return answer;
}

// A listening TCP socket on 127.0.0.1 at a port the system chooses; its descriptor, and the port
// in `port`.
inline int listenLoopback(int backlog, unsigned &port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address);
  ::listen(descriptor, backlog);
  socklen_t length = sizeof address;
  getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length);
  port = ntohs(address.sin_port);
  return descriptor;
}

// A blocking TCP socket with TCP_NODELAY (and the receive buffer size, when given) that connects
// to the port on 127.0.0.1. The descriptor, also when `connected` is false: the caller closes it.
inline int connectLoopback(unsigned port, bool &connected, int receiveBuffer = 0) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  return descriptor;
}

// A plain TCP client on the loopback address. Every read waits at most until kWaitLimit.
class RawClient {
public:
  explicit RawClient(unsigned port, int receiveBuffer = 0) {
    descriptor_ = connectLoopback(port, connected_, receiveBuffer);
  }
  ~RawClient() {
    if (descriptor_ >= 0)
      ::close(descriptor_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool connected() const { return connected_; }
  int descriptor() const { return descriptor_; }

  bool send(const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t written =
          ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (written <= 0)
        return false;
      sent += static_cast<std::size_t>(written);
    }
    return true;
  }

  // Reads until `count` bytes are buffered, the peer closes, or the deadline; false unless
  // `count` bytes came.
  bool fill(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (buffer_.size() < count) {
      if (!_readSome(deadline))
        return false;
    }
    return true;
  }

  // The next answer: its head, then as many body bytes as its Content-Length says.
  RawAnswer readAnswer() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    return takeAnswer(buffer_, [&] { return _readSome(deadline); });
  }

  // True when the peer closes the connection (after any bytes still coming) before the deadline.
  bool waitClosed() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!closed_)
      if (!_readSome(deadline))
        return closed_;
    return true;
  }

  // Bytes read and not yet taken by readAnswer.
  const std::string &pending() const { return buffer_; }

private:
  bool _readSome(std::chrono::steady_clock::time_point deadline) {
    if (closed_)
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd waitSet{descriptor_, POLLIN, 0};
    if (::poll(&waitSet, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char chunk[65536];
    const ssize_t bytesRead = ::recv(descriptor_, chunk, sizeof chunk, 0);
    if (bytesRead <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(bytesRead));
    return true;
  }

  int descriptor_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// The CPU time the whole process has used so far, in seconds.
inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whether the process runs under a sanitizer: its memory is then no measure of the server's (the
// sanitizer keeps freed memory back), and it needs descriptors of its own to report.
constexpr bool kUnderSanitizer =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The resident memory of the process (VmRSS), in bytes; 0 when it cannot be read.
inline std::uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Closing the socket later ends its connection abortively (the peer sees a reset, not an end of
// input), as a client that is killed or gives up may.
inline void closeWithReset(int descriptor) {
  linger abort{1, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// "GET <target> HTTP/1.1" with a Host line and the extra lines given.
inline std::string getRequest(const std::string &target, const std::string &extraLines = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraLines + "\r\n";
}

// The exact bytes of a 200 answer with a plain body.
inline std::string okAnswer(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nServer: drenwal/1.28.1(96)\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace kxtest
