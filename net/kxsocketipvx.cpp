// TCP sockets: listening (IPv6 dual stack, IPv4 fallback), accepting, connecting, reading, writing.
#include "net/kxsocketipvx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/kxlogchannels.h"

namespace {

constexpr int kLogNotes = 1;
constexpr int kLogErrors = 0;

void setNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags >= 0)
    fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

// Small answers and heads must not wait for a delayed acknowledgement.
void setNoDelay(int descriptor) {
  const int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void closeDescriptor(int &descriptor) {
  if (descriptor < 0)
    return;
  ::close(descriptor);
  descriptor = -1;
}

// Polls one descriptor for input; an interrupted poll is resumed for the remaining time.
int pollForInput(int descriptor, int timeoutMilliseconds, bool &inputReported) {
  inputReported = false;
  pollfd entry = {};
  entry.fd = descriptor;
  entry.events = POLLIN | POLLPRI;
  int result = 0;
  do {
    result = ::poll(&entry, 1, timeoutMilliseconds);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    logChannels().WriteLine(kLogErrors, "poll() failed");
    return result;
  }
  inputReported = result > 0 && (entry.revents & POLLIN) != 0;
  return result;
}

unsigned boundPortOf(int descriptor) {
  sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
  return 0;
}

// Puts the port into a resolver result's address, so the IPv4 pass binds the port that the IPv6
// pass was given by the system.
void setPortOf(sockaddr *address, unsigned port) {
  if (address->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(static_cast<uint16_t>(port));
  else if (address->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
}

} // namespace

void KXIgnoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

KXSocketIPvx::KXSocketIPvx() { KXIgnoreBrokenPipe(); }

KXSocketIPvx::~KXSocketIPvx() {
  if (primaryDescriptor_ >= 0) {
    ::shutdown(primaryDescriptor_, SHUT_WR);
    closeDescriptor(primaryDescriptor_);
  }
  if (secondaryDescriptor_ >= 0) {
    ::shutdown(secondaryDescriptor_, SHUT_RDWR);
    closeDescriptor(secondaryDescriptor_);
  }
}

int KXSocketIPvx::_listenOn(const addrinfo &candidate, bool dualStack, unsigned &port,
                            int backlog) {
  // Close-on-exec: no program started by the server inherits a listening socket. Non-blocking:
  // the listener takes every waiting peer after one wake-up and stops when none is left.
  int descriptor =
      ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
               candidate.ai_protocol);
  if (descriptor < 0) {
    listenFailure_ = std::strerror(errno);
    return -1;
  }
  if (dualStack) {
    const int off = 0;
    setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  // A restarted server binds its port at once, even while connections of the previous one wait
  // in TIME_WAIT; a port that another socket listens on stays refused.
  const int on = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (port != 0)
    setPortOf(candidate.ai_addr, port);
  if (::bind(descriptor, candidate.ai_addr, candidate.ai_addrlen) != 0 ||
      ::listen(descriptor, backlog) != 0) {
    listenFailure_ = std::strerror(errno);
    closeDescriptor(descriptor);
    return -1;
  }
  if (port == 0)
    port = boundPortOf(descriptor);
  logChannels().WriteLine(kLogNotes, std::string("bound at port number ") + std::to_string(port));
  boundPort_ = static_cast<int>(port);
  return descriptor;
}

int KXSocketIPvx::Listen(const std::string &address, unsigned &port, int backlog) {
  addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *results = nullptr;
  const std::string portText = std::to_string(port);
  const int resolved =
      getaddrinfo(address.empty() ? nullptr : address.c_str(), portText.c_str(), &hints, &results);
  if (resolved != 0) {
    std::cerr << "getaddrinfo: " << gai_strerror(resolved) << std::endl;
    listenFailure_ = std::string("the address cannot be resolved (") + gai_strerror(resolved) + ")";
    return kSocketFailed;
  }

  listenFailure_ = "the resolver found no address";
  for (addrinfo *candidate = results; candidate != nullptr; candidate = candidate->ai_next) {
    if (candidate->ai_family != AF_INET6)
      continue;
    primaryDescriptor_ = _listenOn(*candidate, true, port, backlog);
    if (primaryDescriptor_ >= 0)
      break;
  }
  for (addrinfo *candidate = results; candidate != nullptr; candidate = candidate->ai_next) {
    if (candidate->ai_family != AF_INET)
      continue;
    secondaryDescriptor_ = _listenOn(*candidate, false, port, backlog);
    if (secondaryDescriptor_ >= 0)
      break;
  }
  freeaddrinfo(results);

  if (primaryDescriptor_ < 0 && secondaryDescriptor_ < 0) {
    // One write, so that a line of another thread cannot come between the text and its end.
    std::cerr << std::string("Could not bind\n") << std::flush;
    return kSocketFailed;
  }
  listenFailure_.clear();
  listening_ = true;
  return kSocketOk;
}

int KXSocketIPvx::Accept(KXSocketIPvx *newSocket, int timeoutMilliseconds,
                         const KXAcceptFilter &filter) {
  if (newSocket == nullptr)
    return -1;
  if (primaryDescriptor_ >= 0) {
    WaitPrimaryReadable(timeoutMilliseconds);
    if (readableFlag_) {
      const int accepted = newSocket->AcceptFrom(primaryDescriptor_, filter);
      if (accepted >= 0)
        return accepted;
    }
  }
  if (secondaryDescriptor_ >= 0) {
    WaitSecondaryReadable(timeoutMilliseconds);
    if (readableFlag_)
      return newSocket->AcceptFrom(secondaryDescriptor_, filter);
  }
  return -1;
}

int KXSocketIPvx::AcceptFrom(int listeningDescriptor, const KXAcceptFilter &filter) {
  sockaddr_storage peer = {};
  socklen_t peerLength = sizeof(peer);
  int accepted = -1;
  do {
    accepted = ::accept4(listeningDescriptor, reinterpret_cast<sockaddr *>(&peer), &peerLength,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  primaryDescriptor_ = accepted;
  if (primaryDescriptor_ < 0)
    return -1;
  setNoDelay(primaryDescriptor_);

  std::memset(peerHost_, 0, sizeof(peerHost_));
  std::memset(peerService_, 0, sizeof(peerService_));
  if (getnameinfo(reinterpret_cast<sockaddr *>(&peer), peerLength, peerHost_, sizeof(peerHost_),
                  peerService_, sizeof(peerService_), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    closeDescriptor(primaryDescriptor_);
    return -1;
  }
  if (filter && !filter(KXHostInfo_t(peerHost_, peerService_)))
    closeDescriptor(primaryDescriptor_);
  return primaryDescriptor_;
}

int KXSocketIPvx::Connect(const std::string &host, unsigned port) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *results = nullptr;
  const std::string portText = std::to_string(port);
  const int resolved = getaddrinfo(host.c_str(), portText.c_str(), &hints, &results);
  if (resolved != 0) {
    std::cerr << "getaddrinfo: " << gai_strerror(resolved) << std::endl;
    return kSocketNotConnected;
  }
  for (addrinfo *candidate = results; candidate != nullptr; candidate = candidate->ai_next) {
    primaryDescriptor_ =
        ::socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
    if (primaryDescriptor_ < 0)
      continue;
    int connected = -1;
    do {
      connected = ::connect(primaryDescriptor_, candidate->ai_addr, candidate->ai_addrlen);
    } while (connected < 0 && errno == EINTR);
    if (connected == 0) {
      setNonBlocking(primaryDescriptor_);
      setNoDelay(primaryDescriptor_);
      freeaddrinfo(results);
      return kSocketOk;
    }
    closeDescriptor(primaryDescriptor_);
  }
  freeaddrinfo(results);
  std::cerr << "Could not connect, fd: " << primaryDescriptor_ << std::endl;
  return kSocketNotConnected;
}

int KXSocketIPvx::Send(const void *data, std::uint64_t length, std::uint64_t &written) {
  if (primaryDescriptor_ < 0) {
    std::cerr << "no socket" << std::endl;
    return kSocketOk;
  }
  ssize_t sent = -1;
  do {
    sent = ::send(primaryDescriptor_, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  written = sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
  return written == length ? kSocketOk : kSocketShortWrite;
}

int KXSocketIPvx::SendVector(const struct iovec *pieces, int pieceCount, std::uint64_t &written) {
  if (primaryDescriptor_ < 0) {
    std::cerr << "no socket" << std::endl;
    return kSocketOk;
  }
  std::uint64_t offered = 0;
  for (int index = 0; index < pieceCount; ++index)
    offered += pieces[index].iov_len;
  msghdr message = {};
  message.msg_iov = const_cast<struct iovec *>(pieces);
  message.msg_iovlen = static_cast<std::size_t>(pieceCount);
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(primaryDescriptor_, &message, MSG_NOSIGNAL | (moreFollows_ ? MSG_MORE : 0));
  } while (sent < 0 && errno == EINTR);
  written = sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
  return written == offered ? kSocketOk : kSocketShortWrite;
}

int KXSocketIPvx::Receive(void *buffer, std::uint64_t capacity, std::uint64_t &readCount) {
  readCount = 0;
  ssize_t received = -1;
  do {
    received = ::read(primaryDescriptor_, buffer, static_cast<std::size_t>(capacity));
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    readCount = static_cast<std::uint64_t>(received);
    return kSocketOk;
  }
  if (received == 0)
    return kSocketEndOfStream;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return kSocketWouldBlock;
  const int error = errno;
  std::cerr << "KXSocketIPvx::Receive(): error in read (errno=" << error << ") "
            << std::strerror(error) << std::endl;
  return kSocketReadFailed;
}

int KXSocketIPvx::ReceiveIfReady(void *buffer, std::uint64_t capacity, std::uint64_t &readCount) {
  readCount = 0;
  readableFlag_ = false;
  bool input = false;
  pollForInput(primaryDescriptor_, 1, input);
  if (!input)
    return kSocketWouldBlock;
  readableFlag_ = true;
  return Receive(buffer, capacity, readCount);
}

bool KXSocketIPvx::IsReadable() {
  bool input = false;
  pollForInput(primaryDescriptor_, 1, input);
  return input;
}

int KXSocketIPvx::WaitPrimaryReadable(int timeoutMilliseconds) {
  return WaitReadable(timeoutMilliseconds, primaryDescriptor_);
}

int KXSocketIPvx::WaitSecondaryReadable(int timeoutMilliseconds) {
  return WaitReadable(timeoutMilliseconds, secondaryDescriptor_);
}

int KXSocketIPvx::WaitReadable(int timeoutMilliseconds, int descriptor) {
  readableFlag_ = false;
  bool input = false;
  const int result = pollForInput(descriptor, timeoutMilliseconds, input);
  readableFlag_ = input;
  return result;
}

void KXSocketIPvx::Shutdown() {
  if (primaryDescriptor_ >= 0)
    ::shutdown(primaryDescriptor_, SHUT_WR);
  if (secondaryDescriptor_ >= 0)
    ::shutdown(secondaryDescriptor_, SHUT_RDWR);
}

std::string KXSocketIPvx::PeerHost() const { return std::string(peerHost_); }

std::string KXSocketIPvx::PeerService() const { return std::string(peerService_); }

// The older IPv4 family.

KXSocket::KXSocket(int noSocket) : noSocket_(noSocket) {
  KXIgnoreBrokenPipe();
  std::cout << "Socket created" << std::endl;
}

KXSocket::~KXSocket() {
  if (descriptor_ >= 0) {
    ::shutdown(descriptor_, SHUT_RDWR);
    closeDescriptor(descriptor_);
  }
  logChannels().WriteLine(kLogNotes, std::string("socket closed, port ") + std::to_string(port_));
}

bool KXSocket::ResolveAddress(sockaddr_in &record, const std::string &host, unsigned port) {
  record = {};
  record.sin_family = AF_INET;
  record.sin_port = htons(static_cast<uint16_t>(port));
  port_ = static_cast<int>(port);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo *results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    errno = EHOSTUNREACH;
    std::perror(host.c_str());
    return false;
  }
  record.sin_addr = reinterpret_cast<sockaddr_in *>(results->ai_addr)->sin_addr;
  freeaddrinfo(results);
  return true;
}

int KXSocket::Connect(const char *host, unsigned port) {
  return Connect(std::string(host != nullptr ? host : ""), port);
}

int KXSocket::Connect(const std::string &host, unsigned port) {
  if (!ResolveAddress(address_, host, port))
    return 2;
  errno = 0;
  if (::connect(descriptor_, reinterpret_cast<sockaddr *>(&address_), sizeof(address_)) == 0) {
    logChannels().WriteLine(kLogErrors, std::string("errno=") + std::to_string(errno));
    return 0;
  }
  errorCode_ = errno;
  if (errorCode_ == 0 || errorCode_ == EINPROGRESS)
    return 0;
  logChannels().WriteLine(kLogErrors, std::string("connect error (") + std::to_string(errorCode_) +
                                          ", " + std::to_string(errno) + ":" +
                                          std::strerror(errno) + ")");
  return 2;
}

bool KXSocket::IsConnected() {
  pollfd entry = {};
  entry.fd = descriptor_;
  entry.events = POLLOUT;
  // poll counts in milliseconds; a zero wait is the closest to the 1 µs of the check.
  if (::poll(&entry, 1, 0) <= 0 || (entry.revents & POLLOUT) == 0)
    return false;
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
    return false;
  return pending == 0;
}

int KXSocket::PollReadable() {
  pollfd entry = {};
  entry.fd = descriptor_;
  entry.events = POLLIN;
  return ::poll(&entry, 1, 10);
}

int KXSocket::Listen(const char *address, unsigned &port, int backlog, int retry) {
  listening_ = 0;
  address_ = {};
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(port));
  if (address == nullptr || *address == '\0' ||
      inet_pton(AF_INET, address, &address_.sin_addr) != 1)
    address_.sin_addr.s_addr = htonl(INADDR_ANY);
  const int off = 0;
  setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
  int bound = ::bind(descriptor_, reinterpret_cast<sockaddr *>(&address_), sizeof(address_));
  while (bound != 0 && retry != 0) {
    if (errno == EADDRINUSE)
      logChannels().WriteLine(kLogNotes, "address in use");
    logChannels().WriteLine(kLogNotes, "waiting...");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bound = ::bind(descriptor_, reinterpret_cast<sockaddr *>(&address_), sizeof(address_));
  }
  if (bound == 0 && port == 0) {
    port = boundPortOf(descriptor_);
  }
  port_ = static_cast<int>(port);
  logChannels().WriteLine(kLogNotes, std::string("bound at port number ") + std::to_string(port));
  if (bound != 0)
    return -1;
  if (::listen(descriptor_, backlog) != 0)
    return errno;
  listening_ = 1;
  return 0;
}

int KXSocket::Listen(const std::string &address, unsigned &port, int backlog, int retry) {
  return Listen(address.c_str(), port, backlog, retry);
}

int KXSocket::Accept(KXSocket *newSocket) {
  if (newSocket == nullptr)
    return -1;
  return newSocket->AcceptFrom(descriptor_);
}

int KXSocket::AcceptFrom(int listeningDescriptor) {
  socklen_t length = sizeof(address_);
  const int accepted =
      ::accept(listeningDescriptor, reinterpret_cast<sockaddr *>(&address_), &length);
  if (accepted < 0)
    return accepted;
  descriptor_ = accepted;
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address_.sin_addr, dotted, sizeof(dotted));
  port_ = ntohs(address_.sin_port);
  logChannels().WriteLine(kLogNotes, std::string("connected with ") + dotted + " on port " +
                                         std::to_string(port_));
  setNonBlocking(descriptor_);
  const int on = 1;
  int readBack = 0;
  socklen_t readBackLength = sizeof(readBack);
  if (setsockopt(descriptor_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      getsockopt(descriptor_, SOL_SOCKET, SO_KEEPALIVE, &readBack, &readBackLength) != 0)
    logChannels().WriteLine(kLogNotes, "setsockopt() keepalive  failed");
  return descriptor_;
}

int KXSocket::Poll(int timeoutMilliseconds) {
  readable_ = 0;
  pollfd entry = {};
  entry.fd = descriptor_;
  entry.events = POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP;
  const int result = ::poll(&entry, 1, timeoutMilliseconds);
  if (result < 0) {
    logChannels().WriteLine(kLogErrors, "poll() failed");
    std::cout << "poll() failed" << std::endl;
    return result;
  }
  if ((entry.revents & POLLIN) != 0) {
    readable_ = 1;
    std::cout << result << " poll() POLLIN" << std::endl;
    return result;
  }
  if ((entry.revents & POLLHUP) != 0)
    std::cout << result << " poll() POLLHUP" << std::endl;
  if ((entry.revents & POLLOUT) != 0)
    std::cout << result << " poll() POLLOUT" << std::endl;
  if ((entry.revents & POLLPRI) != 0)
    std::cout << result << " poll() POLLPRI" << std::endl;
  if ((entry.revents & POLLERR) != 0)
    std::cout << result << " poll() POLLERR" << std::endl;
  return result;
}

KXUDPSocket::~KXUDPSocket() = default;

int KXUDPSocket::Open() {
  if (noSocket_ != 0) {
    descriptor_ = -1;
    return -1;
  }
  descriptor_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (descriptor_ < 0) {
    errorText_ = "Failed to create socket";
    errorCode_ = 1;
    return descriptor_;
  }
  setNonBlocking(descriptor_);
  return descriptor_;
}

int KXUDPSocket::Send(const void *data, int length) {
  const ssize_t sent = ::sendto(descriptor_, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr *>(&address_), sizeof(address_));
  if (sent == length)
    return 0;
  errorCode_ = errno;
  return 3;
}

int KXUDPSocket::Receive(void *buffer, int capacity, int &readCount) {
  const ssize_t received =
      ::recvfrom(descriptor_, buffer, static_cast<std::size_t>(capacity), 0, nullptr, nullptr);
  if (received < 0) {
    errorCode_ = errno;
    readCount = 0;
    return 0;
  }
  readCount = static_cast<int>(received);
  if (received == 0)
    endOfStream_ = 1;
  return 0;
}
