// Tests of the deadline timer and the time texts.
#include "core/kxdeadline.h"

#include <gtest/gtest.h>

#include "common/kxwaiting.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using kxtest::waitUntil;

// Sets TZ for the life of the object.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char *zone) {
    // The text is copied before setenv runs, because the pointer from getenv may not survive the
    // change.
    const char *old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_)
      old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool hadOld_ = false;
  std::string old_;
};

} // namespace

TEST(KXDeadlineTest, StartedWithZeroIsExpiredAtOnce) {
  KXDeadline deadline;
  deadline.Start(0);
  EXPECT_TRUE(deadline.Expired());
  EXPECT_LE(deadline.RemainingMicroseconds(), 0);
}

TEST(KXDeadlineTest, RunsDownAndExpires) {
  KXDeadline deadline;
  deadline.Start(0);
  // Durations are given in microseconds, so this is one second. The remaining time may already
  // have shrunk by the time it is read, hence a range instead of an exact value.
  deadline.Restart(1000000);
  EXPECT_FALSE(deadline.Expired());
  const std::int64_t remaining = deadline.RemainingMicroseconds();
  EXPECT_GT(remaining, 0);
  EXPECT_LE(remaining, 1000000);

  deadline.Restart(20000);
  // Waits for the condition instead of sleeping for a fixed 20 milliseconds, so a slow machine
  // does not fail the test.
  ASSERT_TRUE(waitUntil([&] { return deadline.Expired(); }));
  EXPECT_LE(deadline.RemainingMicroseconds(), 0);
}

TEST(KXDeadlineTest, LongerRestartRevivesAnExpiredDeadline) {
  KXDeadline deadline;
  deadline.Start(0);
  ASSERT_TRUE(deadline.Expired());
  deadline.Restart(60000000);
  EXPECT_FALSE(deadline.Expired());
  EXPECT_GT(deadline.RemainingMicroseconds(), 0);
  // The largest 64-bit count must not wrap round to a moment in the past. It does not fit the
  // signed result either, yet the remaining time has to stay positive.
  deadline.Restart(~0ull); // as good as never
  EXPECT_FALSE(deadline.Expired());
  EXPECT_GT(deadline.RemainingMicroseconds(), 0);
}

TEST(KXDeadlineTest, SecondsTextWritesMillisecondsWithoutLeadingZeros) {
  const std::int64_t second = 1700000000LL * 1000000000LL;
  struct Case {
    std::int64_t nanoseconds;
    const char *expected;
  };
  // The digits after the point are a plain count of whole milliseconds, not a decimal fraction: 5
  // milliseconds give .5, not .005. The rest is cut off, not rounded, so 5999999 nanoseconds also
  // give .5.
  const Case cases[] = {
      {second, "1700000000.0"},
      {second + 5000000, "1700000000.5"},
      {second + 5999999, "1700000000.5"},
      {second + 123000000, "1700000000.123"},
      {second + 999999999, "1700000000.999"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.expected);
    EXPECT_EQ(SecondsText(each.nanoseconds), each.expected);
  }
  const std::string now = NowSecondsText();
  EXPECT_NE(now.find('.'), std::string::npos);
  EXPECT_NE(now.back(), '.');
}

TEST(KXDeadlineTest, TimeTextHasTheCtimeLayoutInLocalTime) {
  {
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(TimeText(0), "Thu Jan  1 00:00:00 1970");
    // The extra 999999999 nanoseconds must not push the text to the next second: it stays at 20.
    EXPECT_EQ(TimeText(1700000000LL * 1000000000LL + 999999999), "Tue Nov 14 22:13:20 2023");
  }
  {
    // One hour east of UTC (POSIX writes the offset the other way round).
    ScopedTimeZone east("XXX-1");
    EXPECT_EQ(TimeText(0), "Thu Jan  1 01:00:00 1970");
    // ctime_r needs at least 26 bytes: 24 characters, a line feed and the closing zero.
    char expected[32];
    const std::time_t seconds = 1234567890;
    ASSERT_NE(ctime_r(&seconds, expected), nullptr);
    std::string withoutLineFeed(expected);
    // ctime_r ends its text with a line feed, which TimeText leaves out.
    withoutLineFeed.pop_back();
    EXPECT_EQ(TimeText(1234567890LL * 1000000000LL), withoutLineFeed);
  }
}

TEST(KXDeadlineTest, TimeTextIsSafeFromManyThreads) {
  ScopedTimeZone utc("UTC");
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, so no lock is needed; the slots are read after the joins.
  std::vector<int> mismatches(4, 0);
  for (int index = 0; index < 4; ++index) {
    threads.emplace_back([index, &mismatches] {
      // The stamps lie one day apart, so a buffer shared between threads would show up as another
      // thread's date.
      const std::int64_t stamp = (1000000000LL + index * 86400LL) * 1000000000LL;
      const std::string first = TimeText(stamp);
      for (int round = 0; round < 2000; ++round) {
        if (TimeText(stamp) != first)
          ++mismatches[index];
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  for (int count : mismatches)
    EXPECT_EQ(count, 0);
}

TEST(KXDeadlineTest, LocalTimeFillsCalendarFields) {
  ScopedTimeZone utc("UTC");
  std::tm fields{};
  // The sum is one day, one hour, one minute and one second after the epoch: 01:01:01 on 2 January
  // 1970. The year field counts from 1900, hence 70.
  LocalTime(&fields, 86400 + 3600 + 60 + 1);
  EXPECT_EQ(fields.tm_year, 70);
  EXPECT_EQ(fields.tm_mday, 2);
  EXPECT_EQ(fields.tm_hour, 1);
  EXPECT_EQ(fields.tm_min, 1);
  EXPECT_EQ(fields.tm_sec, 1);
}
