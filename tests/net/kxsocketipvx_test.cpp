// Tests of KXSocketIPvx on loopback: listening, accepting with a filter, reading and writing.
#include "net/kxsocketipvx.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Upper bound on each wait for a connection or for input, so an event that never comes makes a
// test fail instead of hang.
constexpr int kWaitMilliseconds = 5000;

const KXAcceptFilter kAcceptAll = [](KXHostInfo_t) { return true; };

// A listening socket on a loopback address with a port chosen by the system.
struct Listener {
  // Listen takes the port by reference: it receives the 0 set by the member initialiser and writes
  // back the port the system chose. The outcome is kept in `result` because an ASSERT macro cannot
  // be used in a constructor, so a test checks it before using the port.
  explicit Listener(const std::string &address) { result = socket.Listen(address, port, 16); }
  KXSocketIPvx socket;
  unsigned port = 0;
  int result = kSocketFailed;
};

// A connected pair: `client` connected out, `server` accepted.
struct Pair {
  bool open(Listener &listener, const std::string &host,
            const KXAcceptFilter &filter = kAcceptAll) {
    // Connecting before accepting works on one thread, because the kernel completes the loopback
    // handshake against the listen queue without waiting for Accept.
    if (client.Connect(host, listener.port) != kSocketOk)
      return false;
    return listener.socket.Accept(server.get(), kWaitMilliseconds, filter) >= 0;
  }
  KXSocketIPvx client;
  // Held by pointer so that a test can destroy the accepted end alone while the client stays open.
  std::unique_ptr<KXSocketIPvx> server = std::make_unique<KXSocketIPvx>();
};

bool ipv6LoopbackAvailable() {
  // A plain socket shows whether the kernel knows the address family at all. The Listen below is
  // still needed, since a host can know the family and have no ::1 address.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0)
    return false;
  ::close(probe);
  KXSocketIPvx socket;
  unsigned port = 0;
  // A failed Listen writes to stderr. Here failure is a normal answer, so the text is captured and
  // dropped.
  testing::internal::CaptureStderr();
  const bool listening = socket.Listen("::1", port, 1) == kSocketOk;
  testing::internal::GetCapturedStderr();
  return listening;
}

// Reads until `count` bytes came or the peer closed, waiting for input each time.
std::string receiveAll(KXSocketIPvx &socket, std::size_t count) {
  std::string received;
  char buffer[4096];
  while (received.size() < count) {
    // A timeout or failed wait ends the loop with whatever came so far, so a caller notices
    // missing bytes by comparing the text.
    if (socket.WaitPrimaryReadable(kWaitMilliseconds) <= 0)
      break;
    std::uint64_t readCount = 0;
    const int result = socket.Receive(buffer, sizeof(buffer), readCount);
    // kSocketWouldBlock is not treated as an end: it comes with a count of 0, so nothing is
    // appended and the loop waits again.
    if (result == kSocketEndOfStream || result == kSocketReadFailed)
      break;
    // The result can be longer than `count`, because a read takes up to 4096 bytes whatever is
    // still wanted.
    received.append(buffer, static_cast<std::size_t>(readCount));
  }
  return received;
}

} // namespace

TEST(KXSocketIPvxTest, ListensOnIPv4LoopbackWithAChosenPort) {
  Listener listener("127.0.0.1");
  ASSERT_EQ(listener.result, kSocketOk);
  EXPECT_TRUE(listener.socket.listening());
  EXPECT_NE(listener.port, 0u);
  EXPECT_EQ(listener.socket.boundPort(), static_cast<int>(listener.port));
  // An IPv4 listener sits in the secondary descriptor and leaves the primary negative; the IPv6
  // test expects the reverse. An accepted connection uses the primary one even when it came over
  // IPv4.
  EXPECT_LT(listener.socket.primaryDescriptor(), 0);
  EXPECT_GE(listener.socket.secondaryDescriptor(), 0);
  EXPECT_EQ(listener.socket.descriptor(), listener.socket.secondaryDescriptor());

  Pair pair;
  ASSERT_TRUE(pair.open(listener, "127.0.0.1"));
  EXPECT_EQ(pair.server->PeerHost(), "127.0.0.1");
  EXPECT_FALSE(pair.server->PeerService().empty());
  EXPECT_LT(pair.server->secondaryDescriptor(), 0);
  // Accepted sockets must be non-blocking, otherwise a Receive with nothing pending would hang
  // instead of answering kSocketWouldBlock.
  EXPECT_NE(fcntl(pair.server->primaryDescriptor(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(KXSocketIPvxTest, ListensOnIPv6Loopback) {
  if (!ipv6LoopbackAvailable())
    GTEST_SKIP() << "no IPv6 loopback on this host";
  Listener listener("::1");
  ASSERT_EQ(listener.result, kSocketOk);
  EXPECT_GE(listener.socket.primaryDescriptor(), 0);
  EXPECT_LT(listener.socket.secondaryDescriptor(), 0);
  Pair pair;
  ASSERT_TRUE(pair.open(listener, "::1"));
  EXPECT_EQ(pair.server->PeerHost(), "::1");
}

TEST(KXSocketIPvxTest, ATakenPortIsNotBound) {
  Listener first("127.0.0.1");
  ASSERT_EQ(first.result, kSocketOk);
  KXSocketIPvx second;
  // A copy, because Listen may write to its port argument. `first` stays in scope and keeps the
  // port taken.
  unsigned port = first.port;
  testing::internal::CaptureStderr();
  EXPECT_EQ(second.Listen("127.0.0.1", port, 16), kSocketFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not bind\n");
  EXPECT_FALSE(second.listening());
  // A failed Listen must leave no half-made socket behind in either descriptor.
  EXPECT_LT(second.primaryDescriptor(), 0);
  EXPECT_LT(second.secondaryDescriptor(), 0);
}

TEST(KXSocketIPvxTest, AFailedListenKeepsItsReasonAndASuccessClearsIt) {
  Listener taken("127.0.0.1");
  ASSERT_EQ(taken.result, kSocketOk);
  EXPECT_EQ(taken.socket.listenFailure(), "");
  struct Case {
    const char *what;
    std::string address;
    unsigned port;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a port another socket listens on", "127.0.0.1", taken.port, "Address already in use"},
      // An address of the documentation range, on no host.
      {"an address that is not on this host", "192.0.2.7", 0, "Cannot assign requested address"},
      {"a name that does not resolve", "no-such-host.invalid", 0,
       "the address cannot be resolved ("},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXSocketIPvx socket;
    // Copied for the call, since the case is const and Listen needs a variable it can write to.
    unsigned port = c.port;
    testing::internal::CaptureStderr();
    EXPECT_EQ(socket.Listen(c.address, port, 16), kSocketFailed);
    // Ends the capture even though the text is not compared; googletest allows one stderr capture
    // at a time, so the next round could not start its own.
    testing::internal::GetCapturedStderr();
    // Only the beginning is compared, because what follows the opening parenthesis is the
    // resolver's own wording and differs between hosts.
    EXPECT_EQ(socket.listenFailure().substr(0, c.reason.size()), c.reason)
        << socket.listenFailure();
  }
  // The same object fails first and then succeeds. A fresh one would have an empty reason anyway
  // and prove nothing about clearing.
  KXSocketIPvx again;
  unsigned port = taken.port;
  testing::internal::CaptureStderr();
  ASSERT_EQ(again.Listen("127.0.0.1", port, 16), kSocketFailed);
  testing::internal::GetCapturedStderr();
  // Back to 0, so that the second attempt asks for a free port and not for the taken one again.
  port = 0;
  ASSERT_EQ(again.Listen("127.0.0.1", port, 16), kSocketOk);
  EXPECT_EQ(again.listenFailure(), "");
}

TEST(KXSocketIPvxTest, APortLeftInTimeWaitIsBoundAgainAtOnce) {
  unsigned port = 0;
  {
    Listener first("127.0.0.1");
    ASSERT_EQ(first.result, kSocketOk);
    port = first.port;
    Pair pair;
    ASSERT_TRUE(pair.open(first, "127.0.0.1"));
    // The server side closes first, so its end of the connection waits in TIME_WAIT.
    pair.server.reset();
    // Returning "" shows that the client has seen the server's close before its own end is closed,
    // which fixes the order of the two closes. The block then ends and closes the listener too, so
    // no open socket holds the port.
    EXPECT_EQ(receiveAll(pair.client, 1), "");
  }
  KXSocketIPvx second;
  unsigned samePort = port;
  // Linux refuses to bind a port with a connection in TIME_WAIT unless SO_REUSEADDR is set, so a
  // server restarted on its old port depends on this.
  EXPECT_EQ(second.Listen("127.0.0.1", samePort, 16), kSocketOk);
  EXPECT_EQ(samePort, port);
}

TEST(KXSocketIPvxTest, AcceptWithNothingPendingTimesOut) {
  Listener listener("127.0.0.1");
  ASSERT_EQ(listener.result, kSocketOk);
  KXSocketIPvx peer;
  // The wait is only 10 milliseconds because running out of time is the expected result here.
  EXPECT_EQ(listener.socket.Accept(&peer, 10, kAcceptAll), -1);
  EXPECT_LT(peer.primaryDescriptor(), 0);
}

TEST(KXSocketIPvxTest, ARefusingFilterClosesThePeer) {
  Listener listener("127.0.0.1");
  ASSERT_EQ(listener.result, kSocketOk);
  std::string seenHost;
  std::string seenPort;
  // A refusal and a timeout both make Accept return -1. The values recorded here prove that the
  // filter was really asked and what it was told about the peer.
  const KXAcceptFilter refuse = [&](KXHostInfo_t peer) {
    seenHost = peer.host;
    seenPort = peer.port;
    return false;
  };
  KXSocketIPvx client;
  // Connect succeeds although the peer will be refused: the filter runs inside Accept, after the
  // kernel has completed the connection.
  ASSERT_EQ(client.Connect("127.0.0.1", listener.port), kSocketOk);
  KXSocketIPvx refused;
  EXPECT_EQ(listener.socket.Accept(&refused, kWaitMilliseconds, refuse), -1);
  EXPECT_LT(refused.primaryDescriptor(), 0);
  EXPECT_EQ(seenHost, "127.0.0.1");
  EXPECT_FALSE(seenPort.empty());
  // The client sees the end of the stream.
  EXPECT_EQ(receiveAll(client, 1), "");
  // Starts at 7 so that the 0 expected below must have been written by Receive.
  std::uint64_t readCount = 7;
  EXPECT_EQ(client.Receive(&readCount, 1, readCount), kSocketEndOfStream);
  EXPECT_EQ(readCount, 0u);
}

TEST(KXSocketIPvxTest, ReceiveTellsWouldBlockFromEndOfStream) {
  Listener listener("127.0.0.1");
  ASSERT_EQ(listener.result, kSocketOk);
  Pair pair;
  ASSERT_TRUE(pair.open(listener, "127.0.0.1"));
  char buffer[16];
  std::uint64_t readCount = 99;
  // No input and end of stream both give a count of 0, so a caller has to go by the result code to
  // tell them apart.
  EXPECT_EQ(pair.server->Receive(buffer, sizeof(buffer), readCount), kSocketWouldBlock);
  EXPECT_EQ(readCount, 0u);
  EXPECT_EQ(pair.server->ReceiveIfReady(buffer, sizeof(buffer), readCount), kSocketWouldBlock);
  EXPECT_FALSE(pair.server->IsReadable());

  std::uint64_t written = 0;
  EXPECT_EQ(pair.client.Send("ping", 4, written), kSocketOk);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(receiveAll(*pair.server, 4), "ping");

  pair.client.Shutdown();
  // The closed stream counts as readable although no byte is waiting; the Receive that follows is
  // what turns this into an end of stream.
  ASSERT_EQ(pair.server->WaitPrimaryReadable(kWaitMilliseconds), 1);
  EXPECT_TRUE(pair.server->readableFlag());
  EXPECT_EQ(pair.server->Receive(buffer, sizeof(buffer), readCount), kSocketEndOfStream);
  EXPECT_EQ(readCount, 0u);
}

TEST(KXSocketIPvxTest, SendVectorWritesSeveralPiecesInOrder) {
  Listener listener("127.0.0.1");
  ASSERT_EQ(listener.result, kSocketOk);
  Pair pair;
  ASSERT_TRUE(pair.open(listener, "127.0.0.1"));
  char head[] = "HEAD|";
  char body[] = "BODY";
  // The lengths leave out the terminating zeros: 5 bytes of head and 4 of body make the 9 expected
  // in `written`.
  iovec pieces[] = {{head, 5}, {body, 4}};
  std::uint64_t written = 0;
  EXPECT_EQ(pair.server->SendVector(pieces, 2, written), kSocketOk);
  EXPECT_EQ(written, 9u);
  EXPECT_EQ(receiveAll(pair.client, 9), "HEAD|BODY");
}

TEST(KXSocketIPvxTest, WritingToAPeerThatHasGoneFailsWithoutASignal) {
  Listener listener("127.0.0.1");
  ASSERT_EQ(listener.result, kSocketOk);
  auto client = std::make_unique<KXSocketIPvx>();
  ASSERT_EQ(client->Connect("127.0.0.1", listener.port), kSocketOk);
  KXSocketIPvx server;
  ASSERT_GE(listener.socket.Accept(&server, kWaitMilliseconds, kAcceptAll), 0);
  client.reset(); // closes the peer
  const std::string block(64 * 1024, 'x');
  int result = kSocketOk;
  // The first writes after the close can still succeed, since the kernel accepts bytes until the
  // peer's reset has arrived. The loop therefore goes on until a write fails, with a limit so that
  // it ends in any case.
  for (int attempt = 0; attempt < 1000 && result == kSocketOk; ++attempt) {
    std::uint64_t written = 0;
    result = server.Send(block.data(), block.size(), written);
  }
  // The process is still here: the write failed instead of raising SIGPIPE.
  EXPECT_EQ(result, kSocketShortWrite);
}

TEST(KXSocketIPvxTest, SendWithoutDescriptorReportsNoSocket) {
  KXSocketIPvx socket;
  std::uint64_t written = 42;
  testing::internal::CaptureStderr();
  // Without a descriptor the result is still kSocketOk and `written` keeps its old 42; the line on
  // stderr is what marks this case.
  EXPECT_EQ(socket.Send("x", 1, written), kSocketOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no socket\n");
  EXPECT_EQ(written, 42u);
}

TEST(KXSocketIPvxTest, ConnectFailuresAreReported) {
  // A port the system has just handed out and whose listener is closed again, so a connection to
  // it is refused.
  unsigned closedPort = 0;
  {
    Listener listener("127.0.0.1");
    ASSERT_EQ(listener.result, kSocketOk);
    closedPort = listener.port;
  }

  KXSocketIPvx refused;
  testing::internal::CaptureStderr();
  EXPECT_EQ(refused.Connect("127.0.0.1", closedPort), kSocketNotConnected);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not connect, fd: -1\n");
  EXPECT_LT(refused.primaryDescriptor(), 0);

  KXSocketIPvx unknown;
  testing::internal::CaptureStderr();
  EXPECT_EQ(unknown.Connect("no-such-host.invalid", 80), kSocketNotConnected);
  // Finding the prefix at position 0 is a starts-with check; the resolver's message after it
  // varies between systems.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("getaddrinfo: ", 0), 0u);
}

TEST(KXUDPSocketTest, SendsAndReceivesDatagramsOnLoopback) {
  // The peer: a plain datagram socket on a port the system chooses.
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in peerAddress{};
  peerAddress.sin_family = AF_INET;
  peerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr *>(&peerAddress), sizeof peerAddress), 0);
  // The bind asked for port 0, so the real port has to be read back before anything can be sent to
  // it.
  socklen_t length = sizeof peerAddress;
  ::getsockname(peer, reinterpret_cast<sockaddr *>(&peerAddress), &length);

  KXUDPSocket socket(0);
  ASSERT_GE(socket.Open(), 0);
  ASSERT_EQ(socket.Connect("127.0.0.1", ntohs(peerAddress.sin_port)), 0);
  char buffer[64] = {};
  int readCount = -1;
  // Nothing there yet: no bytes, and not the end of the stream.
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer, readCount), 0);
  EXPECT_EQ(readCount, 0);
  EXPECT_FALSE(socket.endOfStream());

  EXPECT_EQ(socket.Send("ping", 4), 0);
  // The tested socket's own port is not known here. recvfrom records it, and the reply is sent to
  // that address.
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  ASSERT_EQ(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender),
                       &senderLength),
            4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(::sendto(peer, "pong!", 5, 0, reinterpret_cast<sockaddr *>(&sender), senderLength), 5);
  // Receive does not wait, as the empty read above showed, so the test polls until the reply has
  // arrived.
  pollfd waitSet{socket.descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&waitSet, 1, 20000), 1);
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer, readCount), 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(readCount)), "pong!");
  ::close(peer);
}

TEST(KXUDPSocketTest, RefusesWhatItCannotDo) {
  KXUDPSocket none(1); // made without a socket on purpose
  EXPECT_EQ(none.Open(), -1);
  EXPECT_EQ(none.descriptor(), -1);
  KXUDPSocket socket(0);
  ASSERT_GE(socket.Open(), 0);
  // An unresolvable name gives 2 while a failed Open gives -1, so success is best recognised by
  // comparing with 0.
  EXPECT_EQ(socket.Connect("no-such-host.invalid", 9), 2);
}
