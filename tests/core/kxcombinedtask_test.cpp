// Tests of the message bus and its dispatcher.
#include "core/kxcombinedtask.h"

#include "core/kxjob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks how the KXCombinedTask bus delivers messages to jobs that are members of its channels,
// and what happens to channels when jobs leave. Posting only queues a message; a dispatcher later
// calls the target's onMessage, where a recording job stores it under the shared log's mutex and
// wakes the waiting test. Tests wait for a count when something must arrive, and drain the queue
// with a marker message when nothing should. The bus is one instance shared by the tests, so
// channel counts are compared with a value taken beforehand. Job classes here unregister in their
// own destructors, before their members are gone.
constexpr int kThrowingKind = 99;
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Every delivery in the order the dispatcher made it, over all jobs of a test.
struct DeliveryLog {
  // Guards the entries and also the received lists of the jobs that use this log.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries; // "<job name>:<message text>"
};

// A job that records what it receives.
class RecordingJob : public KXJob {
public:
  RecordingJob(std::string name, DeliveryLog &log) : name_(std::move(name)), log_(log) {}
  // Must happen here and not in a base class destructor: by then the name and the list that
  // onMessage uses would already be destroyed.
  ~RecordingJob() override { unregister(); }

  bool onMessage(const KXJobMessage &message) override {
    // Thrown before the lock and before recording, so a failed delivery leaves no trace in the
    // log.
    if (message.kind == kThrowingKind)
      throw std::runtime_error("handler failed");
    std::lock_guard<std::mutex> lock(log_.mutex);
    received_.push_back(message);
    log_.entries.push_back(name_ + ":" + message.text);
    // Wakes all waiters, because tests waiting for different jobs share this one condition.
    log_.changed.notify_all();
    return true;
  }

  // Answers a copy made under the lock, so a test can examine it while further deliveries go on.
  std::vector<KXJobMessage> received() {
    std::lock_guard<std::mutex> lock(log_.mutex);
    return received_;
  }

  bool waitForMessages(std::size_t count) {
    std::unique_lock<std::mutex> lock(log_.mutex);
    // Counts messages already there as well, so waiting after the delivery returns at once. After
    // ten seconds the answer is false if too few have come.
    return log_.changed.wait_for(lock, kWaitLimit, [&] { return received_.size() >= count; });
  }

private:
  std::string name_;
  DeliveryLog &log_;
  std::vector<KXJobMessage> received_;
};

class KXCombinedTaskTest : public ::testing::Test {
protected:
  KXCombinedTask &bus = KXCombinedTask::instance();
  // Declared before the probe so that it is built earlier and destroyed later; the probe holds a
  // reference to it.
  DeliveryLog log;
  RecordingJob probe{"probe", log};
  std::string probeChannel;

  // The probe needs a channel of its own, since a job in no channel receives nothing and the drain
  // marker would be dropped.
  void SetUp() override { probeChannel = probe.openChannel("probe"); }

  // Returns once everything posted or queued before has been delivered or dropped.
  void drain() {
    // Taken before posting. Counted afterwards, the number could already include the marker, and
    // the wait would ask for one message too many.
    const std::size_t before = probe.received().size();
    bus.postMessage(probe.jobId(), KXJobMessage(probe.jobId(), 0, "marker"));
    // Relies on delivery in posting order: once the marker is in, what was posted earlier has been
    // dealt with. A failure here ends only drain(); the calling test goes on.
    ASSERT_TRUE(probe.waitForMessages(before + 1));
  }

  static KXJobMessage message(const std::string &text) { return KXJobMessage("", 0, text); }
};

} // namespace

TEST_F(KXCombinedTaskTest, DeliversOnlyToMembersInPostingOrder) {
  RecordingJob job("job", log);
  // Messages for a job in no channel are dropped, not kept for later, so these two must not turn
  // up after the job has joined.
  bus.postMessage(job.jobId(), message("before 1"));
  bus.postMessage(job.jobId(), message("before 2"));
  drain();
  EXPECT_TRUE(job.received().empty()) << "not a member of any channel yet";

  // Being in any channel makes the job reachable under its own id; the probe's channel is used
  // because it is open already.
  ASSERT_TRUE(job.joinChannel(probeChannel));
  for (int index = 0; index < 50; ++index)
    bus.postMessage(job.jobId(), message(std::to_string(index)));
  ASSERT_TRUE(job.waitForMessages(50));
  const std::vector<KXJobMessage> received = job.received();
  for (int index = 0; index < 50; ++index)
    EXPECT_EQ(received[index].text, std::to_string(index));

  EXPECT_TRUE(job.leaveChannel(probeChannel));
  bus.postMessage(job.jobId(), message("after leaving"));
  bus.postMessage(probeChannel, message("to a channel id"));
  drain();
  EXPECT_EQ(job.received().size(), 50u);
}

TEST_F(KXCombinedTaskTest, OneMessageForSeveralTargetsGoesToEachInTheirOrder) {
  RecordingJob first("first", log);
  RecordingJob second("second", log);
  RecordingJob outsider("outsider", log);
  ASSERT_TRUE(first.joinChannel(probeChannel));
  ASSERT_TRUE(second.joinChannel(probeChannel));
  bus.postMessage(second.jobId(), message("alone"));
  // The list names one job twice and includes one that is in no channel. The expected log shows
  // the first served twice, at its places in the list, and the other skipped.
  bus.postMessages({second.jobId(), outsider.jobId(), first.jobId(), second.jobId()},
                   message("notice"));
  bus.postMessages({}, message("nobody"));
  drain();
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"second:alone", "second:notice", "first:notice",
                                                   "second:notice", "probe:marker"}));
}

TEST_F(KXCombinedTaskTest, BusyTargetHoldsBackEveryLaterMessage) {
  RecordingJob busy("busy", log);
  RecordingJob other("other", log);
  busy.joinChannel(probeChannel);
  other.joinChannel(probeChannel);
  {
    // Holding the delivery mutex makes the job look busy, so the dispatcher cannot hand it message
    // 1.
    std::lock_guard<std::recursive_mutex> hold(busy.deliveryMutex());
    bus.postMessage(busy.jobId(), message("1"));
    bus.postMessage(busy.jobId(), message("2"));
    // This target is free, yet its message must wait behind the two for the busy job.
    bus.postMessage(other.jobId(), message("3"));
    // Give the dispatcher the chance to overtake while the target is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Message 3 was posted last, so its arrival means that the other two are in the log.
  ASSERT_TRUE(other.waitForMessages(1));
  std::lock_guard<std::mutex> lock(log.mutex);
  std::vector<std::string> order;
  for (const std::string &entry : log.entries)
    if (entry.rfind("probe:", 0) != 0)
      order.push_back(entry);
  EXPECT_EQ(order, (std::vector<std::string>{"busy:1", "busy:2", "other:3"}));
}

TEST_F(KXCombinedTaskTest, ThrowingHandlerDoesNotStopDelivery) {
  RecordingJob job("job", log);
  job.joinChannel(probeChannel);
  bus.postMessage(job.jobId(), KXJobMessage("", kThrowingKind, "throws"));
  bus.postMessage(job.jobId(), message("next"));
  ASSERT_TRUE(job.waitForMessages(1));
  // The failed message is not recorded, which makes the one after it the first received.
  EXPECT_EQ(job.received()[0].text, "next");
}

TEST_F(KXCombinedTaskTest, OwnerLeavingClosesTheChannelWithoutNotice) {
  const std::uint64_t channelsBefore = bus.channelCount();
  RecordingJob owner("owner", log);
  RecordingJob onlyHere("onlyHere", log);
  RecordingJob alsoElsewhere("alsoElsewhere", log);
  const std::string channel = owner.openChannel("closing");
  ASSERT_TRUE(onlyHere.joinChannel(channel));
  ASSERT_TRUE(alsoElsewhere.joinChannel(channel));
  ASSERT_TRUE(alsoElsewhere.joinChannel(probeChannel));
  EXPECT_EQ(bus.channelCount(), channelsBefore + 1);

  // The owner leaving closes the channel at once, although two other members are still in it.
  EXPECT_TRUE(owner.leaveChannel(channel));
  EXPECT_EQ(bus.channelCount(), channelsBefore);
  EXPECT_FALSE(onlyHere.joinChannel(channel));
  // Closing took away this job's only membership and its registration with it, so there is nothing
  // left to unregister.
  EXPECT_FALSE(onlyHere.unregister()) << "left the registry with its last channel";
  EXPECT_TRUE(alsoElsewhere.leaveChannel(probeChannel)) << "still in its other channel";

  bus.postMessage(onlyHere.jobId(), message("dropped"));
  drain();
  EXPECT_TRUE(owner.received().empty());
  EXPECT_TRUE(onlyHere.received().empty());
  EXPECT_TRUE(alsoElsewhere.received().empty());
}

TEST_F(KXCombinedTaskTest, LastRemainingMemberIsToldWhenAnotherLeaves) {
  RecordingJob owner("owner", log);
  RecordingJob first("first", log);
  RecordingJob second("second", log);
  const std::string channel = owner.openChannel("notices");
  first.joinChannel(channel);
  second.joinChannel(channel);

  EXPECT_TRUE(first.leaveChannel(channel));
  drain();
  // The owner and the second job are still in the channel, and a notice goes out only when one
  // member is left.
  EXPECT_TRUE(owner.received().empty()) << "two members remain";

  EXPECT_TRUE(second.leaveChannel(channel));
  ASSERT_TRUE(owner.waitForMessages(1));
  const KXJobMessage notice = owner.received()[0];
  EXPECT_EQ(notice.kind, kKXJobMessageMemberLeft);
  // The notice names its receiver, not the job that left.
  EXPECT_EQ(notice.subject, owner.jobId());
  EXPECT_EQ(notice.text, "kommt sp\xC3\xA4ter");
  // Twelve characters but 13 bytes, because the umlaut takes two bytes in UTF-8.
  EXPECT_EQ(notice.text.size(), 13u);
  EXPECT_TRUE(notice.values.empty());
  EXPECT_TRUE(notice.texts.empty());
}

TEST_F(KXCombinedTaskTest, UnregisteringTellsTheSoleMemberOfEachChannel) {
  RecordingJob ownerA("ownerA", log);
  RecordingJob ownerB("ownerB", log);
  // Held by pointer so that the test can destroy the job while both owners still exist.
  auto leaving = std::make_unique<RecordingJob>("leaving", log);
  // Each channel has just its owner and this job, so its going leaves one sole member in each.
  leaving->joinChannel(ownerA.openChannel("a"));
  leaving->joinChannel(ownerB.openChannel("b"));

  leaving.reset(); // the destructor unregisters
  ASSERT_TRUE(ownerA.waitForMessages(1));
  ASSERT_TRUE(ownerB.waitForMessages(1));
  for (RecordingJob *owner : {&ownerA, &ownerB}) {
    const KXJobMessage notice = owner->received()[0];
    EXPECT_EQ(notice.kind, kKXJobMessageMemberLeft);
    EXPECT_EQ(notice.subject, owner->jobId());
    // The ending " A" tells an unregistered job from one that left by leaveChannel, whose notice
    // lacks it; the two extra characters make 15 bytes.
    EXPECT_EQ(notice.text, "kommt sp\xC3\xA4ter A");
    EXPECT_EQ(notice.text.size(), 15u);
  }
}

// A job that unregistered itself is not looked up again when it goes, unless it joined a channel
// since: then its destruction must still take it out of the registry and tell the owner.
TEST_F(KXCombinedTaskTest, AJobThatJoinsAgainAfterUnregisteringLeavesAgainWhenItGoes) {
  RecordingJob owner("owner", log);
  const std::string channel = owner.openChannel("again");
  auto member = std::make_unique<RecordingJob>("member", log);
  ASSERT_TRUE(member->joinChannel(channel));
  EXPECT_TRUE(member->unregister());
  ASSERT_TRUE(owner.waitForMessages(1));
  // The job is no longer registered, so a second call finds nothing to do.
  EXPECT_FALSE(member->unregister());

  // Joining registers the job anew, and its destructor therefore has real work again.
  ASSERT_TRUE(member->joinChannel(channel));
  // Copied now, because the job is gone by the time the id is used as a target.
  const std::string memberId = member->jobId();
  member.reset();
  ASSERT_TRUE(owner.waitForMessages(2));
  EXPECT_EQ(owner.received()[1].text, "kommt sp\xC3\xA4ter A");
  // Had the destruction left it registered, this post would reach a destroyed job.
  bus.postMessage(memberId, message("too late"));
  drain();
  // Two notices, one per departure; the late post has added none.
  EXPECT_EQ(owner.received().size(), 2u);
}

TEST_F(KXCombinedTaskTest, ChannelOfAnUnregisteredOwnerLivesOnWhileItHasMembers) {
  const std::uint64_t channelsBefore = bus.channelCount();
  RecordingJob owner("owner", log);
  RecordingJob first("first", log);
  RecordingJob second("second", log);
  const std::string channel = owner.openChannel("orphan");
  first.joinChannel(channel);
  second.joinChannel(channel);

  // Unregistering differs from leaving: the owner's channel stays open while it has members.
  EXPECT_TRUE(owner.unregister());
  EXPECT_EQ(bus.channelCount(), channelsBefore + 1);
  EXPECT_TRUE(first.leaveChannel(channel));
  ASSERT_TRUE(second.waitForMessages(1));
  // This being the first message also shows that the owner's departure sent nothing, as two
  // members remained then.
  EXPECT_EQ(second.received()[0].text, "kommt sp\xC3\xA4ter");
  // The last member leaving is what finally closes the channel.
  EXPECT_TRUE(second.leaveChannel(channel));
  EXPECT_EQ(bus.channelCount(), channelsBefore);
  EXPECT_FALSE(second.joinChannel(channel));
}

TEST_F(KXCombinedTaskTest, LeavingWhatOneIsNotInChangesNothing) {
  RecordingJob owner("owner", log);
  RecordingJob outsider("outsider", log);
  const std::string channel = owner.openChannel("members only");
  const std::uint64_t channels = bus.channelCount();

  EXPECT_FALSE(outsider.leaveChannel(channel));
  // An unknown channel id is answered like a channel the job is not in, with false.
  EXPECT_FALSE(outsider.leaveChannel("joinedtask*no such channel"));
  EXPECT_EQ(bus.channelCount(), channels);

  EXPECT_TRUE(outsider.joinChannel(channel));
  // Joining again succeeds but adds no second membership, so one leave is enough to be out.
  EXPECT_TRUE(outsider.joinChannel(channel));
  EXPECT_TRUE(outsider.leaveChannel(channel));
  EXPECT_FALSE(outsider.leaveChannel(channel)) << "joining twice made one membership";
  ASSERT_TRUE(owner.waitForMessages(1));
  EXPECT_EQ(owner.received().size(), 1u);
  EXPECT_EQ(bus.channelCount(), channels);
}

TEST_F(KXCombinedTaskTest, ChannelCountCountsChannelsNotJobs) {
  const std::uint64_t before = bus.channelCount();
  RecordingJob owner("owner", log);
  std::vector<std::unique_ptr<RecordingJob>> members;
  const std::string first = owner.openChannel("first");
  owner.openChannel("second");
  for (int index = 0; index < 5; ++index) {
    members.push_back(std::make_unique<RecordingJob>("member", log));
    members.back()->joinChannel(first);
  }
  // Two channels were opened; the five joins do not change the number.
  EXPECT_EQ(bus.channelCount(), before + 2);
  // The first channel lives on through its five members.
  EXPECT_TRUE(owner.unregister());
  EXPECT_EQ(bus.channelCount(), before + 1) << "the second channel had only its owner";
}

namespace {
// A job whose handler uses the bus: it answers on the bus and leaves it.
class BusyHandlerJob : public KXJob {
public:
  explicit BusyHandlerJob(std::string replyTo) : replyTo_(std::move(replyTo)) {}
  ~BusyHandlerJob() override { unregister(); }
  bool onMessage(const KXJobMessage &message) override {
    // These calls come from inside a delivery. A bus that kept a plain mutex locked while calling
    // the handler would block itself here.
    std::string channel = openChannel("from a handler");
    KXCombinedTask::instance().postMessage(replyTo_, KXJobMessage("", 0, message.text));
    leaveChannel(channel);
    // Also ends the membership in the channel that the test opened for this job.
    unregister();
    return true;
  }

private:
  std::string replyTo_;
};
} // namespace

TEST_F(KXCombinedTaskTest, HandlerMayCallEveryBusOperation) {
  BusyHandlerJob job(probe.jobId());
  // Without a channel the job would not be reachable and the echo would be dropped.
  job.openChannel("own");
  bus.postMessage(job.jobId(), message("echo"));
  ASSERT_TRUE(probe.waitForMessages(1));
  EXPECT_EQ(probe.received()[0].text, "echo");
  // Relies on the handler having finished by the time its reply reaches the probe.
  EXPECT_FALSE(job.unregister()) << "the handler unregistered its job";
}

namespace {
// A job that counts its deliveries into a shared counter.
class CountingJob : public KXJob {
public:
  explicit CountingJob(std::atomic<int> &delivered) : delivered_(delivered) {}
  ~CountingJob() override { unregister(); }
  bool onMessage(const KXJobMessage &) override {
    // Counted during delivery and read by the test thread, hence the atomic counter.
    ++delivered_;
    return true;
  }

private:
  std::atomic<int> &delivered_;
};
} // namespace

TEST_F(KXCombinedTaskTest, JobsComeAndGoWhileMessagesFlow) {
  const std::uint64_t channelsBefore = bus.channelCount();
  // Jobs are counted across the process, so the probe is already included and only the difference
  // matters.
  const std::int64_t jobsBefore = KXJob::liveJobCount();
  std::atomic<int> delivered{0};
  std::atomic<int> posted{0};
  {
    CountingJob owner(delivered);
    const std::string channel = owner.openChannel("crowd");
    std::vector<std::thread> threads;
    for (int index = 0; index < 4; ++index) {
      threads.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
          // Lives for one round only: 4 threads times 200 rounds make 800 jobs. Messages for a job
          // may still be queued when it goes, and its destructor must keep the dispatcher from
          // calling it afterwards.
          CountingJob job(delivered);
          job.joinChannel(channel);
          const std::string own = job.openChannel("own");
          // Three kinds of target: the short-lived job itself, the owner that outlives the
          // threads, and a channel id.
          for (const std::string &target : {job.jobId(), owner.jobId(), own}) {
            bus.postMessage(target, KXJobMessage(target, 0, "hello"));
            ++posted;
          }
          // Every other job gives up a membership explicitly first, so both ways of departing run
          // side by side.
          if (round % 2 == 0)
            job.leaveCurrentChannel("");
        }
      });
    }
    for (std::thread &thread : threads)
      thread.join();
    drain();
    EXPECT_TRUE(owner.leaveChannel(channel));
  }
  drain();
  // How many arrive depends on timing, since messages to jobs already gone are dropped; the test
  // asks only for some.
  EXPECT_GT(delivered.load(), 0);
  // Equal counts show that no channel or job of the crowd was left behind.
  EXPECT_EQ(bus.channelCount(), channelsBefore);
  EXPECT_EQ(KXJob::liveJobCount(), jobsBefore);
}

TEST(KXJobMessageTest, ConstructorLeavesListAndMapEmpty) {
  KXJobMessage message("connection", kKXJobMessageDataArrived, "text");
  EXPECT_EQ(message.subject, "connection");
  // Compares with the number itself, so changing the constant's value fails here.
  EXPECT_EQ(message.kind, 8);
  EXPECT_EQ(message.text, "text");
  EXPECT_TRUE(message.texts.empty());
  EXPECT_TRUE(message.values.empty());
  message.values["ctask"] = "joinedtask*1";
  const KXJobMessage copy = message;
  EXPECT_EQ(copy.values.at("ctask"), "joinedtask*1");
}
