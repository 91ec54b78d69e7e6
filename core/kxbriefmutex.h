// KXBriefMutex and KXBriefRecursiveMutex: mutexes for short critical sections shared by many
// threads.
#pragma once

#include <atomic>
#include <thread>

#include <pthread.h>

// A mutex whose holders keep it for a few hundred nanoseconds: a thread that finds it taken tries
// again a bounded number of times before it sleeps in the kernel, so a brief wait costs no
// sleep and no wake-up. Not recursive. Meets the Lockable requirements (std::lock_guard,
// std::unique_lock).
class KXBriefMutex {
public:
  KXBriefMutex();
  KXBriefMutex(const KXBriefMutex &) = delete;
  KXBriefMutex &operator=(const KXBriefMutex &) = delete;
  ~KXBriefMutex();

  void lock();
  bool try_lock();
  void unlock();

private:
  pthread_mutex_t mutex_;
};

// KXBriefMutex that its holder may take again; each lock is matched by an unlock.
class KXBriefRecursiveMutex {
public:
  void lock() {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock())
      return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void unlock() {
    if (--depth_ != 0)
      return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

private:
  KXBriefMutex mutex_;
  // Only the holder sets it to its own id, so another thread never reads its own id here.
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0; // used by the holder only
};
