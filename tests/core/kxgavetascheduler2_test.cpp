// Tests of the job scheduler.
#include "core/kxgavetascheduler2.h"

#include "core/kxexception.h"

#include <gtest/gtest.h>

#include "common/kxwaiting.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using kxtest::Gate;
using kxtest::waitUntil;

using Clock = std::chrono::steady_clock;

// A parameter-and-result object that counts how many of its kind are alive.
class CountedResult : public KXGavetaJobParametersAndResult {
public:
  // The counter is atomic because objects may be created and freed by the scheduler's threads as
  // well as by the test. The base constructor gets the repeat count and the value 1.
  explicit CountedResult(int repeat = 0) : KXGavetaJobParametersAndResult(repeat, 1) { ++alive; }
  // Runs for a delete through a base pointer too, which is how the tests and the scheduler hold
  // these objects.
  ~CountedResult() override { --alive; }
  static std::atomic<int> alive;
};
std::atomic<int> CountedResult::alive{0};

// Sets only the name. The other attributes keep their defaults, so such a job excludes no other
// and has no interval.
KXGavetaJobAtttributes named(const char *name) {
  KXGavetaJobAtttributes attributes;
  attributes._jo_name = name;
  return attributes;
}

// The simplest body: its parameter object is also its result, and the repeat count in that object
// decides whether it runs again.
KXGavetaJobParametersAndResult *answerParameters(KXGavetaJobParametersAndResult *parameters) {
  return parameters;
}

} // namespace

TEST(KXGavetaSchedulerTest, UnknownJobsCountAsFinished) {
  KXGavetaScheduler2 scheduler;
  // A number that was never given out counts as finished, so waiting for it ends at once. Taking
  // its result gives null, and stopping it is harmless.
  EXPECT_TRUE(scheduler.JobFinished(0));
  EXPECT_TRUE(scheduler.JobFinished(~0ull));
  EXPECT_EQ(scheduler.TakeJobResult(0), nullptr);
  scheduler.StopJob(12345678);
}

TEST(KXGavetaSchedulerTest, JobAnsweringItsParametersHandsThemBackOnce) {
  KXGavetaScheduler2 scheduler;
  // The scheduler owns this object from AddJob on, until TakeJobResult hands it back to the
  // caller.
  auto *parameters = new KXGavetaJobParametersAndResult(0, 17);
  const std::uint64_t number = scheduler.AddJob(answerParameters, parameters, named("once"));
  const std::uint64_t next = scheduler.AddJob(answerParameters, nullptr, named("default"));
  EXPECT_NE(number, 0u);
  // Numbers are given out in sequence and start above 0.
  EXPECT_EQ(next, number + 1);
  // AddJob writes the number into the parameter object, so a body can learn its own job number.
  EXPECT_EQ(parameters->jobNumber(), number);

  ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(number); }));
  std::unique_ptr<KXGavetaJobParametersAndResult> result(scheduler.TakeJobResult(number));
  ASSERT_EQ(result.get(), parameters);
  EXPECT_EQ(result->value(), 17u);
  // Taking the result removed the job's record. A second take must give null, or two owners would
  // free the same object.
  EXPECT_EQ(scheduler.TakeJobResult(number), nullptr);
  EXPECT_TRUE(scheduler.JobFinished(number));

  ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(next); }));
  std::unique_ptr<KXGavetaJobParametersAndResult> made(scheduler.TakeJobResult(next));
  // Without a parameter object the scheduler makes one with value 1 and repeat 0, so a body never
  // receives null here.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->value(), 1u);
  EXPECT_EQ(made->repeat(), 0);
  EXPECT_EQ(made->jobNumber(), next);
}

TEST(KXGavetaSchedulerTest, IrregularEndsFinishTheJobWithoutResult) {
  KXGavetaScheduler2 scheduler;
  // The three irregular ends are a null answer, an exception of the KXException family and a
  // thrown int. None may escape into the thread that runs the job.
  const KXGavetaJobBody bodies[] = {
      [](KXGavetaJobParametersAndResult *) -> KXGavetaJobParametersAndResult * { return nullptr; },
      [](KXGavetaJobParametersAndResult *) -> KXGavetaJobParametersAndResult * {
        throw KXException("job failed", __LINE__, "src");
      },
      [](KXGavetaJobParametersAndResult *) -> KXGavetaJobParametersAndResult * { throw 42; },
  };
  std::vector<std::uint64_t> numbers;
  for (const KXGavetaJobBody &body : bodies) {
    KXGavetaJobAtttributes attributes = named("irregular");
    attributes._jo_repeat = 1; // an irregular end is never repeated
    // Both the attributes and the object ask for one repeat, so a wrongly repeated job would show
    // up.
    numbers.push_back(scheduler.AddJob(body, new CountedResult(1), attributes));
  }
  for (std::uint64_t number : numbers) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(number); }));
    // Null is also the answer for an unknown job. Here the call still matters, because it releases
    // the record along with its parameter object.
    EXPECT_EQ(scheduler.TakeJobResult(number), nullptr);
    EXPECT_TRUE(scheduler.JobFinished(number));
  }
  EXPECT_EQ(CountedResult::alive.load(), 0) << "taking the (absent) result freed each record";

  // A further job must still run, which shows that the failures above didn't end the scheduler's
  // work.
  const std::uint64_t after = scheduler.AddJob(answerParameters, nullptr, named("after"));
  ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(after); }));
  delete scheduler.TakeJobResult(after);
}

TEST(KXGavetaSchedulerTest, RepeatingJobRepeatsAtItsIntervalUntilStopped) {
  KXGavetaScheduler2 scheduler;
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  // The two gates hold the fourth run in the middle: the first reports that it has begun, the
  // second keeps it there until the test has looked at the job.
  Gate fourthStarted;
  Gate releaseFourth;
  KXGavetaJobAtttributes attributes = named("repeating");
  attributes._jo_interval_ms = 40;
  attributes._jo_interval_us = 10000; // both parts add: 50 ms
  auto *parameters = new CountedResult();
  const std::uint64_t number = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *own) {
        std::size_t run;
        {
          // The lock covers only the list and the copied count. Holding it through the wait below
          // would block others for as long as the gate is closed.
          std::lock_guard<std::mutex> lock(mutex);
          starts.push_back(Clock::now());
          run = starts.size();
        }
        if (run == 4) {
          fourthStarted.open();
          releaseFourth.wait();
        }
        // Asks for another run every time, even in the fourth, so only StopJob can be what ends
        // the series.
        own->setRepeat(1);
        return own;
      },
      parameters, attributes);
  ASSERT_TRUE(fourthStarted.wait());
  scheduler.StopJob(number);
  // The third run's result is still held while the fourth runs.
  EXPECT_TRUE(scheduler.JobFinished(number));
  std::unique_ptr<KXGavetaJobParametersAndResult> earlier(scheduler.TakeJobResult(number));
  // This has to be another object than the parameter object. The running body still uses that one,
  // and it is handed out at the end.
  ASSERT_NE(earlier, nullptr);
  EXPECT_FALSE(scheduler.JobFinished(number)) << "its stopped run is still going";

  releaseFourth.open();
  ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(number); }));
  std::unique_ptr<KXGavetaJobParametersAndResult> last(scheduler.TakeJobResult(number));
  // The stopped run needs its parameter object no longer, so now the original itself is given away
  // rather than a copy.
  EXPECT_EQ(last.get(), parameters);
  EXPECT_TRUE(scheduler.JobFinished(number)) << "the record is gone";
  EXPECT_EQ(scheduler.TakeJobResult(number), nullptr);

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(starts.size(), 4u) << "not repeated after StopJob";
  for (std::size_t at = 1; at < starts.size(); ++at) {
    // A repeat may be released up to one 10 ms tick early, never earlier.
    EXPECT_GE(starts[at] - starts[at - 1], std::chrono::milliseconds(39)) << "run " << at;
  }
}

TEST(KXGavetaSchedulerTest, StoppedRunEndsNormallyAndIsNotRepeated) {
  KXGavetaScheduler2 scheduler;
  Gate started;
  Gate release;
  std::atomic<int> runs{0};
  const std::uint64_t number = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *) -> KXGavetaJobParametersAndResult * {
        ++runs;
        started.open();
        release.wait();
        auto *result = new CountedResult();
        result->setRepeat(1);
        return result;
      },
      nullptr, named("stopped while running"));
  // Waiting for the start matters: a job stopped while still pending would never run, and this
  // test is about one already running.
  ASSERT_TRUE(started.wait());
  scheduler.StopJob(number);
  EXPECT_FALSE(scheduler.JobFinished(number));
  release.open();
  ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(number); }));
  std::unique_ptr<KXGavetaJobParametersAndResult> result(scheduler.TakeJobResult(number));
  ASSERT_NE(result, nullptr);
  // The result still carries its wish to repeat. Only the stop keeps it from being followed.
  EXPECT_EQ(result->repeat(), 1);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(scheduler.TakeJobResult(number), nullptr);
  // The counter can reach 0 only after the object held here is freed.
  result.reset();
  EXPECT_EQ(CountedResult::alive.load(), 0);
}

TEST(KXGavetaSchedulerTest, ExclusiveJobsNeverOverlap) {
  KXGavetaScheduler2 scheduler;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> runs{0};
  auto body = [&](KXGavetaJobParametersAndResult *parameters) {
    // Counts this run too, so 1 means that it is alone and 2 would prove an overlap.
    const int now = ++running;
    int most = mostAtOnce.load();
    // Raises the maximum without a lock. A failed exchange loads the current maximum into most,
    // and the loop ends once that is at least now. With a stored 1 and now at 2, one successful
    // exchange makes it 2.
    while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
    }
    // Stretches each run so that overlapping jobs would almost certainly meet.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    // The run count is shared by the four jobs. Each asks for a repeat while the total is below
    // 12, and later runs clear the wish, so all of them come to an end.
    if (++runs < 12)
      parameters->setRepeat(1);
    else
      parameters->setRepeat(0);
    return parameters;
  };
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t mask : {1ull, 3ull, 5ull, 1ull}) {
    KXGavetaJobAtttributes attributes = named("exclusive");
    attributes._jo_exclusive = mask;
    numbers.push_back(scheduler.AddJob(body, nullptr, attributes));
  }
  for (std::uint64_t number : numbers) {
    // Being finished isn't enough, because a job also counts as finished while its result waits
    // between two repeats. The run count makes sure that enough runs were observed.
    ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(number) && runs.load() >= 12; }));
  }
  EXPECT_EQ(mostAtOnce.load(), 1) << "masks 1, 3, 5, 1 all share bit 0";
  for (std::uint64_t number : numbers)
    delete scheduler.TakeJobResult(number);
}

TEST(KXGavetaSchedulerTest, JobsWithoutSharedBitsRunInParallel) {
  KXGavetaScheduler2 scheduler;
  Gate firstWaiting;
  Gate secondArrived;
  KXGavetaJobAtttributes one = named("one");
  // The masks 1 and 2 have no bit in common, so neither job has to wait for the other.
  one._jo_exclusive = 1;
  KXGavetaJobAtttributes two = named("two");
  two._jo_exclusive = 2;
  std::atomic<bool> sawSecond{false};
  const std::uint64_t first = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *parameters) {
        firstWaiting.open();
        // Each body waits for a gate that the other opens. Both can end well only if they are
        // running at the same time; one after the other, this wait couldn't be answered.
        sawSecond = secondArrived.wait();
        return parameters;
      },
      nullptr, one);
  const std::uint64_t second = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *parameters) {
        firstWaiting.wait();
        secondArrived.open();
        return parameters;
      },
      nullptr, two);
  ASSERT_TRUE(
      waitUntil([&] { return scheduler.JobFinished(first) && scheduler.JobFinished(second); }));
  EXPECT_TRUE(sawSecond.load());
  delete scheduler.TakeJobResult(first);
  delete scheduler.TakeJobResult(second);
}

TEST(KXGavetaSchedulerTest, JobStoppedWhilePendingNeverRuns) {
  KXGavetaScheduler2 scheduler;
  Gate release;
  std::atomic<bool> heldBackRan{false};
  // Both jobs use the same mask, so the second can't start while the first holds it.
  KXGavetaJobAtttributes exclusive = named("holder");
  exclusive._jo_exclusive = 1;
  const std::uint64_t holder = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *parameters) {
        release.wait();
        return parameters;
      },
      nullptr, exclusive);
  const std::uint64_t heldBack = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *parameters) {
        heldBackRan = true;
        return parameters;
      },
      new CountedResult(), exclusive);
  // Must come before the gate opens. In the other order the job could start before it is stopped.
  scheduler.StopJob(heldBack);
  release.open();
  ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(holder); }));
  delete scheduler.TakeJobResult(holder);
  EXPECT_TRUE(scheduler.JobFinished(heldBack)) << "it will never run, so nobody waits for it";
  EXPECT_EQ(scheduler.TakeJobResult(heldBack), nullptr);
  EXPECT_FALSE(heldBackRan.load());
  // The parameter object of a job that never ran must be freed as well.
  EXPECT_EQ(CountedResult::alive.load(), 0);
}

TEST(KXGavetaSchedulerTest, ObjectsAreFreedExactlyOnceWhateverTheBodyAnswers) {
  std::atomic<int> runs{0};
  {
    KXGavetaScheduler2 scheduler;
    KXGavetaJobAtttributes attributes = named("alternating");
    attributes._jo_interval_us = 1000;
    // Answers its parameter object and new objects in turn: neither a new result nor the
    // parameter object may be freed while still in use, and none may be lost.
    const std::uint64_t number = scheduler.AddJob(
        [&](KXGavetaJobParametersAndResult *parameters) -> KXGavetaJobParametersAndResult * {
          // Runs 3, 6 and 9 answer the parameter object, the others a new one. The result held
          // from the run before is thus sometimes the parameter object and sometimes not, and only
          // in the second case may it be freed on replacement.
          const int run = ++runs;
          if (run % 3 == 0) {
            parameters->setRepeat(1);
            return parameters;
          }
          // The repeat wish comes from the constructor argument, because copyFrom leaves it out.
          auto *fresh = new CountedResult(1);
          fresh->copyFrom(*parameters);
          return fresh;
        },
        new CountedResult(1), attributes);
    ASSERT_TRUE(waitUntil([&] { return runs.load() >= 10; }));
    // The parameter object lives as long as the job, which makes at least one. The upper limit of
    // three allows for that object, the result being held and the one just being made.
    EXPECT_GE(CountedResult::alive.load(), 1);
    EXPECT_LE(CountedResult::alive.load(), 3) << "former results are freed as they are replaced";
    scheduler.StopJob(number);
  }
  // Counted after the block has destroyed the scheduler, which frees whatever the job still owned.
  EXPECT_EQ(CountedResult::alive.load(), 0);
}

TEST(KXGavetaSchedulerTest, RepeatingJobKeepsItsParametersWhenItsResultIsTaken) {
  KXGavetaScheduler2 scheduler;
  auto *parameters = new CountedResult(1);
  parameters->setValue(5);
  KXGavetaJobAtttributes attributes = named("keeps repeating");
  // Both parts are the largest 64-bit value. Milliseconds turned into microseconds would not fit
  // in 64 bits, and a wrapped sum might be a short interval. The job has to stay waiting all the
  // same.
  attributes._jo_interval_ms = ~0ull; // practically never
  attributes._jo_interval_us = ~0ull;
  const std::uint64_t number = scheduler.AddJob(answerParameters, parameters, attributes);
  ASSERT_TRUE(waitUntil([&] { return scheduler.JobFinished(number); }));
  std::unique_ptr<KXGavetaJobParametersAndResult> taken(scheduler.TakeJobResult(number));
  ASSERT_NE(taken, nullptr);
  EXPECT_NE(taken.get(), parameters) << "the job still uses its parameter object";
  // The caller gets a separate object with the same value, job number and repeat count, so it may
  // free that while the job keeps its own.
  EXPECT_EQ(taken->value(), 5u);
  EXPECT_EQ(taken->jobNumber(), number);
  EXPECT_EQ(taken->repeat(), 1);
  EXPECT_FALSE(scheduler.JobFinished(number)) << "waiting for its repeat";
  scheduler.StopJob(number);
  // A stopped job that only waits for its repeat is over at once, as no run is left to end.
  EXPECT_TRUE(scheduler.JobFinished(number));
  EXPECT_EQ(scheduler.TakeJobResult(number), nullptr);
  // The taken object is still held here, yet the count is 0. The copy is thus not a CountedResult,
  // and the job's own parameter object was freed by the stop.
  EXPECT_EQ(CountedResult::alive.load(), 0);
}

TEST(KXGavetaSchedulerTest, DestructionStopsARunningListenerOnce) {
  std::atomic<int> stopCalls{0};
  std::atomic<bool> keepListening{true};
  std::mutex mutex;
  std::condition_variable changed;
  Gate started;
  {
    KXGavetaScheduler2 scheduler;
    KXGavetaJobAtttributes attributes = named("listener");
    // The scheduler calls this to ask a running job to end. Without it the body below would wait
    // forever and Stop could not finish.
    attributes._jo_stop = [&] {
      ++stopCalls;
      // The flag changes under the mutex so that the change can't fall between the body's check
      // and its sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex);
      keepListening = false;
      changed.notify_all();
    };
    scheduler.AddJob(
        [&](KXGavetaJobParametersAndResult *parameters) {
          started.open();
          std::unique_lock<std::mutex> lock(mutex);
          // The condition is checked before sleeping, so a stop that comes first is noticed too.
          changed.wait(lock, [&] { return !keepListening.load(); });
          return parameters;
        },
        new CountedResult(), attributes);
    // Makes sure that the body is running. A job still pending at Stop would have nothing to
    // interrupt.
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(scheduler.Stop());
    EXPECT_FALSE(keepListening.load());
    EXPECT_TRUE(scheduler.Stop()) << "a second stop finds nothing left to do";
  }
  // Two calls of Stop and the destructor make three chances to call the function, but it must run
  // once only.
  EXPECT_EQ(stopCalls.load(), 1);
  EXPECT_EQ(CountedResult::alive.load(), 0) << "the parameter object was freed";
}

TEST(KXGavetaSchedulerTest, JobsPendingAtStopNeverStart) {
  // Declared before the scheduler so that it outlives it, as the body refers to it.
  std::atomic<bool> lateRan{false};
  KXGavetaScheduler2 scheduler;
  scheduler.Stop();
  // A stopped scheduler still gives out a number, but the job counts as finished right away, so
  // nobody waits for it in vain.
  const std::uint64_t late = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *parameters) {
        lateRan = true;
        return parameters;
      },
      nullptr, named("late"));
  EXPECT_TRUE(scheduler.JobFinished(late));
  EXPECT_EQ(scheduler.TakeJobResult(late), nullptr);
  EXPECT_FALSE(lateRan.load());
}

TEST(KXGavetaJobParametersAndResultTest, CopyFromTakesNumberAndValueButNotRepeat) {
  KXGavetaJobParametersAndResult source(1, 99);
  source.setJobNumber(7);
  KXGavetaJobParametersAndResult target;
  EXPECT_EQ(target.value(), 1u);
  EXPECT_EQ(target.repeat(), 0);
  // The answer is the target itself, so the call can be used directly in an expression.
  EXPECT_EQ(target.copyFrom(source), &target);
  EXPECT_EQ(target.jobNumber(), 7u);
  EXPECT_EQ(target.value(), 99u);
  // The source has 1 here and the target keeps its own 0: copying a result doesn't make the
  // receiver ask for a repeat.
  EXPECT_EQ(target.repeat(), 0);
}

TEST(KXGavetaJobAtttributesTest, DefaultsDoNothingAndConflictWithNothing) {
  const KXGavetaJobAtttributes attributes;
  EXPECT_EQ(attributes._jo_name, "unknown");
  EXPECT_EQ(attributes._jo_repeat, 0);
  EXPECT_EQ(attributes._jo_exclusive, 0u);
  EXPECT_EQ(attributes._jo_interval_ms, 0u);
  EXPECT_EQ(attributes._jo_interval_us, 0u);
  // The default is a callable that does nothing, not an empty function, which would throw when
  // called.
  ASSERT_TRUE(attributes._jo_stop);
  attributes._jo_stop();
}
