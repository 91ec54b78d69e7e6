// KXBriefMutex: an adaptive pthread mutex.
#include "core/kxbriefmutex.h"

#include <system_error>

KXBriefMutex::KXBriefMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The adaptive kind spins a bounded number of rounds before it waits on the futex.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  const int made = pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (made != 0)
    throw std::system_error(made, std::generic_category(), "pthread_mutex_init");
}

KXBriefMutex::~KXBriefMutex() { pthread_mutex_destroy(&mutex_); }

void KXBriefMutex::lock() {
  const int locked = pthread_mutex_lock(&mutex_);
  if (locked != 0)
    throw std::system_error(locked, std::generic_category(), "pthread_mutex_lock");
}

bool KXBriefMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void KXBriefMutex::unlock() { pthread_mutex_unlock(&mutex_); }
