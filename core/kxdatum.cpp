// KXDatum: a calendar date and time in local time; KXDatumSpan and KXDatumRange around it.
#include "core/kxdatum.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

// Keeps one local moment in two forms, a count of seconds and a broken-down calendar. Moves edit
// the calendar and let _normalise derive the seconds from it, while a given count of seconds is
// spread into the calendar by _setSeconds. Comparisons read the calendar's year, month and day,
// and daysFrom works on noon times built afresh from them. Spans hand their signed counts to
// _moveBy, which adds in 64 bits and clamps before storing.
int clampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

} // namespace

KXDatumSpan::KXDatumSpan(std::int32_t spanDays, std::int32_t spanMonths, std::int32_t spanYears)
    : days(spanDays), months(spanMonths), years(spanYears) {}

KXDatumSpan &KXDatumSpan::operator*=(std::int32_t factor) {
  days *= factor;
  months *= factor;
  years *= factor;
  return *this;
}

KXDatumSpan KXDatumSpan::operator*(std::int32_t factor) const {
  KXDatumSpan product = *this;
  product *= factor;
  return product;
}

KXDatum::KXDatum() { _setSeconds(std::time(nullptr)); }

KXDatum::KXDatum(Now, std::int32_t flag) : flag_(flag) { _setSeconds(std::time(nullptr)); }

KXDatum::KXDatum(std::time_t seconds) { _setSeconds(seconds); }

KXDatum::KXDatum(std::int32_t day, std::int32_t month, std::int32_t year) {
  // A day of -1 asks for the month's last day: (-1, 2, 2024) becomes 29 February 2024.
  _setNoonDate(day == -1 ? monthLength(month, year) : day, month, year);
}

// An exception from _parse leaves the constructor, whereas fromText turns it into a false valid_.
KXDatum::KXDatum(const std::string &text) {
  _parse(text);
  flag_ = 1;
  valid_ = true;
}

KXDatum::KXDatum(const char *text) {
  if (text == nullptr)
    throw std::invalid_argument("KXDatum: no text to read");
  _parse(text);
  flag_ = 1;
  valid_ = true;
}

KXDatum KXDatum::makeNowUnflagged() { return KXDatum(Now{}, 0); }

// Answers the argument itself, so success shows only in valid_; flag_ is not set here as the text
// constructors do.
const std::string &KXDatum::fromText(const std::string &text) {
  try {
    _parse(text);
    valid_ = true;
  } catch (...) {
    valid_ = false;
  }
  return text;
}

const char *KXDatum::fromText(const char *text) {
  if (text == nullptr)
    valid_ = false;
  else
    fromText(std::string(text));
  return text;
}

// Leaves extra_ alone, so a caller that needs another value sets it afterwards, as setTime does.
void KXDatum::_setSeconds(std::time_t seconds) {
  seconds_ = seconds;
  localtime_r(&seconds_, &calendar_);
}

void KXDatum::_normalise() {
  // The calendar still carries the DST flag of the old moment; moving across a DST change with it
  // would shift the hour, so mktime decides the flag for the new fields.
  calendar_.tm_isdst = -1;
  // mktime accepts fields out of range, which lets callers simply add to a day or month first.
  seconds_ = std::mktime(&calendar_);
  localtime_r(&seconds_, &calendar_);
  extra_ = 0;
}

void KXDatum::_setNoonDate(int day, int month, int fullYear) {
  // Asked with the DST flag set whatever the season, so that every noon of a zone lies whole days
  // apart and daysFrom needs no correction across a DST change.
  std::tm noon{};
  noon.tm_hour = 12;
  noon.tm_mday = day;
  noon.tm_mon = clampToInt(static_cast<std::int64_t>(month) - 1);
  noon.tm_year = clampToInt(static_cast<std::int64_t>(fullYear) - 1900);
  noon.tm_wday = -1;
  noon.tm_yday = -1;
  noon.tm_isdst = 1;
  seconds_ = std::mktime(&noon);
  // mktime has rewritten the fields by now, so the calendar gets the weekday and, outside DST, the
  // hour that matches the seconds.
  calendar_ = noon;
  extra_ = 0;
}

bool KXDatum::leapYear(int fullYear) {
  return (fullYear % 4 == 0 && fullYear % 100 != 0) || fullYear % 400 == 0;
}

// Months count from 1 here, while tm_mon counts from 0.
int KXDatum::monthLength(int month, int fullYear) {
  switch (month) {
  case 4:
  case 6:
  case 9:
  case 11:
    return 30;
  case 2:
    return leapYear(fullYear) ? 29 : 28;
  default:
    return 31;
  }
}

bool KXDatum::isLeapYear(int fullYear) const { return leapYear(fullYear == 0 ? year() : fullYear); }

std::time_t KXDatum::noonTime() const {
  std::tm noon{};
  noon.tm_hour = 12;
  noon.tm_mday = calendar_.tm_mday;
  noon.tm_mon = calendar_.tm_mon;
  noon.tm_year = calendar_.tm_year;
  noon.tm_wday = -1;
  noon.tm_yday = -1;
  noon.tm_isdst = 1;
  return std::mktime(&noon);
}

// The result is a point in time since the epoch, not a duration, cut to the whole minute: 10:00:45
// plus 5 minutes gives 10:05:00.
std::int64_t KXDatum::nanosecondsAfterMinutes(std::uint64_t minutes) const {
  const std::time_t later = seconds_ + static_cast<std::time_t>(minutes * 60);
  std::tm fields{};
  localtime_r(&later, &fields);
  fields.tm_sec = 0;
  return static_cast<std::int64_t>(std::mktime(&fields)) * 1000000000LL;
}

// Positive when this date is the later one; the time of day plays no part. From 28 February to 1
// March 2024 it gives 2.
std::int64_t KXDatum::daysFrom(const KXDatum &other) const {
  return static_cast<std::int64_t>(noonTime() - other.noonTime()) / 86400;
}

bool KXDatum::operator<(const KXDatum &other) const {
  if (year() != other.year())
    return year() < other.year();
  if (month() != other.month())
    return month() < other.month();
  return day() < other.day();
}

bool KXDatum::operator>(const KXDatum &other) const { return other < *this; }

// Two moments on the same day are equal, whatever their hour, flag or extra value.
bool KXDatum::operator==(const KXDatum &other) const {
  return year() == other.year() && month() == other.month() && day() == other.day();
}

bool KXDatum::operator<=(const KXDatum &other) const { return !(other < *this); }

bool KXDatum::operator>=(const KXDatum &other) const { return !(*this < other); }

KXDatum &KXDatum::setTime(std::time_t seconds, std::int64_t extra) {
  _setSeconds(seconds);
  extra_ = extra;
  return *this;
}

bool KXDatum::setFlag(bool flag) {
  flag_ = flag ? 1 : 0;
  return flag_ != 0;
}

KXDatum &KXDatum::toFirstOfMonth() {
  calendar_.tm_mday = 1;
  _normalise();
  return *this;
}

KXDatum &KXDatum::toLastOfMonth() {
  calendar_.tm_mday = monthLength(month(), year());
  _normalise();
  return *this;
}

// Unlike toFirstOfMonth this does not normalise: seconds_ and the weekday keep their old values.
KXDatum &KXDatum::setDayOne() {
  calendar_.tm_mday = 1;
  return *this;
}

void KXDatum::_moveBy(std::int64_t days, std::int64_t months, std::int64_t years) {
  // With a day count, everything is added at once and nothing is clamped to a month's end: 31
  // January 2023 plus one month and one day is 32 February, so 4 March.
  if (days != 0 || calendar_.tm_mday < 29) {
    // Normalising carries any overflow: day 32 of January is 1 February.
    calendar_.tm_mday = clampToInt(calendar_.tm_mday + days);
    calendar_.tm_mon = clampToInt(calendar_.tm_mon + months);
    calendar_.tm_year = clampToInt(calendar_.tm_year + years);
  } else {
    // From the last days of a month a move by months must not spill into the month after the
    // target: the day is clamped to the target month's end instead.
    std::int64_t newMonth = calendar_.tm_mon + months % 12;
    std::int64_t carry = 0;
    if (newMonth > 11) {
      newMonth -= 12;
      carry = 1;
    } else if (newMonth < 0) {
      newMonth += 12;
      carry = -1;
    }
    calendar_.tm_mon = static_cast<int>(newMonth);
    calendar_.tm_year = clampToInt(calendar_.tm_year + months / 12 + carry + years);
    const int targetMonth = calendar_.tm_mon + 1;
    if (calendar_.tm_mday == 31 &&
        (targetMonth == 4 || targetMonth == 6 || targetMonth == 9 || targetMonth == 11))
      calendar_.tm_mday = 30;
    // The day is at least 29 in this branch, so February always takes its last day. The year must
    // already be the target's: 29 February 2024 plus one year gives 28 February 2025.
    if (targetMonth == 2)
      calendar_.tm_mday = leapYear(year()) ? 29 : 28;
  }
  _normalise();
}

void KXDatum::add(const KXDatumSpan &span) { _moveBy(span.days, span.months, span.years); }

KXDatum &KXDatum::operator+=(const KXDatumSpan &span) {
  add(span);
  return *this;
}

KXDatum &KXDatum::operator-=(const KXDatumSpan &span) {
  // Widened before negating, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  _moveBy(-static_cast<std::int64_t>(span.days), -static_cast<std::int64_t>(span.months),
          -static_cast<std::int64_t>(span.years));
  return *this;
}

KXDatum KXDatum::operator+(const KXDatumSpan &span) const {
  KXDatum moved = *this;
  moved.add(span);
  return moved;
}

// Steps a calendar day rather than 86400 seconds, so the local hour normally survives a DST
// change.
KXDatum &KXDatum::operator++() {
  ++calendar_.tm_mday;
  _normalise();
  return *this;
}

KXDatum &KXDatum::operator--() {
  --calendar_.tm_mday;
  _normalise();
  return *this;
}

KXDatum KXDatum::operator++(int) {
  KXDatum before = *this;
  ++*this;
  return before;
}

KXDatum KXDatum::operator--(int) {
  KXDatum before = *this;
  --*this;
  return before;
}

KXDatumRange::KXDatumRange(const KXDatum &rangeFrom, const KXDatum &rangeTo, std::int32_t v1,
                           std::int32_t v2, std::int32_t v3, std::int32_t v4)
    : from(rangeFrom), to(rangeTo) {
  setValues(v1, v2, v3, v4);
}

bool KXDatumRange::setValues(std::int32_t v1, std::int32_t v2, std::int32_t v3, std::int32_t v4) {
  value1 = v1;
  value2 = v2;
  value3 = v3;
  value4 = v4;
  // value4 does not count: (0, 0, 0, 5) still sets noStep and answers true.
  noStep = (value1 == 0 && value2 == 0 && value3 == 0) ? 1 : 0;
  return noStep != 0;
}
