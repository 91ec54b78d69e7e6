// Unique ids for jobs and bus channels.
#include "core/kxuniqueid.h"

#include "core/kxdeadline.h"

#include <cstdio>
#include <utility>

KXUniqueIdGenerator::KXUniqueIdGenerator(std::string prefix)
    : KXUniqueIdGenerator(std::move(prefix), &NowNanoseconds) {}

KXUniqueIdGenerator::KXUniqueIdGenerator(std::string prefix, Clock clock)
    : prefix_(std::move(prefix)), clock_(clock) {}

std::int64_t KXUniqueIdGenerator::_nextMicroseconds() {
  const std::int64_t now = clock_() / 1000;
  // Never answer a time at or before the last one: ids stay unique within a microsecond and
  // when the clock steps back. The last time is swapped in without a lock, so threads that ask
  // at once never wait for each other.
  std::int64_t last = lastMicroseconds_.load();
  std::int64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!lastMicroseconds_.compare_exchange_weak(last, next));
  return next;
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

std::string KXUniqueIdGenerator::Next() { return _format(prefix_, true, _nextMicroseconds()); }

std::string KXUniqueIdGenerator::NextWithPrefix(const std::string &prefix) {
  return _format(prefix, false, _nextMicroseconds());
}
