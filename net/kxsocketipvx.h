// TCP sockets of the transceiver (IPv6 dual stack with IPv4 fallback) and the older IPv4 family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/uio.h>

// A peer as handed to an accept filter: numeric host text and numeric port text.
struct KXHostInfo_t {
  KXHostInfo_t(const std::string &hostText, const std::string &portText)
      : host(hostText), port(portText) {}
  std::string host;
  std::string port;
};

// Answers true to keep an accepted peer, false to refuse (close) it. An empty filter keeps every
// peer.
using KXAcceptFilter = std::function<bool(KXHostInfo_t)>;

// Result codes of the socket operations.
constexpr int kSocketOk = 0;
constexpr int kSocketFailed = 1;       // Listen: no descriptor listens
constexpr int kSocketNotConnected = 2; // Connect: no address could be connected
constexpr int kSocketShortWrite = 3;   // Send: fewer bytes than offered were delivered, or none
constexpr int kSocketWouldBlock = 4;   // Receive: nothing to read yet (EAGAIN), not end of stream
constexpr int kSocketReadFailed = 5;   // Receive: the read failed (the connection is dead)
constexpr int kSocketEndOfStream = 6;  // Receive: the peer closed its side

// Makes writes to a peer that has gone fail with EPIPE instead of ending the process: SIGPIPE is
// ignored process-wide (once), since the TLS library writes to sockets too. Every socket
// constructor calls it; calling it again is harmless.
void KXIgnoreBrokenPipe();

// One TCP endpoint: either a listening socket (an IPv6 dual-stack descriptor, with an IPv4
// descriptor as fallback) or one connected socket (accepted or connected out). Connected
// descriptors are non-blocking and carry TCP_NODELAY. Held in std::shared_ptr by the transceiver;
// the receive loop reads and the send loop writes the same connected socket from two threads,
// and the socket takes no lock of its own. The destructor closes whatever it holds.
class KXSocketIPvx {
public:
  KXSocketIPvx();
  KXSocketIPvx(const KXSocketIPvx &) = delete;
  KXSocketIPvx &operator=(const KXSocketIPvx &) = delete;
  virtual ~KXSocketIPvx();

  // Binds and listens on every IPv6 address of `address` (dual stack), then every IPv4 one; an
  // empty address means every local address. A port of 0 is replaced by the port the system chose.
  // Connections of an earlier listener in TIME_WAIT do not keep the port from being bound.
  // kSocketOk when at least one descriptor listens (and listening() is set), kSocketFailed
  // otherwise ("Could not bind" or "getaddrinfo: ..." on standard error).
  int Listen(const std::string &address, unsigned &port, int backlog);
  // On a listening socket: waits up to `timeoutMilliseconds` on each listening descriptor in turn
  // and accepts one peer into `newSocket`. The accepted descriptor, or -1 when none came or the
  // filter refused it (the peer is then closed and newSocket keeps no descriptor).
  int Accept(KXSocketIPvx *newSocket, int timeoutMilliseconds, const KXAcceptFilter &filter);
  // On the new socket: accepts one pending connection from `listeningDescriptor`, records the
  // peer's numeric host and port and asks the filter. The new descriptor or -1.
  int AcceptFrom(int listeningDescriptor, const KXAcceptFilter &filter);
  // Connects out (blocking connect, then non-blocking). kSocketOk or kSocketNotConnected.
  int Connect(const std::string &host, unsigned port);

  // One write of `length` bytes. kSocketOk when all were delivered, kSocketShortWrite when fewer
  // (also 0 on EAGAIN or a failed write); `written` receives the count. Never raises SIGPIPE.
  // Without a descriptor: "no socket" on standard error, kSocketOk, `written` untouched.
  virtual int Send(const void *data, std::uint64_t length, std::uint64_t &written);
  // As Send for several pieces at once (one gathered write); `written` counts over all pieces.
  virtual int SendVector(const struct iovec *pieces, int pieceCount, std::uint64_t &written);
  // While set, SendVector tells the kernel that more bytes follow at once (a file sent from its
  // descriptor behind its head), so the head does not leave in a segment of its own.
  void setMoreFollows(bool more) { moreFollows_ = more; }
  // One read of at most `capacity` bytes from the connected descriptor into `buffer`; `readCount`
  // receives the number of bytes. kSocketOk with bytes, kSocketEndOfStream when the peer closed,
  // kSocketWouldBlock when nothing is there yet (an interrupted read is retried),
  // kSocketReadFailed after a read error (reported on standard error). `readCount` is 0 in every
  // case but the first.
  virtual int Receive(void *buffer, std::uint64_t capacity, std::uint64_t &readCount);
  // Polls the connected descriptor for 1 ms and reads when input is there (readableFlag set);
  // without input kSocketWouldBlock with a count of 0.
  virtual int ReceiveIfReady(void *buffer, std::uint64_t capacity, std::uint64_t &readCount);
  // True when a 1 ms poll of the connected descriptor reports input.
  bool IsReadable();
  // Poll the named descriptor for input up to the time-out: poll's result (-1 failure, 0 time-out,
  // 1 an event came); readableFlag tells whether the event was input.
  int WaitPrimaryReadable(int timeoutMilliseconds);
  int WaitSecondaryReadable(int timeoutMilliseconds);
  int WaitReadable(int timeoutMilliseconds, int descriptor);
  // Shuts down the writing side of the primary and both sides of the secondary descriptor; both
  // stay open.
  void Shutdown();

  virtual std::string PeerHost() const;
  virtual std::string PeerService() const;

  // The connected descriptor, or the IPv6 listening descriptor; -1 when none.
  int primaryDescriptor() const { return primaryDescriptor_; }
  // The IPv4 listening descriptor; -1 when none (always on a connected socket).
  int secondaryDescriptor() const { return secondaryDescriptor_; }
  // The descriptor the loops wait on: the primary when open, else the secondary.
  int descriptor() const {
    return primaryDescriptor_ >= 0 ? primaryDescriptor_ : secondaryDescriptor_;
  }
  bool readableFlag() const { return readableFlag_; }
  bool listening() const { return listening_; }
  int boundPort() const { return boundPort_; }
  // Why the last Listen bound nothing: the system's text for the error of the last failed socket,
  // bind or listen call, or the resolver's text; empty after a Listen that succeeded.
  const std::string &listenFailure() const { return listenFailure_; }

private:
  // Binds and listens on one resolver result; the descriptor or -1.
  int _listenOn(const struct addrinfo &candidate, bool dualStack, unsigned &port, int backlog);

  int primaryDescriptor_ = -1;
  int secondaryDescriptor_ = -1;
  bool readableFlag_ = false;
  // The peer in numeric form: an IPv6 address with its zone fits (INET6_ADDRSTRLEN and a zone
  // name); a socket stays small enough to be made and freed quickly once per connection.
  char peerHost_[64] = {};
  char peerService_[32] = {};
  bool listening_ = false;
  bool moreFollows_ = false;
  int boundPort_ = -1;
  std::string listenFailure_;
};

// The older IPv4 socket family. Nothing in the server instantiates it; it is kept for
// applications.
class KXSocket {
public:
  explicit KXSocket(int noSocket);
  KXSocket(const KXSocket &) = delete;
  KXSocket &operator=(const KXSocket &) = delete;
  virtual int Open() = 0;
  virtual ~KXSocket();
  virtual int Send(const void *data, int length) = 0;
  virtual int Receive(void *buffer, int capacity, int &readCount) = 0;
  virtual std::string PeerHost() const { return std::string(); }
  virtual std::string PeerService() const { return std::string(); }

  // Resolves the host (first IPv4 address) and connects; 0 when connected or in progress, 2 when
  // the host is unknown or the connect failed.
  int Connect(const char *host, unsigned port);
  int Connect(const std::string &host, unsigned port);
  // True when the descriptor is writable within 1 µs and no socket error is pending.
  bool IsConnected();
  // Waits up to 10 ms for input; the wait's count.
  int PollReadable();
  void SetErrorText(const std::string &text) { errorText_ = text; }
  // Binds (without address reuse) and listens; with `retry` set, waits a second between failed
  // binds until one succeeds. -1 when the bind failed, the error number when listen failed, else 0.
  int Listen(const char *address, unsigned &port, int backlog, int retry);
  int Listen(const std::string &address, unsigned &port, int backlog, int retry);
  // Accepts on this listening socket into `newSocket`: -1 without one, else its AcceptFrom.
  int Accept(KXSocket *newSocket);
  // Accepts one pending peer; non-blocking with keep-alive. The new descriptor or a negative value.
  int AcceptFrom(int listeningDescriptor);
  // Polls for input, output and errors up to the time-out, printing what it saw; poll's count.
  int Poll(int timeoutMilliseconds);
  // Fills an IPv4 address record for the host and port; false for an unknown host.
  bool ResolveAddress(struct sockaddr_in &record, const std::string &host, unsigned port);

  int descriptor() const { return descriptor_; }
  int errorCode() const { return errorCode_; }
  const std::string &errorText() const { return errorText_; }
  bool listening() const { return listening_ != 0; }
  bool endOfStream() const { return endOfStream_ != 0; }
  bool readable() const { return readable_ != 0; }
  int port() const { return port_; }

protected:
  int descriptor_ = -1;
  struct sockaddr_in address_ = {};
  int errorCode_ = 0;
  std::string errorText_;
  int listening_ = 0;
  int endOfStream_ = 0;
  int noSocket_ = 0;
  int readable_ = 0;
  int port_ = -1;
};

// An IPv4 datagram socket.
class KXUDPSocket : public KXSocket {
public:
  explicit KXUDPSocket(int noSocket) : KXSocket(noSocket) {}
  ~KXUDPSocket() override;
  // Opens a non-blocking UDP socket; the descriptor, or -1 ("Failed to create socket").
  int Open() override;
  // Sends to the stored address: 0 when everything went out, else 3 with errorCode set.
  int Send(const void *data, int length) override;
  // Receives one datagram; always 0. 0 bytes sets the end-of-stream flag.
  int Receive(void *buffer, int capacity, int &readCount) override;
};
