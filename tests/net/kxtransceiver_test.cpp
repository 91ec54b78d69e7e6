// Tests of the engine: registries, server creation, routing refusals, the socket table, the
// housekeeping of idle connections and the end of every thread.
#include "net/kxtransceiver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <mutex>
#include <set>
#include <thread>

#include "common/kxtransceiver_testing.h"
#include "core/kxexception.h"

namespace {

using kxtest::getRequest;
using kxtest::okAnswer;
using kxtest::RawClient;

std::size_t threadCount() {
  std::size_t count = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return 0;
  while (dirent *entry = readdir(tasks))
    count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return count;
}

// An engine and a registered handler without any server.
class TransceiverTest : public ::testing::Test {
protected:
  void SetUp() override {
    client_ = std::make_shared<KXTransceiverClient>(events_.callback(),
                                                    std::map<std::string, std::string>{});
    ASSERT_EQ(transceiver_->registerClient(client_), client_);
  }
  void TearDown() override {
    transceiver_.reset();
    scheduler_.reset();
  }

  kxtest::EventRecorder events_;
  std::unique_ptr<KXGavetaScheduler2> scheduler_ = std::make_unique<KXGavetaScheduler2>();
  std::unique_ptr<KXTransceiver> transceiver_ = std::make_unique<KXTransceiver>(*scheduler_);
  std::shared_ptr<KXTransceiverClient> client_;
};

TEST_F(TransceiverTest, RegistersAHandlerOnce) {
  EXPECT_EQ(transceiver_->registerClient(client_), nullptr);
  EXPECT_EQ(transceiver_->registerClient(nullptr), nullptr);
  EXPECT_EQ(transceiver_->findClient(client_->jobId()), client_);
  EXPECT_EQ(client_->transceiver(), transceiver_.get());
  transceiver_->unregisterClient(client_);
  EXPECT_EQ(transceiver_->findClient(client_->jobId()), nullptr);
  EXPECT_EQ(client_->transceiver(), nullptr);
}

TEST_F(TransceiverTest, RefusesEmptySocketsAndStartsNoLoop) {
  std::shared_ptr<KXSocketIPvx> socket;
  try {
    transceiver_->_addTCPSocket(socket, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "socket and connection must be defined");
  }
  EXPECT_EQ(transceiver_->receiveJobNumber(), 0u);
  EXPECT_EQ(transceiver_->sendJobNumber(), 0u);
}

TEST_F(TransceiverTest, PrintsOnlyTheLoggingValueOfEvent7) {
  testing::internal::CaptureStdout();
  transceiver_->printLogMessage(KXServerCallback_t{kServerEventLogging, {{"logging", "a line"}}});
  transceiver_->printLogMessage(KXServerCallback_t{kServerEventLogging, {}});
  transceiver_->printLogMessage(KXServerCallback_t{kServerEventListening, {{"logging", "no"}}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a line\n");
}

#if !VORKATWO_WITH_TLS
TEST_F(TransceiverTest, MakesNoHTTPSServerInABuildWithoutTLS) {
  auto header = std::make_shared<KXXServerHeader>(kProtocolHTTPS);
  header->setSetting("tcp_port", "0");
  header->setSetting("cacertificate", "cacert.pem");
  header->setSetting("privatekey", "privkey.pem");
  testing::internal::CaptureStdout();
  EXPECT_EQ(client_->openServer(header), header->jobId());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown protocol!! (3)\n");
  EXPECT_FALSE(header->server());
  EXPECT_EQ(transceiver_->serverCount(), 0u);
  EXPECT_TRUE(events_.events().empty());
}
#endif

TEST_F(TransceiverTest, CreatesOneServerPerHeaderAndOnlyForKnownProtocols) {
  for (int protocol : {kProtocolFile, 8}) {
    SCOPED_TRACE(protocol);
    auto header = std::make_shared<KXXServerHeader>(protocol);
    testing::internal::CaptureStdout();
    EXPECT_EQ(client_->openServer(header), header->jobId());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown protocol!! (3)\n");
    EXPECT_FALSE(header->server());
  }
  auto header = std::make_shared<KXXServerHeader>(kProtocolHTTP);
  header->setSetting("tcp_port", "0");
  EXPECT_EQ(client_->openServer(header), header->jobId());
  EXPECT_EQ(client_->openServer(header), header->jobId());
  EXPECT_EQ(transceiver_->serverCount(), 1u);
  ASSERT_TRUE(header->server());
  const auto created = events_.events();
  ASSERT_EQ(kxtest::EventRecorder::countOf(created, kServerEventCreated), 1u);
  EXPECT_EQ(created.front().values,
            (std::map<std::string, std::string>{{"ID", header->server()->jobId()},
                                                {"protocol", "HTTP/HTTPS"},
                                                {"roll", "server"}}));
  EXPECT_EQ(transceiver_->createServer(*client_, nullptr, events_.callback()), "");

  KXTransceiverClient stranger(events_.callback(), {});
  auto other = std::make_shared<KXXServerHeader>(kProtocolHTTP);
  EXPECT_EQ(transceiver_->createServer(stranger, other, events_.callback()), other->jobId());
  EXPECT_FALSE(other->server());
}

TEST_F(TransceiverTest, SendRefusesWhatItCannotCarry) {
  const std::string &refused = KXJob::commonErrorChannel();
  EXPECT_EQ(transceiver_->send(*client_, nullptr, events_.callback(), "", true), refused);

  auto request = std::make_shared<KXXHeader>(kMethodGet, false, kProtocolHTTP);
  request->setKind(kKindRequest);
  EXPECT_EQ(transceiver_->send(*client_, request, events_.callback(), "", true), refused);
  KXTransceiverClient stranger(events_.callback(), {});
  auto answer = request->makeResponse();
  EXPECT_EQ(transceiver_->send(stranger, answer, events_.callback(), "", true), refused);

  // Taken, but nothing is sent: no server or connection on its route, or an unknown kind.
  EXPECT_EQ(transceiver_->send(*client_, answer, events_.callback(), "c", true), answer->jobId());
  EXPECT_EQ(answer->replyChannel(), "c");
  auto unknownKind = std::make_shared<KXXHeader>(kMethodGet, false, kProtocolHTTP);
  EXPECT_EQ(transceiver_->send(*client_, unknownKind, events_.callback(), "", true),
            unknownKind->jobId());
  auto vorkas = std::make_shared<KXXHeader>(kMethodAnswer, false, kProtocolVORKAS);
  vorkas->setKind(kKindAnswer);
  testing::internal::CaptureStdout();
  EXPECT_EQ(transceiver_->send(*client_, vorkas, events_.callback(), "", true), vorkas->jobId());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown protocol!! (1)\n");
  EXPECT_TRUE(kxtest::EventRecorder::countOf(events_.events(), kServerEventLogging) == 0);
}

TEST(TransceiverSocketTest, RemovesAConnectionWhosePeerCloses) {
  kxtest::TempDirectory base;
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}});
  const unsigned port = server.waitListening();
  ASSERT_NE(port, 0u);
  {
    RawClient first(port);
    RawClient second(port);
    ASSERT_TRUE(server.events().waitForCount(kServerEventAccepted, 2));
    EXPECT_EQ(server.transceiver().connectionCount(), 2u);
    const std::uint64_t receiveJob = server.transceiver().receiveJobNumber();
    EXPECT_NE(receiveJob, 0u);
    EXPECT_NE(server.transceiver().sendJobNumber(), 0u);
    RawClient third(port);
    ASSERT_TRUE(server.events().waitForCount(kServerEventAccepted, 3));
    EXPECT_EQ(server.transceiver().receiveJobNumber(), receiveJob);
  }
  EXPECT_TRUE(kxtest::eventually([&] {
    return server.transceiver().connectionCount() == 0 && server.transceiver().socketCount() == 0;
  }));
  // The loops serve the next connection as before.
  base.write("a.txt", "a");
  RawClient again(port);
  ASSERT_TRUE(again.send(getRequest("/a.txt")));
  EXPECT_EQ(again.readAnswer().whole(), okAnswer("a"));
}

TEST(TransceiverSocketTest, ConnectionsAreServedOnSeveralLoopsEachOnItsOwn) {
  kxtest::TempDirectory base;
  base.write("a.txt", "a");
  constexpr std::size_t kLoops = 4;
  // The thread that reports an answer's log line is the one that answered it.
  std::mutex mutex;
  std::set<int> loops;
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}}, nullptr, {}, kProtocolHTTP,
                                {}, kLoops);
  ASSERT_EQ(server.transceiver().loopCount(), kLoops);
  server.events().setAfterEach([&](KXServerCallback_t &event) {
    if (event.event != kServerEventLogging)
      return;
    std::lock_guard<std::mutex> lock(mutex);
    loops.insert(KXTransceiver::currentLoopIndex());
  });
  const unsigned port = server.waitListening();
  ASSERT_NE(port, 0u);
  EXPECT_EQ(KXTransceiver::currentLoopIndex(), -1);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int index = 0; index < 32; ++index)
    clients.push_back(std::make_unique<RawClient>(port));
  for (auto &client : clients) {
    ASSERT_TRUE(client->send(getRequest("/a.txt")));
    EXPECT_EQ(client->readAnswer().whole(), okAnswer("a"));
  }
  // A line is reported once its answer is on its way.
  ASSERT_TRUE(server.events().waitForCount(kServerEventLogging, clients.size()));
  std::lock_guard<std::mutex> lock(mutex);
  // Answered on the loops' own threads, and not all on one: 32 connections all landing on one of
  // four loops by their ids' hash is as good as impossible.
  EXPECT_EQ(loops.count(-1), 0u);
  EXPECT_GE(loops.size(), 2u);
  for (int loop : loops) {
    EXPECT_GE(loop, 0);
    EXPECT_LT(loop, static_cast<int>(kLoops));
  }
}

TEST(TransceiverSocketTest, UnregisteringAHandlerStopsItsServers) {
  kxtest::TempDirectory base;
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}});
  const unsigned port = server.waitListening();
  ASSERT_NE(port, 0u);
  server.transceiver().unregisterClient(server.clientPointer());
  EXPECT_TRUE(kxtest::eventually([&] { return !RawClient(port).connected(); }));
}

TEST(TransceiverHousekeepingTest, ClosesAConnectionThatStaysIdlePastItsTimeout) {
  kxtest::TempDirectory base;
  kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}});
  const unsigned port = server.waitListening();
  ASSERT_NE(port, 0u);
  kxtest::RecordingJob owner;
  auto socket = std::make_shared<KXSocketIPvx>();
  ASSERT_EQ(socket->Connect("127.0.0.1", port), kSocketOk);
  auto connection = std::make_shared<KXTransceiverConnection>(
      server.transceiver(), owner.jobId(), owner.jobId(), KXServerCallback_t{},
      [](KXTransceiver &engine, KXTransceiverConnection *closed) {
        engine._removeTCPSocket(closed->jobId());
      },
      1000);
  const std::string id = server.transceiver()._addTCPSocket(socket, connection);
  connection.reset();
  socket.reset();
  EXPECT_TRUE(owner.waitFor(kKXJobMessageTimedOut, id, 1));
  // The owner is also the notify target: two removal notices.
  EXPECT_TRUE(owner.waitFor(kKXJobMessageRemoved, id, 2));
  EXPECT_FALSE(server.transceiver().findConnection(id));
}

// A listening socket on 127.0.0.1 whose one peer the test reads from itself.
class SlowReader {
public:
  SlowReader() { listening_ = kxtest::listenLoopback(1, port_); }
  ~SlowReader() {
    if (peer_ >= 0)
      ::close(peer_);
    ::close(listening_);
  }
  unsigned port() const { return port_; }
  int peer() const { return peer_; }
  void acceptPeer() {
    peer_ = ::accept(listening_, nullptr, nullptr);
    const int small = 16384;
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // Reads `total` bytes in slices, pausing between them; the bytes read before the peer closed.
  std::size_t readSlowly(std::size_t total, std::size_t slice, std::chrono::milliseconds pause) {
    std::size_t received = 0;
    std::vector<char> chunk(slice);
    while (received < total) {
      pollfd waitSet{peer_, POLLIN, 0};
      if (::poll(&waitSet, 1, static_cast<int>(kxtest::kWaitLimit.count() * 1000)) <= 0)
        break;
      const ssize_t bytesRead = ::recv(peer_, chunk.data(), chunk.size(), 0);
      if (bytesRead <= 0)
        break;
      received += static_cast<std::size_t>(bytesRead);
      std::this_thread::sleep_for(pause);
    }
    return received;
  }

private:
  int listening_ = -1;
  int peer_ = -1;
  unsigned port_ = 0;
};

TEST(TransceiverHousekeepingTest, BytesLeavingKeepAConnectionFromTimingOut) {
  KXGavetaScheduler2 scheduler;
  KXTransceiver transceiver(scheduler);
  kxtest::RecordingJob owner;
  SlowReader reader;
  auto socket = std::make_shared<KXSocketIPvx>();
  ASSERT_EQ(socket->Connect("127.0.0.1", reader.port()), kSocketOk);
  reader.acceptPeer();
  // A time-out of 1 s, and a download that the reader stretches over several seconds; most of it
  // waits in the kernel's send buffer, where the queue no longer sees it leave.
  auto connection = std::make_shared<KXTransceiverConnection>(
      transceiver, owner.jobId(), owner.jobId(), KXServerCallback_t{},
      [](KXTransceiver &engine, KXTransceiverConnection *closed) {
        engine._removeTCPSocket(closed->jobId());
      },
      1000000);
  const std::size_t total = 4u << 20;
  std::uint64_t written = 0;
  const std::string part(1u << 20, 'd');
  for (std::size_t queued = 0; queued < total; queued += part.size())
    connection->queueBytes(part.data(), part.size(), written);
  transceiver._addTCPSocket(socket, connection);
  transceiver.notifySendLoop();
  // Only the engine holds them now: closing the connection closes the socket.
  connection.reset();
  socket.reset();
  EXPECT_EQ(reader.readSlowly(total, 256u << 10, std::chrono::milliseconds(20)), total);
}

// A connection whose socket's kernel queue the test fills while the peer reads nothing.
class TransceiverKernelQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(socket_.Connect("127.0.0.1", reader_.port()), kSocketOk);
    reader_.acceptPeer();
  }
  void fillKernelQueue() {
    const std::string part(64u << 10, 'q');
    std::uint64_t written = 1;
    while (written > 0)
      socket_.Send(part.data(), part.size(), written);
  }

  KXGavetaScheduler2 scheduler_;
  KXTransceiver transceiver_{scheduler_};
  kxtest::RecordingJob owner_;
  SlowReader reader_;
  KXSocketIPvx socket_;
  KXTransceiverConnection connection_{
      transceiver_, owner_.jobId(), owner_.jobId(), KXServerCallback_t{}, {}, 1000000};
};

TEST_F(TransceiverKernelQueueTest, BytesDrainingFromTheKernelQueueCountAsTraffic) {
  // Nothing queued in the kernel: the deadline may end the connection.
  EXPECT_FALSE(connection_.sendQueueStillDraining(socket_.descriptor()));
  fillKernelQueue();
  EXPECT_TRUE(connection_.sendQueueStillDraining(socket_.descriptor()));  // it grew
  EXPECT_FALSE(connection_.sendQueueStillDraining(socket_.descriptor())); // it stands still
  EXPECT_GT(reader_.readSlowly(256u << 10, 64u << 10, std::chrono::milliseconds(0)), 0u);
  EXPECT_TRUE(
      kxtest::eventually([&] { return connection_.sendQueueStillDraining(socket_.descriptor()); }));
  EXPECT_FALSE(connection_.sendQueueStillDraining(-1));
}

TEST_F(TransceiverKernelQueueTest, ADrainingKernelQueueRestartsAnExpiredDeadline) {
  fillKernelQueue();
  // The deadline passes while the kernel holds the bytes, as the housekeeping thread sees it.
  ASSERT_TRUE(kxtest::eventually([&] { return connection_.isTimedOut(); }));
  ASSERT_TRUE(connection_.sendQueueStillDraining(socket_.descriptor()));
  // The deadline lies a whole time-out ahead again: the next questions find it running.
  EXPECT_FALSE(connection_.isTimedOut());
  EXPECT_FALSE(connection_.isTimedOut());
  EXPECT_TRUE(connection_.isActive());
}

// A connection that holds received pieces of its own, as a TLS connection may hold decrypted
// bytes that no socket readiness announces, and that may ask for a writable turn without output.
class HoldingConnection : public KXTransceiverConnection {
public:
  using KXTransceiverConnection::KXTransceiverConnection;

  void hold(int pieces) { held_.fetch_add(pieces); }
  void askForAWritableTurn() { wantsWritable_.store(true); }
  int writableTurns() const { return writableTurns_.load(); }

  std::int64_t readFromSocket(KXSocketIPvx &socket) override {
    if (held_.load() == 0)
      return KXTransceiverConnection::readFromSocket(socket);
    held_.fetch_sub(1);
    appendInput("p", 1);
    return 1;
  }
  bool wantsReadTurn() override { return held_.load() > 0; }
  bool wantsWriteTurn() override { return wantsWritable_.load() || hasPendingOutput(); }
  void writeToSocket(KXSocketIPvx &socket) override {
    if (wantsWritable_.exchange(false))
      writableTurns_.fetch_add(1);
    KXTransceiverConnection::writeToSocket(socket);
  }

private:
  std::atomic<int> held_{0};
  std::atomic<bool> wantsWritable_{false};
  std::atomic<int> writableTurns_{0};
};

// A holding connection in an engine's socket table, on a socket whose peer never sends.
class TransceiverTurnTest : public ::testing::Test {
protected:
  void SetUp() override {
    socket_ = std::make_shared<KXSocketIPvx>();
    ASSERT_EQ(socket_->Connect("127.0.0.1", reader_.port()), kSocketOk);
    reader_.acceptPeer();
    connection_ = std::make_shared<HoldingConnection>(
        transceiver_, owner_.jobId(), owner_.jobId(), KXServerCallback_t{},
        [](KXTransceiver &engine, KXTransceiverConnection *closed) {
          engine._removeTCPSocket(closed->jobId());
        });
  }

  KXGavetaScheduler2 scheduler_;
  KXTransceiver transceiver_{scheduler_};
  kxtest::RecordingJob owner_;
  SlowReader reader_;
  std::shared_ptr<KXSocketIPvx> socket_;
  std::shared_ptr<HoldingConnection> connection_;
};

TEST_F(TransceiverTurnTest, BytesHeldInsideAConnectionAreReadWithoutSocketReadiness) {
  connection_->hold(3);
  const std::string id = transceiver_._addTCPSocket(socket_, connection_);
  EXPECT_TRUE(owner_.waitFor(kKXJobMessageDataArrived, id, 3));
  // Held later, on another thread: the connection asks for the turn itself.
  connection_->hold(2);
  transceiver_.requestReadTurn("no such connection");
  transceiver_.requestReadTurn(id);
  EXPECT_TRUE(owner_.waitFor(kKXJobMessageDataArrived, id, 5));
  EXPECT_EQ(connection_->inputSize(), 5u);
  EXPECT_EQ(transceiver_.connectionCount(), 1u);
}

TEST_F(TransceiverTurnTest, AConnectionGetsTheWritableTurnItAsksForWithoutPendingOutput) {
  transceiver_._addTCPSocket(socket_, connection_);
  connection_->askForAWritableTurn();
  EXPECT_FALSE(connection_->hasPendingOutput());
  transceiver_.notifySendLoop();
  EXPECT_TRUE(kxtest::eventually([&] { return connection_->writableTurns() == 1; }));
}

TEST_F(TransceiverTurnTest, AConnectionWhoseOwnerAnswersAfterTheEndOfInputStaysAtIt) {
  for (const bool answersAfterEnd : {false, true}) {
    SCOPED_TRACE(answersAfterEnd);
    SlowReader reader;
    auto socket = std::make_shared<KXSocketIPvx>();
    ASSERT_EQ(socket->Connect("127.0.0.1", reader.port()), kSocketOk);
    reader.acceptPeer();
    auto connection = std::make_shared<KXTransceiverConnection>(
        transceiver_, owner_.jobId(), owner_.jobId(), KXServerCallback_t{},
        [](KXTransceiver &engine, KXTransceiverConnection *closed) {
          engine._removeTCPSocket(closed->jobId());
        });
    if (answersAfterEnd)
      connection->setAnswersAfterEndOfInput();
    const std::string id = transceiver_._addTCPSocket(socket, connection);
    // The peer ends its input and waits for what comes.
    ASSERT_EQ(::shutdown(reader.peer(), SHUT_WR), 0);
    if (!answersAfterEnd) {
      EXPECT_TRUE(kxtest::eventually([&] { return !transceiver_.findConnection(id); }));
      continue;
    }
    ASSERT_TRUE(owner_.waitFor(kKXJobMessageDataArrived, id, 1));
    EXPECT_TRUE(connection->inputEnded());
    EXPECT_EQ(transceiver_.findConnection(id), connection);
    std::uint64_t queued = 0;
    connection->queueBytes("late", 4, queued);
    connection->closeAfterOutput();
    transceiver_.notifyOutput(id, true);
    EXPECT_EQ(reader.readSlowly(4, 4, std::chrono::milliseconds(0)), 4u);
    EXPECT_TRUE(kxtest::eventually([&] { return !transceiver_.findConnection(id); }));
  }
}

TEST(TransceiverOutputTest, LogLinesOfSeveralThreadsNeverInterleave) {
  KXGavetaScheduler2 scheduler;
  KXTransceiver transceiver(scheduler);
  testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  for (char mark : {'a', 'b', 'c', 'd'})
    writers.emplace_back([&transceiver, mark] {
      for (int line = 0; line < 200; ++line)
        transceiver.printLogMessage(
            KXServerCallback_t{kServerEventLogging, {{"logging", std::string(3000, mark)}}});
    });
  for (auto &writer : writers)
    writer.join();
  const std::string output = testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  for (std::size_t start = 0; start < output.size(); ++lines) {
    const std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = output.substr(start, end - start);
    ASSERT_EQ(line, std::string(3000, line[0]));
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(TransceiverLifetimeTest, DestructionEndsEveryThread) {
  const std::size_t threadsBefore = threadCount();
  {
    kxtest::TempDirectory base;
    base.write("a.txt", "a");
    kxtest::LoopbackServer server({{"_baseDirectoryHTTP", base.path()}});
    const unsigned port = server.waitListening();
    ASSERT_NE(port, 0u);
    RawClient client(port);
    ASSERT_TRUE(client.send(getRequest("/a.txt")));
    ASSERT_EQ(client.readAnswer().whole(), okAnswer("a"));
    EXPECT_GT(threadCount(), threadsBefore);
    server.stop();
    EXPECT_TRUE(client.waitClosed());
  }
  EXPECT_EQ(threadCount(), threadsBefore);
}

} // namespace
