// Tests of the active objects KXJob and KXJobWithTimeout.
#include "core/kxjob.h"

#include <gtest/gtest.h>

#include "common/kxwaiting.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kxtest::waitUntil;

// A job whose state guard counts its calls and answers as told.
class GuardedJob : public KXJob {
public:
  GuardedJob() {
    // The guard captures this, so it is tied to the object in which it was set up.
    stateGuard_ = [this] {
      ++guardCalls;
      return guardAgrees;
    };
  }
  int guardCalls = 0;
  bool guardAgrees = true;
};

// A job with a time-out whose deadline the test can read without touching the active flag.
class TimedJob : public KXJobWithTimeout {
public:
  using KXJobWithTimeout::KXJobWithTimeout;
  // isTimedOut() changes the active flag on expiry, so a test that polled with it would disturb
  // what it wants to check.
  bool deadlineExpired() const { return deadline_.Expired(); }
  std::int64_t remaining() const { return deadline_.RemainingMicroseconds(); }
};

} // namespace

TEST(KXJobTest, HasAUniqueJobIdAndIsNotOnTheBus) {
  KXJob first;
  KXJob second;
  EXPECT_EQ(first.jobId().substr(0, 5), "_job*");
  // The five characters of the prefix are followed by 18 more.
  EXPECT_EQ(first.jobId().size(), 23u);
  EXPECT_NE(first.jobId(), second.jobId());
  EXPECT_EQ(first.state(), 0);
  EXPECT_EQ(first.currentChannel(), "");
  // A job that has opened or joined nothing isn't registered, so leaving, posting and
  // unregistering all answer false instead of failing harder.
  EXPECT_FALSE(first.unregister());
  EXPECT_FALSE(first.leaveChannel("joinedtask*000000000000000000"));
  EXPECT_FALSE(first.post(second.jobId(), KXJobMessage(second.jobId(), 8, "")));
}

TEST(KXJobTest, ThreadsAskingForANewJobsIdAtOnceAllGetTheSameOne) {
  // Only the first request for an id can race, so every round needs a new job.
  for (int round = 0; round < 20; ++round) {
    KXJob job;
    // Sized before the threads start, because each one writes through a reference to its own
    // element and growth would move them.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::string &id : seen)
      threads.emplace_back([&job, &id] { id = job.jobId(); });
    for (std::thread &thread : threads)
      thread.join();
    for (const std::string &id : seen)
      EXPECT_EQ(id, seen.front());
    EXPECT_EQ(job.jobId(), seen.front());
    EXPECT_EQ(seen.front().size(), 23u);
  }
}

TEST(KXJobTest, JoiningAnUnknownChannelKeepsItsIdAsCurrentChannel) {
  KXJob job;
  const std::string unknown = "joinedtask*000000000000000001";
  EXPECT_FALSE(job.joinChannel(unknown));
  // The id is stored even though joining failed, so currentChannel() alone doesn't prove
  // membership.
  EXPECT_EQ(job.currentChannel(), unknown);
  // An empty argument means the current channel. The answer is false because that channel is
  // unknown, but the stored id is cleared all the same.
  EXPECT_FALSE(job.leaveCurrentChannel(""));
  EXPECT_EQ(job.currentChannel(), "");
}

TEST(KXJobTest, LeavingANamedChannelKeepsTheCurrentChannel) {
  KXJob owner;
  KXJob member;
  const std::string first = owner.openChannel("first");
  const std::string second = owner.openJoinedChannel("second");
  EXPECT_EQ(owner.currentChannel(), "") << "opening does not change the current channel";
  ASSERT_TRUE(member.joinChannel(first));
  ASSERT_TRUE(member.joinChannel(second));
  EXPECT_EQ(member.currentChannel(), second);

  // A named channel is left without touching the stored current channel, even if both are the
  // same. The second call answers false since the membership is already gone.
  EXPECT_TRUE(member.leaveCurrentChannel(second));
  EXPECT_EQ(member.currentChannel(), second) << "even when it is the same channel";
  EXPECT_FALSE(member.leaveCurrentChannel(second));

  // Joining makes the first channel current again, so the empty argument below leaves that one and
  // clears the id.
  ASSERT_TRUE(member.joinChannel(first));
  EXPECT_TRUE(member.leaveCurrentChannel(""));
  EXPECT_EQ(member.currentChannel(), "");
  EXPECT_FALSE(member.leaveChannel(first));
  // Opening channels registered the owner, so this succeeds once.
  EXPECT_TRUE(owner.unregister());
  EXPECT_FALSE(owner.unregister());
}

TEST(KXJobTest, SetStateConsultsTheGuardOncePerNewState) {
  GuardedJob job;
  job.setState(0);
  EXPECT_EQ(job.guardCalls, 0) << "0 is the state in force";

  job.setState(6);
  job.setState(6);
  // The second request for 6 finds it already in force and doesn't reach the guard.
  EXPECT_EQ(job.guardCalls, 1);
  EXPECT_EQ(job.state(), 6);

  job.guardAgrees = false;
  job.setState(5);
  EXPECT_EQ(job.guardCalls, 2);
  EXPECT_EQ(job.state(), 6) << "a refusing guard keeps the current state";
  // The refused state is remembered as requested. That is what keeps the repeated request below
  // from asking the guard again, even though the state in force is still 6.
  EXPECT_EQ(job.requestedState(), 5);
  job.setState(5);
  EXPECT_EQ(job.guardCalls, 2) << "the requested state is not asked for again";

  job.guardAgrees = true;
  // Asking for 7 replaces the remembered 5, so 5 is new again afterwards. These two calls take the
  // guard count from 2 to 4.
  job.setState(7);
  job.setState(5);
  EXPECT_EQ(job.guardCalls, 4);
  EXPECT_EQ(job.state(), 5);
}

TEST(KXJobTest, LiveJobCountFollowsConstructionAndDestruction) {
  // The count covers the whole process, so the test compares with a starting value instead of 0.
  const std::int64_t before = KXJob::liveJobCount();
  {
    auto plain = std::make_unique<KXJob>();
    // The derived class counts once, not twice, although both constructors run.
    auto timed = std::make_unique<KXJobWithTimeout>(kKXConnectionTimeoutMicroseconds);
    EXPECT_EQ(KXJob::liveJobCount(), before + 2);
    plain.reset();
    EXPECT_EQ(KXJob::liveJobCount(), before + 1);
  }
  EXPECT_EQ(KXJob::liveJobCount(), before);
}

TEST(KXJobWithTimeoutTest, AnswersTrueThenFalseAlternatelyOnceExpired) {
  // With a time-out of 0 the deadline has passed from the start. A call that finds the flag set
  // clears it and answers true; the next finds it clear, sets it and answers false.
  KXJobWithTimeout job(0);
  const bool expected[] = {true, false, true, false, true};
  for (bool answer : expected)
    EXPECT_EQ(job.isTimedOut(), answer);
}

TEST(KXJobWithTimeoutTest, StaysActiveWithinItsTimeout) {
  KXJobWithTimeout job(kKXConnectionTimeoutMicroseconds);
  // The value is in microseconds, so this is 115 seconds, far longer than the test runs.
  EXPECT_EQ(job.timeout(), 115000000u);
  for (int call = 0; call < 3; ++call)
    EXPECT_FALSE(job.isTimedOut());
  job.restartTimeout();
  EXPECT_FALSE(job.isTimedOut());
  EXPECT_TRUE(job.isActive());
}

TEST(KXJobWithTimeoutTest, RestartWorksOnlyWhileTheFlagIsSet) {
  // 30000 microseconds are 30 ms, short enough to wait for.
  TimedJob job(30000);
  ASSERT_TRUE(waitUntil([&] { return job.deadlineExpired(); }));
  EXPECT_TRUE(job.isTimedOut());
  EXPECT_FALSE(job.isActive());

  const std::int64_t beforeRestart = job.remaining();
  job.restartTimeout();
  EXPECT_TRUE(job.deadlineExpired()) << "ignored while the flag is clear";
  // The remaining time only falls while the clock runs on. A restart would have raised it by up to
  // 30 ms.
  EXPECT_LE(job.remaining(), beforeRestart);

  // The order matters: this call has to set the flag before the next restart can take effect.
  EXPECT_FALSE(job.isTimedOut()) << "sets the flag again";
  EXPECT_TRUE(job.deadlineExpired()) << "without restarting the deadline";
  job.restartTimeout();
  // The flag is set now, so the same call that was ignored above starts the deadline anew.
  EXPECT_GT(job.remaining(), beforeRestart);
}
