// Tests of KXTransceiverConnection: input, arrival notices, queued output, closing, deadline.
#include "net/kxtransceiverconnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kxtransceiver_testing.h"
#include "core/kxgavetascheduler2.h"
#include "net/kxcoreservices.h"
#include "net/kxsocketipvx.h"
#include "net/kxtransceiver.h"

namespace {

constexpr auto kWait = std::chrono::seconds(10);

// A job on the bus that keeps every message it receives.
class MessageRecorder : public KXJob {
public:
  MessageRecorder() { openChannel("connection-test"); }
  ~MessageRecorder() override { unregister(); }

  bool onMessage(const KXJobMessage &message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    arrived_.notify_all();
    return true;
  }

  // Posts a marker and answers every message that arrived before it. The bus delivers in posting
  // order, so anything posted before the marker is in the answer.
  std::vector<KXJobMessage> messagesBeforeMarker() {
    KXPostMessage(jobId(), KXJobMessage("marker", 0, ""));
    std::unique_lock<std::mutex> lock(mutex_);
    const bool marked = arrived_.wait_for(
        lock, kWait, [&] { return !messages_.empty() && messages_.back().subject == "marker"; });
    EXPECT_TRUE(marked);
    std::vector<KXJobMessage> before(messages_.begin(), messages_.end());
    if (marked)
      before.pop_back();
    messages_.clear();
    return before;
  }

private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<KXJobMessage> messages_;
};

// A socket that reads scripted pieces and takes a limited number of bytes per write.
class ScriptedSocket : public KXSocketIPvx {
public:
  struct Read {
    int result;
    std::string bytes;
  };

  int Receive(void *buffer, std::uint64_t capacity, std::uint64_t &readCount) override {
    readCount = 0;
    if (reads.empty())
      return kSocketWouldBlock;
    Read next = reads.front();
    reads.pop_front();
    EXPECT_LE(next.bytes.size(), capacity);
    std::memcpy(buffer, next.bytes.data(), next.bytes.size());
    readCount = next.bytes.size();
    return next.result;
  }

  int SendVector(const struct iovec *pieces, int pieceCount, std::uint64_t &written) override {
    written = 0;
    ++writes;
    for (int index = 0; index < pieceCount && written < bytesPerWrite; ++index) {
      const std::size_t taken =
          std::min<std::size_t>(pieces[index].iov_len, bytesPerWrite - written);
      sent.append(static_cast<const char *>(pieces[index].iov_base), taken);
      written += taken;
    }
    return kSocketOk;
  }

  std::deque<Read> reads;
  std::uint64_t bytesPerWrite = 1 << 20;
  std::string sent;
  int writes = 0;
};

// A connection that counts the restarts of its idle deadline.
class CountingConnection : public KXTransceiverConnection {
public:
  using KXTransceiverConnection::KXTransceiverConnection;
  void restartTimeout() override {
    ++restarts;
    KXTransceiverConnection::restartTimeout();
  }
  int restarts = 0;
};

class KXTransceiverConnectionTest : public ::testing::Test {
protected:
  std::shared_ptr<CountingConnection> makeConnection() {
    KXServerCallback_t record;
    record.event = kServerEventAccepted;
    record.values["remoteaddress"] = "127.0.0.1";
    return std::make_shared<CountingConnection>(
        transceiver_, recorder_.jobId(), "notify", record,
        [this](KXTransceiver &transceiver, KXTransceiverConnection *connection) {
          EXPECT_EQ(&transceiver, &transceiver_);
          closedIds_.push_back(connection->jobId());
        });
  }

  static std::unique_ptr<KXStringBuf> bufferOf(const std::string &text) {
    return std::make_unique<KXStringBuf>(text);
  }

  // A connected pair over loopback; the server side has a small send buffer, so that a large
  // answer cannot leave in one write.
  static void connectOverLoopback(KXSocketIPvx &client, KXSocketIPvx &server) {
    KXSocketIPvx listener;
    unsigned port = 0;
    ASSERT_EQ(listener.Listen("127.0.0.1", port, 4), kSocketOk);
    ASSERT_EQ(client.Connect("127.0.0.1", port), kSocketOk);
    ASSERT_GE(listener.Accept(&server, 5000, nullptr), 0);
    const int small = 65536;
    setsockopt(server.primaryDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  }

  KXGavetaScheduler2 scheduler_;
  KXTransceiver transceiver_{scheduler_};
  MessageRecorder recorder_;
  std::vector<std::string> closedIds_;
};

} // namespace

TEST_F(KXTransceiverConnectionTest, AppendInputAnnouncesEveryArrivalToTheOwner) {
  auto connection = makeConnection();
  connection->touch();
  connection->appendInput(nullptr, 5);
  EXPECT_FALSE(connection->hasUnreadInput());
  EXPECT_TRUE(recorder_.messagesBeforeMarker().empty());
  EXPECT_EQ(connection->restarts, 0);

  connection->appendInput("abc", 3);
  EXPECT_TRUE(connection->hasUnreadInput());
  EXPECT_EQ(connection->restarts, 1);
  const std::vector<KXJobMessage> messages = recorder_.messagesBeforeMarker();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].subject, connection->jobId());
  EXPECT_EQ(messages[0].kind, kKXJobMessageDataArrived);
  EXPECT_EQ(messages[0].text, "");
  EXPECT_EQ(connection->serverRecord().values.at("remoteaddress"), "127.0.0.1");
}

TEST_F(KXTransceiverConnectionTest, ReadFromSocketReadsPiecesAndTellsBlockingFromTheEnd) {
  auto connection = makeConnection();
  ScriptedSocket socket;
  socket.reads = {{kSocketOk, std::string(2048, 'a')},
                  {kSocketOk, std::string(2048, 'b')},
                  {kSocketOk, std::string(100, 'c')}};
  EXPECT_EQ(connection->readFromSocket(socket), 4196);
  const std::vector<KXJobMessage> messages = recorder_.messagesBeforeMarker();
  ASSERT_EQ(messages.size(), 3u);
  for (const KXJobMessage &message : messages) {
    EXPECT_EQ(message.subject, connection->jobId());
    EXPECT_EQ(message.kind, kKXJobMessageDataArrived);
  }
  EXPECT_EQ(connection->restarts, 3);

  // Nothing there yet (EAGAIN): the connection lives on.
  EXPECT_EQ(connection->readFromSocket(socket), 1);
  socket.reads = {{kSocketEndOfStream, ""}};
  EXPECT_EQ(connection->readFromSocket(socket), 0);
  socket.reads = {{kSocketReadFailed, ""}};
  EXPECT_EQ(connection->readFromSocket(socket), -1);
  EXPECT_TRUE(recorder_.messagesBeforeMarker().empty());

  KXStringBuf target;
  EXPECT_EQ(connection->drainInput(target), 4196u);
  EXPECT_EQ(target.UnreadText(),
            std::string(2048, 'a') + std::string(2048, 'b') + std::string(100, 'c'));
  EXPECT_FALSE(connection->hasUnreadInput());
  EXPECT_EQ(connection->inputSize(), 0u);
}

TEST_F(KXTransceiverConnectionTest, QueueBufferTakesOnlyBuffersWithBytes) {
  auto connection = makeConnection();
  auto empty = std::make_unique<KXStringBuf>();
  KXStringBuf *emptyAddress = empty.get();
  connection->queueBuffer(empty);
  EXPECT_EQ(empty.get(), emptyAddress);
  EXPECT_FALSE(connection->hasPendingOutput());
  std::unique_ptr<KXStringBuf> missing;
  connection->queueBuffer(missing);
  EXPECT_FALSE(connection->hasPendingOutput());

  auto head = bufferOf("HEAD");
  connection->queueBuffer(head);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Size(), 0u); // a fresh buffer for the caller
  EXPECT_TRUE(connection->hasPendingOutput());
  EXPECT_EQ(connection->restarts, 3); // every queueing restarts the idle deadline
  std::string peeked;
  connection->peekOutput(peeked);
  EXPECT_EQ(peeked, "HEAD");
}

TEST_F(KXTransceiverConnectionTest, QueueTakenQueuesBuffersWithBytesInOrderAndDropsEmptyOnes) {
  auto connection = makeConnection();
  connection->queueTaken(std::make_unique<KXStringBuf>());
  connection->queueTaken(nullptr);
  EXPECT_FALSE(connection->hasPendingOutput());
  EXPECT_EQ(connection->queuedBufferCount(), 0u);
  connection->queueTaken(bufferOf("HEAD|"));
  connection->queueTaken(bufferOf("BODY"));
  EXPECT_TRUE(connection->hasPendingOutput());
  EXPECT_EQ(connection->queuedBufferCount(), 2u);
  EXPECT_EQ(connection->restarts, 4);

  ScriptedSocket socket;
  while (connection->hasPendingOutput() && socket.writes < 100)
    connection->writeToSocket(socket);
  EXPECT_EQ(socket.sent, "HEAD|BODY");
}

TEST_F(KXTransceiverConnectionTest, PartialWritesLeaveTheRestQueuedInOrder) {
  auto connection = makeConnection();
  auto head = bufferOf("HEAD|");
  auto body = bufferOf("BODY-BYTES");
  connection->queueBuffer(head);
  connection->queueBuffer(body);
  std::uint64_t written = 0;
  connection->queueBytes("|TAIL", 5, written);
  EXPECT_EQ(written, 5u);

  ScriptedSocket socket;
  socket.bytesPerWrite = 3;
  while (connection->hasPendingOutput() && socket.writes < 100)
    connection->writeToSocket(socket);
  EXPECT_EQ(socket.sent, "HEAD|BODY-BYTES|TAIL");
  EXPECT_EQ(socket.writes, 7);
  EXPECT_EQ(connection->queuedBufferCount(), 0u);
}

TEST_F(KXTransceiverConnectionTest, AnEmptyQueuedBufferIsDroppedByTheNextWriteTurn) {
  auto connection = makeConnection();
  std::uint64_t written = 9;
  connection->queueBytes(nullptr, 0, written);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(connection->hasPendingOutput());
  ScriptedSocket socket;
  connection->writeToSocket(socket);
  EXPECT_EQ(socket.sent, "");
  EXPECT_FALSE(connection->hasPendingOutput());
  EXPECT_EQ(connection->queuedBufferCount(), 0u);
  connection->consumeOutput(10); // an empty queue: nothing changes
  EXPECT_FALSE(connection->hasPendingOutput());
}

TEST_F(KXTransceiverConnectionTest, ConsumeOutputDropsTheFrontBufferOnceItIsWritten) {
  auto connection = makeConnection();
  auto first = bufferOf("abc");
  auto second = bufferOf("de");
  connection->queueBuffer(first);
  connection->queueBuffer(second);
  connection->consumeOutput(2);
  std::string peeked;
  connection->peekOutput(peeked);
  EXPECT_EQ(peeked, "c");
  connection->consumeOutput(5); // never more than the front buffer
  EXPECT_EQ(connection->queuedBufferCount(), 1u);
  connection->consumeOutput(2);
  EXPECT_FALSE(connection->hasPendingOutput());
}

TEST_F(KXTransceiverConnectionTest, ResetBuffersDropsInputAndOutput) {
  auto connection = makeConnection();
  connection->appendInput("in", 2);
  auto queued = bufferOf("out");
  connection->queueBuffer(queued);
  connection->resetBuffers();
  EXPECT_FALSE(connection->hasUnreadInput());
  EXPECT_FALSE(connection->hasPendingOutput());
  EXPECT_EQ(connection->queuedBufferCount(), 0u);
  EXPECT_EQ(connection->inputSize(), 0u);

  auto next = bufferOf("next");
  connection->queueBuffer(next);
  ScriptedSocket socket;
  connection->writeToSocket(socket);
  EXPECT_EQ(socket.sent, "next");
}

TEST_F(KXTransceiverConnectionTest, CloseAfterOutputWaitsUntilEverythingIsWritten) {
  auto idle = makeConnection();
  idle->closeAfterOutput();
  EXPECT_EQ(closedIds_, (std::vector<std::string>{idle->jobId()}));
  EXPECT_FALSE(idle->isActive());

  auto busy = makeConnection();
  auto answer = bufferOf("answer");
  busy->queueBuffer(answer);
  busy->closeAfterOutput();
  EXPECT_EQ(closedIds_.size(), 1u);
  ScriptedSocket socket;
  socket.bytesPerWrite = 4;
  busy->writeToSocket(socket);
  EXPECT_EQ(closedIds_.size(), 1u);
  busy->writeToSocket(socket);
  EXPECT_EQ(socket.sent, "answer");
  EXPECT_EQ(closedIds_, (std::vector<std::string>{idle->jobId(), busy->jobId()}));
  busy->close(); // the close callback runs once
  EXPECT_EQ(closedIds_.size(), 2u);
}

TEST_F(KXTransceiverConnectionTest, JoinChannelRecordsTheChannelName) {
  auto connection = makeConnection();
  const std::string channel = recorder_.openChannel("reply");
  EXPECT_TRUE(connection->joinChannel(channel));
  EXPECT_EQ(connection->channelName(), channel);
  EXPECT_TRUE(connection->leaveCurrentChannel(""));
  EXPECT_EQ(connection->channelName(), "");
}

TEST_F(KXTransceiverConnectionTest, LargeAnswerOverLoopbackIsWrittenCompletelyAndInOrder) {
  KXSocketIPvx client;
  KXSocketIPvx server;
  ASSERT_NO_FATAL_FAILURE(connectOverLoopback(client, server));

  auto connection = makeConnection();
  std::string expected;
  for (int index = 0; index < 500000; ++index)
    expected += std::to_string(index) + "\n";
  auto head = bufferOf("HTTP/1.1 200 OK\r\n\r\n");
  auto body = bufferOf(expected);
  expected = "HTTP/1.1 200 OK\r\n\r\n" + expected;
  connection->queueBuffer(head);
  connection->queueBuffer(body);

  // The peer does not read yet: the socket takes part of the answer, the rest stays queued.
  connection->writeToSocket(server);
  ASSERT_TRUE(connection->hasPendingOutput());

  std::string received;
  char buffer[65536];
  while (received.size() < expected.size()) {
    if (connection->hasPendingOutput())
      connection->writeToSocket(server);
    if (client.WaitPrimaryReadable(5000) <= 0)
      break;
    std::uint64_t readCount = 0;
    client.Receive(buffer, sizeof(buffer), readCount);
    received.append(buffer, static_cast<std::size_t>(readCount));
  }
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_FALSE(connection->hasPendingOutput());
}

TEST_F(KXTransceiverConnectionTest, AFileInTheQueueIsSentPieceByPieceInItsPlace) {
  kxtest::TempDirectory directory;
  std::string content(2 * KXFileStringBuf::kPieceBytes + 77, '\0');
  for (std::size_t index = 0; index < content.size(); ++index)
    content[index] = static_cast<char>('A' + (index / 1000) % 26);
  directory.write("big.bin", content);
  auto connection = makeConnection();
  auto head = bufferOf("HEAD|");
  connection->queueBuffer(head);
  std::unique_ptr<KXStringBuf> file = std::make_unique<KXFileStringBuf>();
  std::uint64_t announced = 0;
  ASSERT_TRUE(static_cast<KXFileStringBuf &>(*file).Open(directory.file("big.bin"), announced));
  connection->queueBuffer(file);
  auto tail = bufferOf("|NEXT ANSWER");
  connection->queueBuffer(tail);

  ScriptedSocket socket;
  socket.bytesPerWrite = 100000; // not a divisor of the piece size
  while (connection->hasPendingOutput() && socket.writes < 1000)
    connection->writeToSocket(socket);
  EXPECT_TRUE(socket.sent == "HEAD|" + content + "|NEXT ANSWER");
  EXPECT_EQ(connection->queuedBufferCount(), 0u);
  EXPECT_TRUE(closedIds_.empty());
}

TEST_F(KXTransceiverConnectionTest, AFileThatShrinksWhileSentEndsTheConnection) {
  kxtest::TempDirectory directory;
  const std::string content(3 * KXFileStringBuf::kPieceBytes, 'f');
  directory.write("shrinks.bin", content);
  auto connection = makeConnection();
  std::unique_ptr<KXStringBuf> file = std::make_unique<KXFileStringBuf>();
  std::uint64_t announced = 0;
  ASSERT_TRUE(static_cast<KXFileStringBuf &>(*file).Open(directory.file("shrinks.bin"), announced));
  connection->queueBuffer(file);
  auto next = bufferOf("next answer");
  connection->queueBuffer(next);
  ASSERT_EQ(::truncate(directory.file("shrinks.bin").c_str(), KXFileStringBuf::kPieceBytes + 10),
            0);

  ScriptedSocket socket;
  while (connection->hasPendingOutput() && socket.writes < 1000)
    connection->writeToSocket(socket);
  // The loaded bytes go out; nothing of the next answer is read as part of this one.
  EXPECT_EQ(socket.sent, content.substr(0, KXFileStringBuf::kPieceBytes + 10));
  EXPECT_EQ(closedIds_, (std::vector<std::string>{connection->jobId()}));
}

TEST_F(KXTransceiverConnectionTest, AFileSentStraightFromItsDescriptorKeepsItsPlaceAndItsEnd) {
  kxtest::TempDirectory directory;
  std::string content(3 * KXFileStringBuf::kPieceBytes + 77, '\0');
  for (std::size_t index = 0; index < content.size(); ++index)
    content[index] = static_cast<char>('A' + (index / 1000) % 26);
  for (const bool shrinks : {false, true}) {
    SCOPED_TRACE(shrinks ? "the file shrinks before it is sent" : "the file stays");
    directory.write("big.bin", content);
    KXSocketIPvx client;
    KXSocketIPvx server;
    ASSERT_NO_FATAL_FAILURE(connectOverLoopback(client, server));

    closedIds_.clear();
    auto connection = makeConnection();
    auto head = bufferOf("HEAD|");
    connection->queueBuffer(head);
    auto file = std::make_unique<KXFileStringBuf>();
    const int descriptor = ::open(directory.file("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    file->Adopt(descriptor, content.size());
    file->SendDirectly();
    ASSERT_TRUE(file->SendsDirectly());
    std::unique_ptr<KXStringBuf> queued = std::move(file);
    connection->queueBuffer(queued);
    auto tail = bufferOf("|NEXT ANSWER");
    connection->queueBuffer(tail);
    EXPECT_EQ(connection->outputBytes(), 17u); // the file is never loaded
    const std::size_t kept = KXFileStringBuf::kPieceBytes + 10;
    if (shrinks) {
      ASSERT_EQ(::truncate(directory.file("big.bin").c_str(), static_cast<off_t>(kept)), 0);
    }

    std::string received;
    char buffer[65536];
    for (int turn = 0; turn < 10000; ++turn) {
      if (connection->hasPendingOutput())
        connection->writeToSocket(server);
      if (!connection->hasPendingOutput())
        ::shutdown(server.primaryDescriptor(), SHUT_WR);
      if (client.WaitPrimaryReadable(5000) <= 0)
        break;
      std::uint64_t readCount = 0;
      if (client.Receive(buffer, sizeof(buffer), readCount) != kSocketOk || readCount == 0)
        break;
      received.append(buffer, static_cast<std::size_t>(readCount));
    }
    if (shrinks) {
      // What the file still held goes out; nothing of the next answer is read as part of it.
      EXPECT_TRUE(received == "HEAD|" + content.substr(0, kept));
      EXPECT_EQ(closedIds_, (std::vector<std::string>{connection->jobId()}));
    } else {
      EXPECT_TRUE(received == "HEAD|" + content + "|NEXT ANSWER");
      EXPECT_TRUE(closedIds_.empty());
    }
  }
}

TEST_F(KXTransceiverConnectionTest, InputTakenButNotWorkedOffStillCountsAgainstTheBound) {
  auto connection = makeConnection();
  const std::string backlog(kConnectionInputBound + 1, 'r');
  connection->appendInput(backlog.data(), backlog.size());
  ASSERT_TRUE(connection->inputOverBound());
  KXStringBuf taken;
  EXPECT_EQ(connection->takeInput(taken), backlog.size());
  EXPECT_EQ(connection->inputSize(), 0u);
  EXPECT_TRUE(connection->inputOverBound()) << "taken, not worked off";
  // The requests behind the one worked off come back and still count...
  taken.Consume(100);
  connection->returnInput(taken);
  EXPECT_EQ(connection->inputSize(), backlog.size() - 100);
  EXPECT_FALSE(connection->inputOverBound());
  // ...and what a request still being read keeps is the server's.
  connection->takeInput(taken);
  connection->settleInput();
  EXPECT_FALSE(connection->inputOverBound());
  connection->appendInput("more", 4);
  EXPECT_EQ(connection->inputSize(), 4u);
  // drainInput hands everything over at once.
  connection->appendInput(backlog.data(), backlog.size());
  KXStringBuf drained;
  connection->drainInput(drained);
  EXPECT_FALSE(connection->inputOverBound());
}

TEST_F(KXTransceiverConnectionTest, ManySmallQueuedAnswersPassTheOutputBound) {
  auto connection = makeConnection();
  const std::uint64_t perBuffer = kQueuedBufferBytes + 1;
  const std::uint64_t count = kConnectionOutputBound / perBuffer + 1;
  for (std::uint64_t index = 0; index + 1 < count; ++index)
    connection->queueTaken(bufferOf("a"));
  EXPECT_FALSE(connection->outputOverBound());
  connection->queueTaken(bufferOf("b"));
  EXPECT_TRUE(connection->outputOverBound()) << count << " bytes in as many buffers";
  ScriptedSocket socket;
  connection->writeToSocket(socket);
  EXPECT_FALSE(connection->outputOverBound()) << "written: " << socket.sent.size();
}
