// Tests of KXDatum: construction, calendar queries, comparisons and moves by days, months, years.
#include "core/kxdatum.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// This POSIX rule spells the zone out, so no installed zone database is needed. CET-1 means one
// hour east of UTC. The clock goes forward at the default hour, 02:00, and goes back at 03:00.
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3"; // DST from the last Sunday of March
constexpr char kUtc[] = "UTC0";

// Sets the process time zone for one test and restores the previous one afterwards.
class ScopedTimeZone {
public:
  // The old value is copied into previous_ before setenv runs, because setenv may invalidate the
  // pointer that getenv returned. tzset makes the C library read the new value.
  explicit ScopedTimeZone(const char *zone) {
    const char *previous = std::getenv("TZ");
    hadPrevious_ = previous != nullptr;
    if (hadPrevious_)
      previous_ = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was unset is removed again rather than set to empty text, since the two can
  // select different zones.
  ~ScopedTimeZone() {
    if (hadPrevious_)
      ::setenv("TZ", previous_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  // Tells an unset TZ from one set to empty text; previous_ is empty in both cases.
  bool hadPrevious_ = false;
  std::string previous_;
};

// Turns a local calendar time into seconds. std::tm counts years from 1900 and months from 0,
// hence the two subtractions.
std::time_t localSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies. With 0, a July time in
  // Berlin would come out one hour late.
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// Goes through the constructor taking seconds, so that a test can choose the hour; the constructor
// taking day, month and year settles on noon. The year comes first here, whereas that constructor
// starts with the day.
KXDatum at(int year, int month, int day, int hour = 10, int minute = 0, int second = 0) {
  return KXDatum(localSeconds(year, month, day, hour, minute, second));
}

void expectDate(const KXDatum &date, int year, int month, int day) {
  EXPECT_EQ(date.year(), year);
  EXPECT_EQ(date.month(), month);
  EXPECT_EQ(date.day(), day);
}

// The parameter is the TZ text, so each TEST_P body below runs once per zone listed at the
// instantiation.
class KXDatumTest : public ::testing::TestWithParam<const char *> {
protected:
  KXDatumTest() : zone_(GetParam()) {}
  // Lives as long as the fixture: the zone is set before the test body starts and restored after
  // the body's dates are gone.
  ScopedTimeZone zone_;
};

} // namespace

TEST_P(KXDatumTest, BuildsTheLastDayOfAMonthAtNoonTime) {
  struct Case {
    int month, year, lastDay;
  };
  // A day of -1 asks for the last day of the month. 2100 is divisible by 100 but not by 400, so
  // its February has 28 days, while 2000 has 29. Month 13 is taken as December.
  const Case cases[] = {{2, 2024, 29}, {2, 2100, 28},  {2, 2000, 29}, {2, 2023, 28},
                        {4, 2024, 30}, {12, 2024, 31}, {13, 2024, 31}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.month) + "/" + std::to_string(c.year));
    const KXDatum date(-1, c.month, c.year);
    EXPECT_EQ(date.day(), c.month == 13 ? 31 : c.lastDay);
    EXPECT_EQ(date.extraValue(), 0);
    EXPECT_EQ(date.flagValue(), 1);
    EXPECT_EQ(date.secondsValue(), date.noonTime());
  }
  // Noon is asked with the DST flag set: 12:00 in a summer month of a DST zone; a zone without DST
  // places it an hour earlier.
  const KXDatum summer(5, 6, 2024);
  EXPECT_EQ(summer.calendar().tm_hour, std::string(GetParam()) == kBerlin ? 12 : 11);
  EXPECT_EQ(summer.calendar().tm_min, 0);
}

TEST_P(KXDatumTest, AppliesTheLeapYearRule) {
  EXPECT_TRUE(KXDatum(1, 3, 2000).isLeapYear());
  EXPECT_FALSE(KXDatum(1, 3, 1900).isLeapYear());
  EXPECT_TRUE(KXDatum(1, 3, 2024).isLeapYear());
  EXPECT_FALSE(KXDatum(1, 3, 2023).isLeapYear());
  // An argument replaces the object's own year: 2023 is no leap year, but 2400 is.
  EXPECT_TRUE(KXDatum(1, 3, 2023).isLeapYear(2400));
}

TEST_P(KXDatumTest, MovesToTheFirstAndLastOfTheMonth) {
  expectDate(KXDatum(10, 2, 2000).toLastOfMonth(), 2000, 2, 29);
  expectDate(KXDatum(5, 4, 2024).toLastOfMonth(), 2024, 4, 30);
  expectDate(KXDatum(10, 2, 2023).toLastOfMonth(), 2023, 2, 28);
  KXDatum first = at(2024, 3, 31, 10);
  // 31 March is already in summer time in Berlin and 1 March is not, so the hour stays at 10 only
  // if the move works on calendar fields and not on a fixed number of seconds.
  first.toFirstOfMonth();
  expectDate(first, 2024, 3, 1);
  EXPECT_EQ(first.calendar().tm_hour, 10);

  KXDatum dayOne(17, 5, 2024);
  const std::time_t seconds = dayOne.secondsValue();
  const int weekday = dayOne.weekday();
  // Only the day field is rewritten. The seconds and the weekday still describe 17 May, so
  // afterwards the calendar fields and the seconds disagree until something recalculates them.
  dayOne.setDayOne();
  EXPECT_EQ(dayOne.day(), 1);
  EXPECT_EQ(dayOne.secondsValue(), seconds);
  EXPECT_EQ(dayOne.weekday(), weekday);
}

TEST_P(KXDatumTest, ComparesByDayOnly) {
  const KXDatum late = at(2020, 5, 5, 23);
  // The same day 22 hours earlier: any influence of the time of day would break the equality with
  // late.
  const KXDatum early = at(2020, 5, 5, 1);
  // Shares month and day with early but has a later hour, so the year alone must decide the order.
  const KXDatum yearBefore = at(2019, 5, 5, 12);
  EXPECT_TRUE(late == early);
  EXPECT_TRUE(late <= early && late >= early);
  EXPECT_FALSE(late < early || late > early);
  EXPECT_FALSE(early <= yearBefore);
  EXPECT_TRUE(yearBefore < early);
  EXPECT_TRUE(early > yearBefore);
  // The month has to be compared before the day; by day number alone, 30 April would come after 1
  // May.
  EXPECT_TRUE(KXDatum(30, 4, 2020) < KXDatum(1, 5, 2020));
  EXPECT_TRUE(KXDatum(2, 5, 2020) > KXDatum(1, 5, 2020));
}

TEST_P(KXDatumTest, CountsWholeDaysAcrossDaylightSaving) {
  const KXDatum april(1, 4, 2024);
  const KXDatum march(1, 3, 2024);
  EXPECT_EQ(april.daysFrom(march), 31);
  EXPECT_EQ(march.daysFrom(april), -31);
  EXPECT_EQ(april - march, 31);
  // In Berlin these moments lie 31 days and 23 hours apart, because October has one extra hour.
  // The count drops the remainder; rounding to the nearest day would give 32.
  EXPECT_EQ(at(2024, 11, 1, 23).daysFrom(at(2024, 10, 1, 1)), 31);
  EXPECT_EQ(KXDatum(1, 1, 2025).daysFrom(KXDatum(1, 1, 2024)), 366);
}

// The week is the day of the year, counted from 0, divided by 7. 7 January gives 6 / 7 = 0, 8
// January 7 / 7 = 1 and 31 December 2024 365 / 7 = 52. This is not the ISO week number.
TEST_P(KXDatumTest, NumbersWeeksFromTheFirstOfJanuary) {
  EXPECT_EQ(KXDatum(1, 1, 2024).week(), 0);
  EXPECT_EQ(KXDatum(7, 1, 2024).week(), 0);
  EXPECT_EQ(KXDatum(8, 1, 2024).week(), 1);
  EXPECT_EQ(KXDatum(31, 12, 2024).week(), 52); // day of year 365
  EXPECT_EQ(KXDatum(5, 5, 2024).weekday(), 0); // a Sunday
}

TEST_P(KXDatumTest, StepsByDays) {
  KXDatum date(31, 12, 2023);
  // The postfix form returns the date as it was before the step, so before keeps 31 December while
  // date moves on to the new year.
  const KXDatum before = date++;
  expectDate(before, 2023, 12, 31);
  expectDate(date, 2024, 1, 1);
  expectDate(++date, 2024, 1, 2);
  expectDate(date--, 2024, 1, 2);
  expectDate(date, 2024, 1, 1);
  expectDate(--date, 2023, 12, 31);
  KXDatum leap(28, 2, 2024);
  expectDate(++leap, 2024, 2, 29);
  expectDate(++leap, 2024, 3, 1);
}

TEST_P(KXDatumTest, MovesByMonthsAndYearsWithClamping) {
  struct Case {
    int year, month, day;
    // The braces fill days, months and years in that order, the reverse of the start date's year,
    // month, day.
    KXDatumSpan span;
    bool subtract;
    int expectedYear, expectedMonth, expectedDay;
  };
  // A move by months or years alone is cut back to the end of the target month: 31 January plus
  // one month is 29 February 2024. Once days are involved there is no cut. 31 January plus one
  // month and one day asks for 32 February, which runs on to 3 March in 2024 and 4 March in 2023.
  const Case cases[] = {
      {2024, 1, 31, {0, 1, 0}, false, 2024, 2, 29},
      {2023, 1, 31, {0, 1, 0}, false, 2023, 2, 28},
      {2024, 3, 31, {0, 1, 0}, false, 2024, 4, 30},
      {2024, 1, 31, {1, 1, 0}, false, 2024, 3, 3},
      {2023, 1, 31, {1, 1, 0}, false, 2023, 3, 4},
      {2024, 3, 30, {0, 1, 0}, true, 2024, 2, 29},
      {2023, 3, 30, {0, 1, 0}, true, 2023, 2, 28},
      {2023, 12, 31, {0, 2, 0}, false, 2024, 2, 29},
      {2024, 1, 31, {0, 13, 0}, true, 2022, 12, 31},
      {2024, 1, 30, {0, 25, 0}, false, 2026, 2, 28},
      {2024, 2, 29, {0, 0, 1}, false, 2025, 2, 28},
      {2024, 5, 31, {0, 1, 0}, false, 2024, 6, 30},
      {2024, 8, 30, {0, 1, 0}, false, 2024, 9, 30},
      {2024, 1, 15, {0, 1, 0}, false, 2024, 2, 15},
      {2024, 1, 15, {0, -13, 0}, false, 2022, 12, 15},
      {2024, 1, 31, {31, 0, 0}, false, 2024, 3, 2},
      {2024, 3, 1, {1, 0, 0}, true, 2024, 2, 29},
      {2024, 12, 31, {0, 12, 0}, false, 2025, 12, 31},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day) + (c.subtract ? " minus " : " plus ") +
                 std::to_string(c.span.days) + "d " + std::to_string(c.span.months) + "m " +
                 std::to_string(c.span.years) + "y");
    KXDatum date = at(c.year, c.month, c.day, 10);
    if (c.subtract)
      date -= c.span;
    else
      date += c.span;
    expectDate(date, c.expectedYear, c.expectedMonth, c.expectedDay);
    EXPECT_EQ(date.calendar().tm_hour, 10);
  }
}

TEST_P(KXDatumTest, KeepsTheHourWhenAMoveCrossesDaylightSaving) {
  // One month later Berlin is on summer time. Adding 31 times 86400 seconds would show 11:30
  // instead of 10:30.
  KXDatum winter = at(2024, 3, 1, 10, 30);
  winter.add(KXDatumSpan(0, 1, 0));
  expectDate(winter, 2024, 4, 1);
  EXPECT_EQ(winter.calendar().tm_hour, 10);
  EXPECT_EQ(winter.calendar().tm_min, 30);

  // The opposite direction: going back from summer to winter by a fixed number of seconds would
  // show 9 o'clock.
  KXDatum summer = at(2024, 7, 15, 10);
  summer -= KXDatumSpan(0, 6, 0);
  expectDate(summer, 2024, 1, 15);
  EXPECT_EQ(summer.calendar().tm_hour, 10);

  KXDatum yearly = at(2023, 10, 29, 9); // the day DST ends
  yearly += KXDatumSpan(0, 0, 1);
  EXPECT_EQ(yearly.calendar().tm_hour, 9);

  // The day that follows has a clock change and lies 23 hours ahead at the same hour, so adding
  // 86400 seconds would end at 11.
  KXDatum night = at(2024, 3, 30, 10);
  ++night;
  expectDate(night, 2024, 3, 31);
  EXPECT_EQ(night.calendar().tm_hour, 10);
}

TEST_P(KXDatumTest, PlusLeavesTheOriginalAndResetsExtra) {
  KXDatum date(31, 1, 2024);
  // Keeps the moment and sets only the extra value, which gives the sum below something to reset.
  date.setTime(date.secondsValue(), 42);
  EXPECT_EQ(date.extraValue(), 42);
  const KXDatum later = date + KXDatumSpan(0, 1, 0);
  expectDate(date, 2024, 1, 31);
  EXPECT_EQ(date.extraValue(), 42);
  expectDate(later, 2024, 2, 29);
  EXPECT_EQ(later.extraValue(), 0);
  KXDatumSpan span(1, 2, 3);
  span *= 2;
  EXPECT_EQ(span.days, 2);
  EXPECT_EQ(span.months, 4);
  EXPECT_EQ(span.years, 6);
  // Multiplying the result of span() leaves span itself alone: 6 years times 3 is 18, and span
  // still holds 6. The *= above changes the object in place.
  const KXDatumSpan tripled = span.span() * 3;
  EXPECT_EQ(tripled.years, 18);
  EXPECT_EQ(span.years, 6);
}

TEST_P(KXDatumTest, AddsMinutesAndDropsTheSeconds) {
  // The odd 37 seconds show the cut to a whole minute, and 01:50 plus 20 minutes passes the clock
  // change, so the minutes must be added as elapsed time.
  const KXDatum date = at(2024, 3, 31, 1, 50, 37);
  // 20 minutes later is 03:10:37 CEST in Berlin (the clock jumps at 02:00), 02:10:37 in UTC.
  const std::time_t expected = date.secondsValue() + 20 * 60 - 37;
  EXPECT_EQ(date.nanosecondsAfterMinutes(20), static_cast<std::int64_t>(expected) * 1000000000LL);
}

INSTANTIATE_TEST_SUITE_P(Zones, KXDatumTest, ::testing::Values(kBerlin, kUtc),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           // Compares addresses, not texts. This works because the parameter is
                           // the very pointer handed to Values. The raw zone text could not serve
                           // as a name, since GoogleTest allows only letters, digits and
                           // underscores there.
                           return info.param == kBerlin ? std::string("Berlin")
                                                        : std::string("Utc");
                         });

TEST(KXDatumMarksTest, FlagsValidityAndSeconds) {
  ScopedTimeZone zone(kUtc);
  // The clock is read before and after the two dates are made, so the checks hold even if a second
  // passes in between.
  const std::time_t before = std::time(nullptr);
  const KXDatum now;
  const KXDatum unflagged = KXDatum::makeNowUnflagged();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(now.secondsValue(), before);
  EXPECT_LE(now.secondsValue(), after);
  EXPECT_EQ(now.flagValue(), 1);
  EXPECT_FALSE(now.isFlagClear());
  EXPECT_TRUE(unflagged.isFlagClear());
  EXPECT_GE(unflagged.secondsValue(), before);
  // Being built from the clock, from seconds or from day, month and year does not mark a date as
  // valid; successfully reading a text does.
  EXPECT_FALSE(now.isValid());
  EXPECT_FALSE(KXDatum(std::time_t{86400}).isValid());
  EXPECT_FALSE(KXDatum(1, 1, 2024).isValid());

  KXDatum epochDay(std::time_t{86400});
  expectDate(epochDay, 1970, 1, 2);
  EXPECT_EQ(epochDay.weekday(), 5);
  // The return value is the new flag, not the previous one: clearing gives false, setting gives
  // true.
  EXPECT_FALSE(epochDay.setFlag(false));
  EXPECT_TRUE(epochDay.isFlagClear());
  EXPECT_TRUE(epochDay.setFlag(true));
  EXPECT_EQ(epochDay.flagValue(), 1);
  // Recalculates the calendar fields as well as the seconds, so the date moves from 2 to 1 January
  // 1970.
  epochDay.setTime(0, 9);
  expectDate(epochDay, 1970, 1, 1);
  EXPECT_EQ(epochDay.extraValue(), 9);

  KXDatum copied(epochDay);
  EXPECT_EQ(copied.secondsValue(), 0);
  EXPECT_EQ(copied.extraValue(), 9);
}

TEST(KXDatumRangeTest, ComputesNoStepFromTheFirstThreeValues) {
  ScopedTimeZone zone(kUtc);
  KXDatum from(1, 1, 2024);
  // Reading a text sets the valid mark. That mark lets the checks below see that the range, and
  // later its copy, take over more than the calendar date.
  from.fromText("2.1.2024");
  const KXDatum to(31, 1, 2024);
  // The range has no step when the first three values are all 0. The fourth does not count, so 5
  // here and 9 below still mean no step.
  KXDatumRange range(from, to, 0, 0, 0, 5);
  EXPECT_TRUE(range.noStep);
  EXPECT_TRUE(range.from.isValid());
  EXPECT_EQ(range.from.day(), 2);
  EXPECT_EQ(range.to.day(), 31);
  // Returns the new noStep: a single 1 among the first three values is enough to make it false.
  EXPECT_FALSE(range.setValues(0, 1, 0, 0));
  EXPECT_FALSE(range.noStep);
  EXPECT_TRUE(range.setValues(0, 0, 0, 9));
  const KXDatumRange copy(range);
  EXPECT_TRUE(copy.noStep);
  EXPECT_EQ(copy.value4, 9);
  EXPECT_TRUE(copy.from.isValid());
}
