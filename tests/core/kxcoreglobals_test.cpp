// Tests of the process-wide core objects: made before main, and idle when nothing happens.
#include "core/kxcoreglobals.h"

#include "core/kxcombinedtask.h"
#include "core/kxgavetascheduler2.h"
#include "core/kxjob.h"
#include "core/kxuniqueid.h"

#include <gtest/gtest.h>

#include "common/kxwaiting.h"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using kxtest::Gate;

// A job built by static initialisation, in whatever order the linker chose: the bus and the
// generators must already be there for it.
struct EarlyJob {
  KXJob job;
  std::string channel = job.openChannel("made before main");
  std::string commonError = KXJob::commonErrorChannel();
};
EarlyJob earlyJob;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

TEST(KXCoreGlobalsTest, ObjectsExistBeforeMainInTheirOrder) {
  EXPECT_EQ(earlyJob.channel.substr(0, 11), "joinedtask*");
  EXPECT_EQ(earlyJob.commonError, KXJob::commonErrorChannel());
  EXPECT_EQ(earlyJob.commonError.size(), 31u);
  KXJob later;
  EXPECT_TRUE(later.joinChannel(earlyJob.channel)) << "the early channel is on the bus";
  EXPECT_TRUE(later.leaveChannel(earlyJob.channel));
  KXEnsureCoreGlobals(); // harmless again
  EXPECT_EQ(&KXCombinedTask::instance(), &KXCombinedTask::instance());
}

TEST(KXCoreGlobalsTest, IdleProcessUsesAlmostNoCpu) {
  KXGavetaScheduler2 scheduler;
  // A repeating job, an exclusive job that holds the next one back, and a bus message that
  // waits for a busy target: all of them must wait without spinning.
  KXGavetaJobAtttributes repeating;
  repeating._jo_name = "idle repeat";
  repeating._jo_interval_ms = 100;
  const std::uint64_t repeater = scheduler.AddJob(
      [](KXGavetaJobParametersAndResult *parameters) {
        parameters->setRepeat(1);
        return parameters;
      },
      nullptr, repeating);
  Gate release;
  KXGavetaJobAtttributes exclusive;
  exclusive._jo_exclusive = 1;
  const std::uint64_t holder = scheduler.AddJob(
      [&](KXGavetaJobParametersAndResult *parameters) {
        release.wait();
        return parameters;
      },
      nullptr, exclusive);
  const std::uint64_t heldBack = scheduler.AddJob(
      [](KXGavetaJobParametersAndResult *parameters) { return parameters; }, nullptr, exclusive);

  KXJob busyTarget;
  busyTarget.openChannel("busy");
  double used = 0;
  {
    std::lock_guard<std::recursive_mutex> busy(busyTarget.deliveryMutex());
    KXCombinedTask::instance().postMessage(busyTarget.jobId(), KXJobMessage("", 0, "waits"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let everything settle
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the idle second measured
    used = processCpuSeconds() - before;
  }
  release.open();
  scheduler.StopJob(repeater);
  EXPECT_LT(used, 0.05) << "CPU seconds used in one idle second";
  (void)holder;
  (void)heldBack;
}
