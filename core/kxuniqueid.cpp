// Unique ids for jobs and bus channels.
#include "core/kxuniqueid.h"

#include "core/kxdeadline.h"

#include <cstdio>
#include <utility>

KXUniqueIdGenerator::KXUniqueIdGenerator(std::string prefix)
    : KXUniqueIdGenerator(std::move(prefix), &NowNanoseconds) {}

KXUniqueIdGenerator::KXUniqueIdGenerator(std::string prefix, Clock clock)
    : prefix_(std::move(prefix)), clock_(clock) {}

std::int64_t KXUniqueIdGenerator::_nextMicrosecondsNL() {
  std::int64_t microseconds = clock_() / 1000;
  // Never answer a time at or before the last one: ids stay unique within a microsecond and
  // when the clock steps back, without pausing under the lock.
  if (microseconds <= lastMicroseconds_)
    microseconds = lastMicroseconds_ + 1;
  lastMicroseconds_ = microseconds;
  return microseconds;
}

std::string KXUniqueIdGenerator::_format(const std::string &prefix, bool withStar,
                                         std::int64_t microseconds) const {
  const long long seconds = microseconds / 1000000;
  const long long withinSecond = microseconds % 1000000;
  char digits[48];
  const int length = std::snprintf(digits, sizeof digits, "%07lld%011lld", withinSecond, seconds);
  std::string id;
  id.reserve(prefix.size() + 1 + static_cast<std::size_t>(length));
  id += prefix;
  if (withStar)
    id += '*';
  id.append(digits, static_cast<std::size_t>(length));
  return id;
}

std::string KXUniqueIdGenerator::Next() {
  std::int64_t microseconds;
  {
    std::lock_guard<std::mutex> lock(lock_);
    microseconds = _nextMicrosecondsNL();
  }
  return _format(prefix_, true, microseconds);
}

std::string KXUniqueIdGenerator::NextWithPrefix(const std::string &prefix) {
  std::int64_t microseconds;
  {
    std::lock_guard<std::mutex> lock(lock_);
    microseconds = _nextMicrosecondsNL();
  }
  return _format(prefix, false, microseconds);
}
