// What the times of a file tell about its changes after a look at it.
#pragma once

#include <ctime>

#include <sys/stat.h>

// The wall clock that file times are taken from, to the clock tick.
inline struct timespec FileClockNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// True when `a` lies before `b`.
inline bool TimeBefore(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// True when any change of a file at or after `lookedAt` (a FileClockNow taken before the look)
// gives it a time other than `time`. The change time of a file cannot be set by a user and
// moves on with every change, but only in steps of its file system: times with a part below the
// second come from a file system that keeps them finer than 10 ms, so a margin of 50 ms covers
// them; whole seconds may come from one with steps of up to two seconds.
inline bool SettledBefore(const struct timespec &time, const struct timespec &lookedAt) {
  constexpr long kFineMarginNanoseconds = 50000000;
  constexpr std::time_t kCoarseMarginSeconds = 2;
  if (time.tv_nsec == 0)
    return time.tv_sec <= lookedAt.tv_sec - kCoarseMarginSeconds;
  struct timespec latest = lookedAt;
  latest.tv_nsec -= kFineMarginNanoseconds;
  if (latest.tv_nsec < 0) {
    latest.tv_nsec += 1000000000;
    --latest.tv_sec;
  }
  return TimeBefore(time, latest);
}

// True when two looks at a file found it in the same state: the same file (device and inode) with
// the same size and times of change and modification.
inline bool SameFileState(const struct stat &a, const struct stat &b) {
  const auto sameTime = [](const struct timespec &x, const struct timespec &y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_ctim, b.st_ctim) && sameTime(a.st_mtim, b.st_mtim);
}
