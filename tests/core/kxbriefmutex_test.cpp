// Tests of the brief mutexes: exclusion between threads and taking the recursive one again.
#include "core/kxbriefmutex.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Many threads add to one counter under the mutex; every addition counts.
template <typename Mutex> void expectExclusion() {
  Mutex mutex;
  // A plain long, not an atomic: if two threads got in together, additions would be lost and the
  // total would fall below 8 * 20000 = 160000.
  long counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::lock_guard<Mutex> lock(mutex);
        ++counter;
      }
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(KXBriefMutexTest, KeepsThreadsOutOfEachOthersSections) {
  expectExclusion<KXBriefMutex>();
  expectExclusion<KXBriefRecursiveMutex>();
}

TEST(KXBriefMutexTest, AHeldMutexRefusesOtherThreadsUntilReleased) {
  KXBriefMutex mutex;
  mutex.lock();
  // Asked from another thread, since the point is what a thread that is not the holder gets.
  // Waiting with get() makes sure the attempt is over before the unlock below.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
  mutex.unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool taken = mutex.try_lock();
                // A successful attempt must be undone on the thread that made it, or the mutex
                // would be destroyed while held.
                if (taken)
                  mutex.unlock();
                return taken;
              }).get());
}

TEST(KXBriefRecursiveMutexTest, ItsHolderTakesItAgainAndOthersWaitForTheLastUnlock) {
  KXBriefRecursiveMutex mutex;
  mutex.lock();
  // With this one the holder has it three times in the end, so the two unlocks below still leave
  // one hold.
  EXPECT_TRUE(mutex.try_lock());
  mutex.lock();
  const auto otherTries = [&] {
    // Needs a thread of its own: the holder's own attempt would succeed.
    return std::async(std::launch::async,
                      [&] {
                        const bool taken = mutex.try_lock();
                        if (taken)
                          mutex.unlock();
                        return taken;
                      })
        .get();
  };
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(otherTries()) << "still held once";
  mutex.unlock();
  EXPECT_TRUE(otherTries());
}

} // namespace
