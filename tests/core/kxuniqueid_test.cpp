// Tests of the unique-id generators.
#include "core/kxuniqueid.h"

#include "core/kxjob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<std::int64_t> fakeNow{0};
// The generator receives this as a plain function pointer, which cannot carry state, so the time
// it reports, in nanoseconds, has to live outside it.
std::int64_t fakeClock() { return fakeNow.load(); }

// An empty text is refused explicitly because all_of is true for an empty range. The unsigned
// parameter keeps isdigit away from negative values, for which it is undefined.
bool allDigits(const std::string &text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The (seconds, microseconds) pair of an id that ends in the 7 + 11 digits.
std::pair<long long, long long> timeOf(const std::string &id) {
  // The last 18 characters are 7 digits of microseconds and 11 of seconds. The pair puts the
  // seconds first so that comparing two pairs compares their times.
  const std::string digits = id.substr(id.size() - 18);
  return {std::stoll(digits.substr(7)), std::stoll(digits.substr(0, 7))};
}

} // namespace

TEST(KXUniqueIdGeneratorTest, WritesMicrosecondsThenSecondsZeroFilled) {
  // 42999 ns is cut down to 42 µs, written as 0000042 and followed by the seconds as 01700000000.
  fakeNow = 1700000000LL * 1000000000LL + 42999;
  KXUniqueIdGenerator generator("_job", &fakeClock);
  const std::string id = generator.Next();
  EXPECT_EQ(id, "_job*000004201700000000");
  EXPECT_EQ(id.size(), 23u);

  fakeNow = 1700000001LL * 1000000000LL + 999999000;
  // The given prefix is used as it stands, whereas Next puts a star after its own.
  EXPECT_EQ(generator.NextWithPrefix("__commonError"), "__commonError099999901700000001");
  const std::string bare = generator.NextWithPrefix("");
  EXPECT_EQ(bare.size(), 18u);
  EXPECT_TRUE(allDigits(bare));
}

TEST(KXUniqueIdGeneratorTest, NeverRepeatsWhenTheClockStandsStillOrStepsBack) {
  const std::int64_t start = 1700000000LL * 1000000000LL + 999999000; // last µs of a second
  fakeNow = start;
  KXUniqueIdGenerator generator("x", &fakeClock);
  const std::string first = generator.Next();
  // The clock has not moved, so the last time plus 1 µs is used: 999999 + 1 carries into the next
  // second and leaves 0 µs.
  const std::string sameMicrosecond = generator.Next();
  fakeNow = start - 5000000000LL; // five seconds back
  const std::string afterStepBack = generator.NextWithPrefix("x*");

  EXPECT_EQ(first, "x*099999901700000000");
  // Advanced by one microsecond into the next second, then once more.
  EXPECT_EQ(sameMicrosecond, "x*000000001700000001");
  EXPECT_EQ(afterStepBack, "x*000000101700000001");

  // Once the clock is ahead again, its readings are used as they are.
  fakeNow = start + 3000000000LL;
  EXPECT_EQ(generator.Next(), "x*099999901700000003");
}

TEST(KXUniqueIdGeneratorTest, IdsStayUniqueAcrossThreads) {
  KXUniqueIdGenerator generator("t");
  constexpr int threadCount = 8;
  constexpr int idsPerThread = 5000;
  std::vector<std::vector<std::string>> made(threadCount);
  std::vector<std::thread> threads;
  for (int index = 0; index < threadCount; ++index) {
    // The outer vector has its full size before any thread starts and each thread fills only its
    // own entry, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&, index] {
      // Both calls produce the prefix "t*", so their ids would collide unless the two methods
      // advance the same last time.
      for (int round = 0; round < idsPerThread; ++round)
        made[index].push_back(round % 2 == 0 ? generator.Next() : generator.NextWithPrefix("t*"));
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  std::set<std::string> distinct;
  for (const auto &ids : made) {
    // Each thread sees strictly increasing times.
    for (std::size_t at = 1; at < ids.size(); ++at)
      EXPECT_LT(timeOf(ids[at - 1]), timeOf(ids[at]));
    distinct.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threadCount * idsPerThread));
}

TEST(KXUniqueIdGeneratorTest, ProcessWideGeneratorsUseTheirPrefixes) {
  const std::string jobId = KXUniqueIdGenerator::jobIds().Next();
  ASSERT_EQ(jobId.size(), 23u);
  EXPECT_EQ(jobId.substr(0, 5), "_job*");
  EXPECT_TRUE(allDigits(jobId.substr(5)));
  // Microseconds stay below 1000000 and fill six of their seven digits, and present-day seconds
  // fill ten of eleven, so each field starts with a zero.
  EXPECT_EQ(jobId[5], '0');
  EXPECT_EQ(jobId[12], '0');

  const std::string channelId = KXUniqueIdGenerator::channelIds().Next();
  ASSERT_EQ(channelId.size(), 29u);
  EXPECT_EQ(channelId.substr(0, 11), "joinedtask*");
  EXPECT_TRUE(allDigits(channelId.substr(11)));

  const std::string &common = KXJob::commonErrorChannel();
  ASSERT_EQ(common.size(), 31u);
  EXPECT_EQ(common.substr(0, 13), "__commonError");
  EXPECT_TRUE(allDigits(common.substr(13)));
  // The name is made once and then kept: a second call has to return the same object, not a fresh
  // id.
  EXPECT_EQ(&KXJob::commonErrorChannel(), &common);
  EXPECT_EQ(KXJob::commonErrorChannel(), common);
}
