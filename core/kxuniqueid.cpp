// Unique ids for jobs and bus channels.
#include "core/kxuniqueid.h"

#include "core/kxdeadline.h"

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
  // 7 digits of the microseconds within the second, then 11 of the seconds, both zero-filled,
  // written from the right without a formatting call (ids are made for every message).
  constexpr int kWithinSecondDigits = 7;
  constexpr int kSecondsDigits = 11;
  char digits[kWithinSecondDigits + kSecondsDigits];
  const auto writeDigits = [](char *end, int count, std::int64_t value) {
    for (int index = 0; index < count; ++index) {
      *--end = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  writeDigits(digits + kWithinSecondDigits, kWithinSecondDigits, microseconds % 1000000);
  writeDigits(digits + sizeof digits, kSecondsDigits, microseconds / 1000000);
  std::string id;
  id.reserve(prefix.size() + 1 + sizeof digits);
  id += prefix;
  if (withStar)
    id += '*';
  id.append(digits, sizeof digits);
  return id;
}

std::string KXUniqueIdGenerator::Next() { return _format(prefix_, true, _nextMicroseconds()); }

std::string KXUniqueIdGenerator::NextWithPrefix(const std::string &prefix) {
  return _format(prefix, false, _nextMicroseconds());
}
