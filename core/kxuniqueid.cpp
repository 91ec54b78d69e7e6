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
  // written two at a time from the right into the id's own storage (ids are made for every
  // message).
  constexpr std::size_t kWithinSecondDigits = 7;
  constexpr std::size_t kSecondsDigits = 11;
  static constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930"
                                   "31323334353637383940414243444546474849505152535455565758596061"
                                   "62636465666768697071727374757677787980818283848586878889909192"
                                   "93949596979899";
  const auto writeDigits = [](char *end, std::size_t count, std::uint64_t value) {
    for (; count >= 2; count -= 2) {
      const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
      value /= 100;
      *--end = kPairs[pair + 1];
      *--end = kPairs[pair];
    }
    if (count == 1)
      *--end = static_cast<char>('0' + value % 10);
  };
  const std::size_t head = prefix.size() + (withStar ? 1 : 0);
  std::string id(head + kWithinSecondDigits + kSecondsDigits, '*');
  char *const digits = id.data() + head;
  const auto value = static_cast<std::uint64_t>(microseconds);
  writeDigits(digits + kWithinSecondDigits, kWithinSecondDigits, value % 1000000);
  writeDigits(digits + kWithinSecondDigits + kSecondsDigits, kSecondsDigits, value / 1000000);
  prefix.copy(id.data(), prefix.size());
  return id;
}

std::string KXUniqueIdGenerator::Next() { return _format(prefix_, true, _nextMicroseconds()); }

std::string KXUniqueIdGenerator::NextWithPrefix(const std::string &prefix) {
  return _format(prefix, false, _nextMicroseconds());
}
