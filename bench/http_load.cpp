// A small HTTP load client for the serving benchmark: N keep-alive connections, each sending GET
// requests one after another for a number of seconds; prints requests per second and the mean
// and worst time of one answer.
//
//   http_load <port> <path> <connections> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each connection thread writes a Tally of its own and main adds them up only after joining the
// threads, so the plain fields need no lock.
struct Tally {
  std::uint64_t answers = 0;
  std::uint64_t failures = 0;
  double totalMicroseconds = 0;
  double worstMicroseconds = 0;
};

// Connects to the loopback address only. The caller owns the returned descriptor and closes it; -1
// means that no connection was made.
int connectTo(unsigned port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(descriptor);
    return -1;
  }
  const int one = 1;
  // Turns off Nagle's algorithm, so that a small request does not wait for the acknowledgement of
  // earlier data, a delay that would count as answer time.
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return descriptor;
}

// Reads one answer (head and Content-Length body); false when the connection broke.
bool readAnswer(int descriptor, std::string &pending) {
  std::size_t headEnd = std::string::npos;
  char chunk[65536];
  // The search comes before the first recv because an earlier call may have left the start of this
  // answer in `pending`.
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(descriptor, chunk, sizeof chunk, 0);
    if (got <= 0)
      return false;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
  std::size_t length = 0;
  const std::size_t field = pending.find("Content-Length: ");
  // A match behind headEnd lies in the body and is ignored. Without the field the length stays 0
  // and the answer ends with its head. The 16 below is the length of "Content-Length: ".
  if (field != std::string::npos && field < headEnd)
    length = std::strtoul(pending.c_str() + field + 16, nullptr, 10);
  // The 4 counts the blank line's "\r\n\r\n": a head ending at 80 with a length of 20 makes 104
  // bytes.
  const std::size_t whole = headEnd + 4 + length;
  while (pending.size() < whole) {
    const ssize_t got = ::recv(descriptor, chunk, sizeof chunk, 0);
    if (got <= 0)
      return false;
    pending.append(chunk, static_cast<std::size_t>(got));
  }
  // Only this answer is removed; bytes received beyond it stay for the next call.
  pending.erase(0, whole);
  return true;
}

// The end time is checked between requests only, so an answer begun before it is still waited for
// and counted.
void runConnection(unsigned port, const std::string &request, Clock::time_point end, Tally &tally) {
  int descriptor = connectTo(port);
  std::string pending;
  while (Clock::now() < end) {
    if (descriptor < 0) {
      ++tally.failures;
      descriptor = connectTo(port);
      continue;
    }
    const auto start = Clock::now();
    // A short send counts as a failure too. MSG_NOSIGNAL turns a write to a closed connection into
    // an error return; SIGPIPE would end the whole process.
    if (::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        !readAnswer(descriptor, pending)) {
      ++tally.failures;
      ::close(descriptor);
      descriptor = connectTo(port);
      // A half-read answer belongs to the old connection; kept, its bytes would be taken for the
      // start of the next answer.
      pending.clear();
      continue;
    }
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ++tally.answers;
    tally.totalMicroseconds += took;
    tally.worstMicroseconds = std::max(tally.worstMicroseconds, took);
  }
  if (descriptor >= 0)
    ::close(descriptor);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: http_load <port> <path> <connections> <seconds>\n");
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
  const std::string request = std::string("GET ") + argv[2] +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: http_load\r\n\r\n";
  const int connections = std::max(1, std::atoi(argv[3]));
  const double seconds = std::atof(argv[4]);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  // Sized once before any thread starts: the threads hold references to the elements, which
  // growing the vector would invalidate.
  std::vector<Tally> tallies(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (int index = 0; index < connections; ++index)
    threads.emplace_back(runConnection, port, std::cref(request), end,
                         std::ref(tallies[static_cast<std::size_t>(index)]));
  for (auto &thread : threads)
    thread.join();
  Tally sum;
  for (const Tally &tally : tallies) {
    sum.answers += tally.answers;
    sum.failures += tally.failures;
    sum.totalMicroseconds += tally.totalMicroseconds;
    sum.worstMicroseconds = std::max(sum.worstMicroseconds, tally.worstMicroseconds);
  }
  // The rate divides by the seconds asked for, not by measured time. The mean covers successful
  // answers only, since failures add no time.
  std::printf("%s x%d: %.0f requests/s, mean %.1f us, worst %.1f us, %llu failures\n", argv[2],
              connections, static_cast<double>(sum.answers) / seconds,
              sum.answers ? sum.totalMicroseconds / static_cast<double>(sum.answers) : 0.0,
              sum.worstMicroseconds, static_cast<unsigned long long>(sum.failures));
  return sum.answers > 0 ? 0 : 1;
}
