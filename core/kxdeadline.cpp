// The deadline timer and the time texts.
#include "core/kxdeadline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

// Reads the wall clock in nanoseconds, the scale that the deadline and the time texts share. Start
// stores one absolute end time, and Expired and RemainingMicroseconds compare it with a fresh
// clock reading. The text functions divide a time stamp down to whole seconds before formatting
// it.
std::int64_t NowNanoseconds() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
// Durations beyond about 146 years are cut there, so start + duration never overflows.
constexpr std::uint64_t kLongestMicroseconds = 4611686018427387ull;

std::int64_t durationNanoseconds(std::uint64_t microseconds) {
  // The cut comes before the multiplication: the largest product is about 4.6e18, half the signed
  // 64-bit range, which leaves room for adding the current time.
  return static_cast<std::int64_t>(std::min(microseconds, kLongestMicroseconds)) * 1000;
}
} // namespace

void KXDeadline::Start(std::uint64_t microseconds) {
  end_.store(NowNanoseconds() + durationNanoseconds(microseconds), std::memory_order_release);
}

void KXDeadline::Restart(std::uint64_t microseconds) { Start(microseconds); }

bool KXDeadline::Expired() const {
  // A deadline that was never started has end 0, that is 1970, and so counts as expired.
  return NowNanoseconds() >= end_.load(std::memory_order_acquire);
}

std::int64_t KXDeadline::RemainingMicroseconds() const {
  // With less than a microsecond left this gives 0 although Expired is still false.
  return (end_.load(std::memory_order_acquire) - NowNanoseconds()) / 1000;
}

std::string TimeText(std::int64_t nanoseconds) {
  static constexpr const char *weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  std::tm fields{};
  if (localtime_r(&seconds, &fields) == nullptr || fields.tm_wday < 0 || fields.tm_wday > 6 ||
      fields.tm_mon < 0 || fields.tm_mon > 11)
    throw std::logic_error("time cannot be rendered");
  // The ctime layout written by hand: the names are always the C locale's, and no shared
  // result buffer is involved.
  char text[64];
  // The year is widened before 1900 is added, so the sum cannot overflow an int.
  const int length =
      std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %lld", weekdays[fields.tm_wday],
                    months[fields.tm_mon], fields.tm_mday, fields.tm_hour, fields.tm_min,
                    fields.tm_sec, static_cast<long long>(fields.tm_year) + 1900);
  if (length < 0)
    throw std::logic_error("time cannot be rendered");
  return std::string(text, static_cast<std::size_t>(length));
}

std::string SecondsText(std::int64_t nanoseconds) {
  const std::int64_t seconds = nanoseconds / 1000000000;
  // Anything below a millisecond is dropped: 999999999 nanoseconds give '0.999'.
  const std::int64_t milliseconds = (nanoseconds - seconds * 1000000000) / 1000000;
  return std::to_string(seconds) + "." + std::to_string(milliseconds);
}

std::string NowSecondsText() { return SecondsText(NowNanoseconds()); }

void LocalTime(std::tm *fields, std::time_t seconds) { localtime_r(&seconds, fields); }
