// KXDatum: a calendar date and time in local time; KXDatumSpan and KXDatumRange around it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The amount by which a date moves.
struct KXDatumSpan {
  std::int32_t days = 0;
  std::int32_t months = 0;
  std::int32_t years = 0;

  KXDatumSpan() = default;
  KXDatumSpan(std::int32_t spanDays, std::int32_t spanMonths, std::int32_t spanYears);
  KXDatumSpan &operator*=(std::int32_t factor);
  KXDatumSpan operator*(std::int32_t factor) const;
  const KXDatumSpan &span() const { return *this; }
};

// A moment in whole seconds since the epoch with its local calendar fields, plus two marks: `extra`
// (a second number carried with the moment, reset by every change of the moment except setTime and
// the numeric text form) and `flag` (1 after construction, see makeNowUnflagged).
//
// Dates built from day, month and year, and dates read from text, sit at "noon time": 12:00 asked
// with the daylight-saving flag set, so that day differences stay whole across a DST change (in
// winter, and in a zone without DST, that is 11:00 local time). Moves by days, months and years
// keep the local time of day (mktime decides the DST flag).
//
// The `valid` mark records whether the last fromText succeeded. It starts false, except after a
// successful text constructor, and is copied with the date.
class KXDatum {
public:
  KXDatum();                                                        // now, flag 1
  explicit KXDatum(std::time_t seconds);                            // flag 1
  KXDatum(std::int32_t day, std::int32_t month, std::int32_t year); // noon; day -1: last of month
  // Read with _parse; its std::invalid_argument / std::out_of_range propagate. flag 1, valid true.
  explicit KXDatum(const std::string &text);
  explicit KXDatum(const char *text); // a null pointer throws std::invalid_argument
  static KXDatum makeNowUnflagged();  // now, flag 0
  KXDatum(const KXDatum &other) = default;
  KXDatum &operator=(const KXDatum &other) = default;
  virtual ~KXDatum() = default;

  // Sets the date from text (see _parse). valid = whether it succeeded; never throws. Answers its
  // argument. A null byte string fails.
  virtual const std::string &fromText(const std::string &text);
  virtual const char *fromText(const char *text);

  // Reads day-month-year or year-month-day with '.', '/' or '-', two-digit years (below 50: 20xx,
  // 50-99: 19xx), a missing year as the current one, the numeric form "seconds extra [flag]", and
  // texts naming no date (such as "now") as the current time. Throws std::invalid_argument when a
  // number part holds no digit and std::out_of_range when a number does not fit.
  void _parse(const std::string &text);

  int day() const { return calendar_.tm_mday; }
  int month() const { return calendar_.tm_mon + 1; }
  int year() const { return calendar_.tm_year + 1900; }
  int weekday() const { return calendar_.tm_wday; }  // 0 = Sunday
  int week() const { return calendar_.tm_yday / 7; } // 0 for 1 to 7 January
  std::time_t secondsValue() const { return seconds_; }
  std::int64_t extraValue() const { return extra_; }
  std::int32_t flagValue() const { return flag_; }
  bool isValid() const { return valid_; }
  const std::tm &calendar() const { return calendar_; }
  // Gregorian rule on the full year; 0 means this date's year.
  bool isLeapYear(int fullYear = 0) const;
  bool isFlagClear() const { return flag_ == 0; }
  // Noon time of this date's day.
  std::time_t noonTime() const;
  // The local time minutes later with its seconds set to 0, in nanoseconds since the epoch.
  std::int64_t nanosecondsAfterMinutes(std::uint64_t minutes) const;
  // Whole days between the noon times of the two dates (truncated toward zero).
  std::int64_t daysFrom(const KXDatum &other) const;
  std::int64_t operator-(const KXDatum &other) const { return daysFrom(other); }

  // By year, month and day only.
  bool operator<(const KXDatum &other) const;
  bool operator>(const KXDatum &other) const;
  bool operator==(const KXDatum &other) const;
  bool operator<=(const KXDatum &other) const;
  bool operator>=(const KXDatum &other) const;

  KXDatum &setTime(std::time_t seconds, std::int64_t extra);
  bool setFlag(bool flag);
  KXDatum &toFirstOfMonth();
  KXDatum &toLastOfMonth();
  // Sets only the calendar's day of month to 1: seconds, weekday and day of year stay as they were.
  KXDatum &setDayOne();
  // Moves by the span. A move by months or years alone from day 29, 30 or 31 clamps to the end of
  // the target month (31 January + 1 month = 28/29 February); with days or from an earlier day the
  // overflow carries (31 January + (1 day, 1 month) = 3/4 March).
  void add(const KXDatumSpan &span);
  KXDatum &operator+=(const KXDatumSpan &span);
  KXDatum &operator-=(const KXDatumSpan &span);
  KXDatum operator+(const KXDatumSpan &span) const;
  KXDatum &operator++();
  KXDatum &operator--();
  KXDatum operator++(int);
  KXDatum operator--(int);

  // '2024-05-06 09:03:07' (year unpadded, the rest two digits).
  std::string toDateTimeText() const;
  // '2024-05-06'.
  std::string toDateText() const;
  void toDateText(std::string &target) const;
  // toDateText and a line end on standard output.
  void print() const;
  // Seconds, extra and the calendar fields on standard output, then print().
  void dump() const;

  // Days in a month (1-12) of a full year; 31 for numbers outside 1-12.
  static int monthLength(int month, int fullYear);
  static bool leapYear(int fullYear);

private:
  struct Now {};
  explicit KXDatum(Now, std::int32_t flag);

  void _setSeconds(std::time_t seconds);
  void _normalise();
  void _moveBy(std::int64_t days, std::int64_t months, std::int64_t years);
  void _setNoonDate(int day, int month, int fullYear);

  std::time_t seconds_ = 0;
  std::int64_t extra_ = 0;
  std::tm calendar_{};
  std::int32_t flag_ = 1;
  bool valid_ = false;
};

// Two dates with four integer settings; noStep is true exactly when value1 to value3 are all 0.
struct KXDatumRange {
  KXDatum from;
  KXDatum to;
  std::int32_t noStep = 1;
  std::int32_t value1 = 0;
  std::int32_t value2 = 0;
  std::int32_t value3 = 0;
  std::int32_t value4 = 0;

  KXDatumRange(const KXDatum &rangeFrom, const KXDatum &rangeTo, std::int32_t v1, std::int32_t v2,
               std::int32_t v3, std::int32_t v4);
  // Sets the four values and answers the recomputed noStep.
  bool setValues(std::int32_t v1, std::int32_t v2, std::int32_t v3, std::int32_t v4);
};
