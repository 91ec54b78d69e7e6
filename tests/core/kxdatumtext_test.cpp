// Tests of the date texts: reading KXDatum from text, its text forms and long dates in three
// languages.
#include "core/kxdatumtext.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

// Every test here runs in one fixed zone with daylight saving time.
class KXDatumTextTest : public ::testing::Test {
protected:
  // Runs before each test body, so a date built there already sees the zone. The old text is
  // copied first, because setenv may invalidate the pointer from getenv.
  void SetUp() override {
    const char *previous = std::getenv("TZ");
    hadPrevious_ = previous != nullptr;
    if (hadPrevious_)
      previous_ = previous;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // GoogleTest also calls this after a failed assertion, so the zone does not leak into tests that
  // run later in the same process.
  void TearDown() override {
    if (hadPrevious_)
      ::setenv("TZ", previous_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  static int currentYear() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    return fields.tm_year + 1900;
  }

  bool hadPrevious_ = false;
  std::string previous_;
};

void expectDate(const KXDatum &date, int year, int month, int day) {
  EXPECT_EQ(date.year(), year);
  EXPECT_EQ(date.month(), month);
  EXPECT_EQ(date.day(), day);
}

} // namespace

TEST_F(KXDatumTextTest, ReadsDatesInEveryAcceptedForm) {
  struct Case {
    std::string text;
    int year, month, day;
  };
  const int thisYear = currentYear();
  // A first number above 31 is read as the year, whatever the separator: 32.6.5 is 5 June 2032.
  // Two-digit years land in either century, 24 in 2024 and 75 in 1975. Day and month are first
  // forced into 1 to 31 and 1 to 12, so 45.13. becomes 31.12. A day the month lacks then runs on:
  // 31.2.2023 is 3 March.
  const Case cases[] = {
      {"5.6.2024", 2024, 6, 5},     {"05-06-24", 2024, 6, 5},
      {"2024/06/05", 2024, 6, 5},   {"2024-06-05", 2024, 6, 5},
      {"5.6.24", 2024, 6, 5},       {"5/6/75", 1975, 6, 5},
      {"5.6.1999", 1999, 6, 5},     {"2024-06-05 13:45:00", 2024, 6, 5},
      {"15.3.", thisYear, 3, 15},   {"15.3", thisYear, 3, 15},
      {"31.2.2023", 2023, 3, 3},    {"0.0.2024", 2024, 1, 1},
      {"45.13.2024", 2024, 12, 31}, {"2024.6.0", 2024, 6, 1},
      {"32.6.5", 2032, 6, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    KXDatum date(1, 1, 2000);
    // The constructor leaves the flag set. Clearing it first makes the last check of the loop able
    // to notice a reader that sets it again.
    date.setFlag(false);
    // The addresses are compared: fromText returns a reference to its own argument, not to a copy.
    EXPECT_EQ(&date.fromText(c.text), &c.text);
    EXPECT_TRUE(date.isValid());
    expectDate(date, c.year, c.month, c.day);
    // Noon is asked with the DST flag set, which gives 11 o'clock in winter. Testing the month is
    // enough, as no case falls near a clock change.
    EXPECT_EQ(date.calendar().tm_hour, c.month >= 4 && c.month <= 10 ? 12 : 11);
    EXPECT_EQ(date.extraValue(), 0);
    EXPECT_EQ(date.flagValue(), 0); // reading a date keeps the flag
  }
}

// These texts are no failure: the date becomes valid and takes the present moment. A lone 15 has
// no separator and so names no day and month.
TEST_F(KXDatumTextTest, TextsNamingNoDateGiveTheCurrentTime) {
  for (const std::string text : {"now", "abc", "15"}) {
    SCOPED_TRACE("text '" + text + "'");
    // Starts far in the past, so a reader that left the date untouched would fail the time checks
    // below.
    KXDatum date(1, 1, 2000);
    const std::time_t before = std::time(nullptr);
    date.fromText(text);
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(date.isValid());
    EXPECT_GE(date.secondsValue(), before);
    EXPECT_LE(date.secondsValue(), after);
  }
}

TEST_F(KXDatumTextTest, ReadsTheNumericForm) {
  KXDatum date(1, 1, 2000);
  date.fromText("86400 0 1");
  EXPECT_TRUE(date.isValid());
  EXPECT_EQ(date.secondsValue(), 86400);
  EXPECT_EQ(date.extraValue(), 0);
  EXPECT_EQ(date.flagValue(), 1);
  expectDate(date, 1970, 1, 2);
  // 86400 seconds is midnight UTC on 2 January 1970, which is 01:00 in this zone.
  EXPECT_EQ(date.calendar().tm_hour, 1);

  date.fromText("86400 7");
  EXPECT_EQ(date.extraValue(), 7);
  EXPECT_EQ(date.flagValue(), 1);
  // The three numbers are seconds, extra value and flag; a 0 in the last place clears the flag.
  date.fromText("172800 3 0");
  EXPECT_EQ(date.secondsValue(), 172800);
  EXPECT_EQ(date.extraValue(), 3);
  EXPECT_TRUE(date.isFlagClear());

  // A negative moment is taken as a dashed date, which cannot be read.
  date.fromText("-86400 0 1");
  EXPECT_FALSE(date.isValid());
}

TEST_F(KXDatumTextTest, FailuresOnlyClearTheValidMark) {
  // The long day number and 18446744073709551616, which is 2 to the power of 64, are too large for
  // a 64-bit integer. The others have a part that is empty or not a number.
  const std::string failing[] = {
      "",     "a.b.2024", "5.x", "99999999999999999999.1.2024", "18446744073709551616 0",
      "1  2", "x/y"};
  for (const std::string &text : failing) {
    SCOPED_TRACE("text '" + text + "'");
    KXDatum date;
    // Reads a good text first, so the mark really has to fall from true to false.
    date.fromText("1.2.2024");
    ASSERT_TRUE(date.isValid());
    date.fromText(text);
    EXPECT_FALSE(date.isValid());
  }
  KXDatum date;
  // Null is accepted: it is handed back unchanged and the date is merely marked as not valid.
  EXPECT_EQ(date.fromText(static_cast<const char *>(nullptr)), nullptr);
  EXPECT_FALSE(date.isValid());
  const char *text = "3.4.2024";
  EXPECT_EQ(date.fromText(text), text);
  EXPECT_TRUE(date.isValid());
  expectDate(date, 2024, 4, 3);
}

// Where fromText swallows an error and clears the mark, the constructors let it out:
// invalid_argument when there is no number to read, out_of_range when it is too large.
TEST_F(KXDatumTextTest, TextConstructorsThrowTheConversionErrors) {
  EXPECT_THROW(KXDatum(std::string()), std::invalid_argument);
  EXPECT_THROW(KXDatum("x.1.2024"), std::invalid_argument);
  EXPECT_THROW(KXDatum("99999999999999999999.1.2024"), std::out_of_range);
  EXPECT_THROW(KXDatum(static_cast<const char *>(nullptr)), std::invalid_argument);
  const KXDatum read("5.6.2024");
  expectDate(read, 2024, 6, 5);
  EXPECT_EQ(read.flagValue(), 1);
  EXPECT_TRUE(read.isValid());
  const KXDatum numeric(std::string("86400 5 0"));
  EXPECT_EQ(numeric.extraValue(), 5);
  EXPECT_EQ(numeric.flagValue(), 1); // the constructor flags the date whatever the text says
}

TEST_F(KXDatumTextTest, WritesFixedLayouts) {
  std::tm fields{};
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = 4;
  fields.tm_mday = 6;
  fields.tm_hour = 9;
  fields.tm_min = 3;
  fields.tm_sec = 7;
  fields.tm_isdst = -1;
  const KXDatum date(std::mktime(&fields));
  EXPECT_EQ(date.toDateTimeText(), "2024-05-06 09:03:07");
  EXPECT_EQ(date.toDateText(), "2024-05-06");
  std::string target = "old";
  // The target's old content is replaced, not extended.
  date.toDateText(target);
  EXPECT_EQ(target, "2024-05-06");
  // Month and day are padded to two digits, but a year below 1000 is not padded to four.
  EXPECT_EQ(KXDatum(5, 6, 999).toDateText(), "999-06-05");

  testing::internal::CaptureStdout();
  date.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2024-05-06\n");
}

TEST_F(KXDatumTextTest, DumpsSecondsExtraAndCalendarFields) {
  KXDatum date(1, 1, 2000);
  date.fromText("86400 7 1");
  testing::internal::CaptureStdout();
  date.dump();
  // The second line holds the std::tm fields in their usual order, from seconds to the DST flag:
  // 01:00 on day 2 of month 0, year 70, weekday 5, day of year 1, no DST.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "86400   7   8\n0   0   1   2   0   70   5   1   0\n1970-01-02\n");
}

TEST_F(KXDatumTextTest, NamesMonthsInThreeLanguages) {
  const KXDatumNames names;
  struct Case {
    std::uint64_t month;
    std::string language, expected;
  };
  // Months outside 1 to 12 are forced to the nearer end, so 13 gives December and 0 January. An
  // unknown or empty language falls back to English. The escapes are UTF-8 bytes.
  const Case cases[] = {
      {1, "pt-br", "janeiro"},     {3, "pt-br", "mar\xc3\xa7o"},
      {3, "de-de", "M\xc3\xa4rz"}, {12, "en-us", "December"},
      {13, "en-us", "December"},   {0, "de-de", "Januar"},
      {5, "fr-fr", "May"},         {5, "", "May"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.month) + " " + c.language);
    EXPECT_EQ(names.monthName(c.month, c.language), c.expected);
  }
}

TEST_F(KXDatumTextTest, WritesLongDates) {
  const KXDatumNames names;
  const KXDatum fifth(5, 5, 2024);
  EXPECT_EQ(names.toLongDateText(fifth, "pt-br"), "5 de maio de 2024");
  EXPECT_EQ(names.toLongDateText(fifth, "de-de"), "5. Mai 2024");
  // The day is written without a leading zero. An unknown language, as in the last check, takes
  // this English pattern along with the English month name.
  EXPECT_EQ(names.toLongDateText(fifth, "en-us"), "5 of May of 2024");
  EXPECT_EQ(names.toLongDateText(KXDatum(6, 5, 2024), "de-de"), "6. Mai 2024");
  EXPECT_EQ(names.toLongDateText(KXDatum(31, 3, 2024), "xx-yy"), "31 of March of 2024");
}
