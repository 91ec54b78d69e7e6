// KXBriefMutex: a mutex for short critical sections shared by many threads.
#pragma once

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
