// Tests of the server base: the work queue and its job, events, time-outs and the engine binding.
#include "net/kxtransceiverserver.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/kxuniqueid.h"
#include "common/kxtransceiver_testing.h"

namespace {

// A server that records its work items and the thread that ran them; "fail" items throw.
class RecordingServer : public KXTransceiverServer {
public:
  RecordingServer(KXGavetaScheduler2 &scheduler, KXServerCallback callback)
      : KXTransceiverServer(scheduler, nullptr, "handler", "service", "target",
                            std::move(callback)) {}
  ~RecordingServer() override {
    unregister();
    _stopWorker();
  }

  void signalData(std::string connectionId) override {
    _insert_bufferSignaled(std::move(connectionId), handlerId());
    _wakeWorker();
  }
  void _bufferworkfunction(const std::string &connectionId, const std::string &handlerId) override {
    if (connectionId == "fail")
      throw std::runtime_error("work item failed");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(connectionId + "/" + handlerId);
      threads_.insert(std::this_thread::get_id());
    }
    changed_.notify_all();
  }
  bool waitForItems(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kxtest::kWaitLimit, [&] { return items_.size() >= count; });
  }
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::size_t threadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
  std::set<std::thread::id> threads_;
};

TEST(TransceiverServerTest, WorksOffItemsInOrderOnOneJobAndSurvivesAFailingOne) {
  KXGavetaScheduler2 scheduler;
  kxtest::EventRecorder events;
  RecordingServer server(scheduler, events.callback());
  EXPECT_EQ(server.workerJob(), 0u);
  for (const std::string id : {"c1", "c2", "fail", "c1", "c3"})
    server.signalData(id);
  ASSERT_TRUE(server.waitForItems(4));
  EXPECT_EQ(server.items(),
            (std::vector<std::string>{"c1/handler", "c2/handler", "c1/handler", "c3/handler"}));
  EXPECT_EQ(server.threadCount(), 1u);
  const std::uint64_t job = server.workerJob();
  EXPECT_NE(job, 0u);
  server.signalData("c4");
  ASSERT_TRUE(server.waitForItems(5));
  EXPECT_EQ(server.workerJob(), job);
}

// A server of two lanes whose items for "hold" wait until an item of another lane has run.
class TwoLaneServer : public RecordingServer {
public:
  TwoLaneServer(KXGavetaScheduler2 &scheduler, KXServerCallback callback)
      : RecordingServer(scheduler, std::move(callback)) {
    _setLaneCount(2);
  }
  // The jobs end before the members they use.
  ~TwoLaneServer() override { _stopWorker(); }
  void _bufferworkfunction(const std::string &connectionId, const std::string &handlerId) override {
    if (connectionId == "hold") {
      std::unique_lock<std::mutex> lock(holdMutex_);
      sawOtherLane_ = holdChanged_.wait_for(lock, kxtest::kWaitLimit, [this] { return other_; });
    }
    const bool otherLane = laneIndex(connectionId) != laneIndex("hold");
    RecordingServer::_bufferworkfunction(std::move(connectionId), std::move(handlerId));
    if (!otherLane)
      return;
    {
      std::lock_guard<std::mutex> lock(holdMutex_);
      other_ = true;
    }
    holdChanged_.notify_all();
  }
  bool sawOtherLane() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    return sawOtherLane_;
  }

private:
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool other_ = false;
  bool sawOtherLane_ = false;
};

TEST(TransceiverServerTest, LanesWorkOtherConnectionsOffWhileOneIsBusyAndKeepEachInOrder) {
  KXGavetaScheduler2 scheduler;
  kxtest::EventRecorder events;
  TwoLaneServer server(scheduler, events.callback());
  ASSERT_EQ(server.laneCount(), 2u);
  // A connection of the other lane, and one more of the busy lane that must wait its turn.
  std::string other;
  std::string sameLane;
  for (int index = 0; other.empty() || sameLane.empty(); ++index) {
    const std::string id = "c" + std::to_string(index);
    (server.laneIndex(id) == server.laneIndex("hold") ? sameLane : other) = id;
  }
  for (const std::string &id : {std::string("hold"), sameLane, sameLane, other})
    server.signalData(id);
  ASSERT_TRUE(server.waitForItems(4));
  EXPECT_TRUE(server.sawOtherLane());
  const auto items = server.items();
  // The other lane went first; the busy lane kept its own order.
  EXPECT_EQ(items, (std::vector<std::string>{other + "/handler", "hold/handler",
                                             sameLane + "/handler", sameLane + "/handler"}));
}

TEST(TransceiverServerTest, ConnectionIdsSpreadEvenlyOverTheLanes) {
  // Ids made one after another differ only in their microsecond digits.
  class SixLaneServer : public RecordingServer {
  public:
    SixLaneServer(KXGavetaScheduler2 &scheduler, KXServerCallback callback)
        : RecordingServer(scheduler, std::move(callback)) {
      _setLaneCount(6);
    }
  };
  KXGavetaScheduler2 scheduler;
  kxtest::EventRecorder events;
  SixLaneServer server(scheduler, events.callback());
  std::vector<int> perLane(6, 0);
  for (int index = 0; index < 600; ++index)
    ++perLane.at(server.laneIndex(KXUniqueIdGenerator::jobIds().Next()));
  for (const int count : perLane) {
    EXPECT_GT(count, 50);
    EXPECT_LT(count, 150);
  }
}

TEST(TransceiverServerTest, ReportsGoneWhenDestroyedWithOrWithoutAJob) {
  KXGavetaScheduler2 scheduler;
  kxtest::EventRecorder events;
  std::string idle;
  std::string busy;
  {
    RecordingServer neverUsed(scheduler, events.callback());
    idle = neverUsed.jobId();
  }
  {
    RecordingServer used(scheduler, events.callback());
    busy = used.jobId();
    used.signalData("c");
    ASSERT_TRUE(used.waitForItems(1));
  }
  const auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    EXPECT_EQ(recorded[index].event, kServerEventGone);
    EXPECT_EQ(recorded[index].values, (std::map<std::string, std::string>{
                                          {"ID", index == 0 ? idle : busy}, {"roll", "server"}}));
  }
}

TEST(TransceiverServerTest, AListeningServerNeverTimesOutAndTheBaseSendsNothing) {
  KXGavetaScheduler2 scheduler;
  KXTransceiverServer server(scheduler, nullptr, "h", "s", "t", nullptr);
  EXPECT_TRUE(server.serverRole());
  EXPECT_FALSE(server.isTimedOut());
  KXXHeader answer(kMethodAnswer, false, kProtocolHTTP);
  EXPECT_FALSE(server.sendAnswer("c", &answer));
  EXPECT_FALSE(server.forwardRequest(answer));
  EXPECT_EQ(KXTransceiverServer::NotifyTargetText(server), "t");
  testing::internal::CaptureStdout();
  server.stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "KXTransceiverServer::stop()\n");
}

TEST(TransceiverServerTest, KeepsTheFirstEngineItIsAttachedTo) {
  KXGavetaScheduler2 scheduler;
  KXTransceiver first(scheduler);
  KXTransceiver second(scheduler);
  KXTransceiverServer server(scheduler, nullptr, "h", "s", "t", nullptr);
  EXPECT_TRUE(server.attachTransceiver(first));
  EXPECT_FALSE(server.attachTransceiver(second));
  server.detachTransceiver(second);
  EXPECT_EQ(server.transceiver(), &first);
  server.detachTransceiver(first);
  EXPECT_EQ(server.transceiver(), nullptr);
}

} // namespace
