// The deadline timer behind every time-out, and the small time texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

// Nanoseconds since 1970 on the system (wall-clock) clock.
std::int64_t NowNanoseconds();

// A deadline: a start time and a duration on the system clock, so a change of the system time
// moves it. Durations are given in microseconds. Every operation may be called from any thread,
// whatever locks the caller holds: the deadline is one value, written and read whole without a
// lock.
class KXDeadline {
public:
  KXDeadline() = default;
  KXDeadline(const KXDeadline &) = delete;
  KXDeadline &operator=(const KXDeadline &) = delete;

  // Starts the deadline: it expires `microseconds` from now (0: expired at once).
  void Start(std::uint64_t microseconds);
  void Restart(std::uint64_t microseconds);
  // True once now - start >= duration.
  bool Expired() const;
  // (start + duration - now) / 1000, truncated toward zero; negative once the deadline passed.
  std::int64_t RemainingMicroseconds() const;

private:
  // Start plus duration in nanoseconds (durations are cut so that the sum never overflows).
  std::atomic<std::int64_t> end_{0};
};

// The local time of the whole seconds of a nanosecond time stamp in the ctime layout
// ("Thu Jan  1 01:00:00 1970"), without a line feed. Re-entrant. Throws std::logic_error when
// the time cannot be rendered.
std::string TimeText(std::int64_t nanoseconds);

// Now as seconds, ".", and the milliseconds within that second without leading zeros
// ("1700000000.5" five milliseconds after a whole second).
std::string NowSecondsText();
// The same text for a given nanosecond time stamp.
std::string SecondsText(std::int64_t nanoseconds);

// Fills the calendar fields with the local time of the seconds (re-entrant).
void LocalTime(std::tm *fields, std::time_t seconds);
