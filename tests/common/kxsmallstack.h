// Runs test code on a thread with a small stack, as scheduler jobs may have.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace kxtest {

// The stack a job thread may be given.
constexpr std::size_t kSmallStackBytes = 256 * 1024;

// Runs the body on a new thread with that stack and joins it.
inline void runOnSmallStack(const std::function<void()> &body) {
  pthread_attr_t attributes;
  ASSERT_EQ(0, pthread_attr_init(&attributes));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, kSmallStackBytes));
  pthread_t thread;
  auto trampoline = [](void *argument) -> void * {
    (*static_cast<const std::function<void()> *>(argument))();
    return nullptr;
  };
  const int created =
      pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()> *>(&body));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(0, created);
  ASSERT_EQ(0, pthread_join(thread, nullptr));
}

} // namespace kxtest
