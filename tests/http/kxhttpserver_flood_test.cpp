// Tests of the HTTP server's bounds against a client that sends pipelined requests for seconds
// and never reads an answer.
#include "http/kxhttpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/kxtransceiver_testing.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory aside and adds its own: the resident memory says nothing then.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

namespace {

using kxtest::getRequest;
using kxtest::okAnswer;
using kxtest::RawClient;

// The peak resident memory of this process, in bytes.
std::uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoull(line.substr(std::strlen("VmHWM:"))) * 1024;
  return 0;
}

// Sends the bytes again and again, as fast as the socket takes them, until told to stop; the
// number of bytes sent.
std::uint64_t flood(int descriptor, const std::string &bytes, const std::atomic<bool> &stop) {
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  std::uint64_t sent = 0;
  std::size_t offset = 0;
  while (!stop.load()) {
    const ssize_t written =
        ::send(descriptor, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (written > 0) {
      sent += static_cast<std::uint64_t>(written);
      offset = (offset + static_cast<std::size_t>(written)) % bytes.size();
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      break;
    // The server has stopped reading: wait a little for room, then try again.
    pollfd writable{descriptor, POLLOUT, 0};
    ::poll(&writable, 1, 50);
  }
  return sent;
}

TEST(HTTPServerFloodTest, SmallPipelinedRequestsThatAreNeverReadStayBoundedAndOthersAreServed) {
  kxtest::TempDirectory base;
  base.write("five.txt", "12345");
  base.write("hello.txt", "hello\n");
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}});
  const unsigned port = server.waitListening();
  ASSERT_NE(port, 0u);
  std::string requests;
  for (int index = 0; index < 2000; ++index)
    requests += getRequest("/five.txt");

  const std::uint64_t before = peakResidentBytes();
  RawClient flooding(port, 4096);
  std::atomic<bool> stop{false};
  std::uint64_t sent = 0;
  std::thread sender([&] { sent = flood(flooding.descriptor(), requests, stop); });
  ASSERT_TRUE(server.events().waitForCount(kServerEventLogging, 1000));
  // While the flood goes on, another client is answered, again and again.
  RawClient other(port);
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(other.send(getRequest("/hello.txt")));
    EXPECT_EQ(other.readAnswer().whole(), okAnswer("hello\n")) << round;
  }
  stop.store(true);
  sender.join();
  const std::uint64_t grown = peakResidentBytes() - before;
  if (kMemoryIsMeasurable)
    EXPECT_LT(grown, 64u << 20) << "bytes of memory taken by a flood of " << sent
                                << " bytes that is never read";
  // The server stopped reading long before it took what was offered.
  EXPECT_LT(sent, 256u << 20);
}

} // namespace
