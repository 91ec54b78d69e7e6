// Tests of the text helpers: trimming, splitting, key-value lists and number reading.
#include "core/kxtext.h"

#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <locale.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Present only under the leak checker: the C library keeps the LOCPATH list that newlocale builds,
// which is no leak of the code under test.
extern "C" void __lsan_disable() __attribute__((weak));
// A weak function without a definition has a null address instead of breaking the link, so each
// must be compared with nullptr before it is called.
extern "C" void __lsan_enable() __attribute__((weak));

using Pieces = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

TEST(KXTextTest, TrimsTheGivenCharactersAtEachEnd) {
  struct Case {
    std::string text, characters, left, right, both;
  };
  // An empty set trims nothing, and a text made only of trimmed characters becomes empty. The last
  // row passes explicit lengths because a plain literal would end at its first zero byte.
  const Case cases[] = {
      {"  a b  ", " ", "a b  ", "  a b", "a b"},
      {"xxx", "x", "", "", ""},
      {"  a  ", "", "  a  ", "  a  ", "  a  "},
      {"", " ", "", "", ""},
      {"\t-a-\n", "\t\n-", "a-\n", "\t-a", "a"},
      {std::string("\0a\0", 3), std::string("\0", 1), std::string("a\0", 2), std::string("\0a", 2),
       "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "' set '" + c.characters + "'");
    EXPECT_EQ(TrimLeft(c.text, c.characters), c.left);
    EXPECT_EQ(TrimRight(c.text, c.characters), c.right);
    EXPECT_EQ(Trim(c.text, c.characters), c.both);
  }
}

TEST(KXTextTest, SplitsWithoutATrailingEmptyRest) {
  struct Case {
    std::string text, delimiter;
    Pieces kept, skipped;
  };
  // An empty piece is kept at the start or in the middle but not after the last delimiter: ","
  // gives one empty piece, "a," gives only "a". The delimiter counts as a whole, so "<>" does not
  // split "a<b>c".
  const Case cases[] = {
      {"a,b", ",", {"a", "b"}, {"a", "b"}},
      {"a,,b", ",", {"a", "", "b"}, {"a", "b"}},
      {",a", ",", {"", "a"}, {"a"}},
      {"a,", ",", {"a"}, {"a"}},
      {",", ",", {""}, {}},
      {"", ",", {}, {}},
      {"abc", ",", {"abc"}, {"abc"}},
      {"a,,b,", ",", {"a", "", "b"}, {"a", "b"}},
      {"a<>b<><>c", "<>", {"a", "b", "", "c"}, {"a", "b", "c"}},
      {"a<b>c", "<>", {"a<b>c"}, {"a<b>c"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(SplitText(c.text, c.delimiter), c.kept);
    // With the flag false the general form must agree with SplitText; true drops the empty pieces.
    EXPECT_EQ(SplitTextN(c.text, c.delimiter, false), c.kept);
    EXPECT_EQ(SplitTextN(c.text, c.delimiter, true), c.skipped);
  }
}

TEST(KXTextTest, SplitWithAnEmptyDelimiterEnds) {
  // An empty delimiter matches at any position without consuming a character, so a plain search
  // loop would never advance. The text comes back as one piece, and an empty text gives none.
  EXPECT_EQ(SplitText("abc", ""), Pieces{"abc"});
  EXPECT_TRUE(SplitText("", "").empty());
}

TEST(KXTextTest, ParsesKeyValueLists) {
  struct Case {
    std::string text, items, pairs, trim;
    TextMap expected;
  };
  // An item without a pair separator becomes a key with an empty value, while one with two
  // separators is dropped: "x=1=2;y=3" leaves only y. Empty items are skipped, a repeated key
  // keeps its last value, and the trim set applies to keys and values alike.
  const Case cases[] = {
      {"a=1; b = 2 ;c", ";", "=", " ", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
      {"a=1; b = 2 ;c", ";", "=", "", {{"a", "1"}, {" b ", " 2 "}, {"c", ""}}},
      {"x=1=2;y=3", ";", "=", "", {{"y", "3"}}},
      {"k=;=v", ";", "=", "", {{"k", ""}, {"", "v"}}},
      {"a=1;a=2", ";", "=", "", {{"a", "2"}}},
      {"a=1;;b=2;", ";", "=", "", {{"a", "1"}, {"b", "2"}}},
      {"", ";", "=", " ", {}},
      {"a:1&&b:2", "&&", ":", "", {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "' trim '" + c.trim + "'");
    EXPECT_EQ(ParseKeyValueList(c.text, c.items, c.pairs, c.trim), c.expected);
  }
}

TEST(KXTextTest, ReadsUnsignedNumbersWithFallback) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  };
  // Digits are read up to the first other character, so "12abc" gives 12. Without a leading
  // number, or beyond 64 bits, the fallback 7 comes back. "-1" is not rejected but wraps to the
  // largest value.
  const Case cases[] = {
      {"12abc", 12},
      {"abc", 7},
      {"", 7},
      {"  42", 42},
      {"+5", 5},
      {"18446744073709551615", 18446744073709551615ull},
      {"123456789012345678901", 7}, // 21 digits
      {"-1", 18446744073709551615ull},
      {"0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(TextToUnsigned(c.text, 7), c.expected);
  }
}

TEST(KXTextTest, ConvertsTruthAndCase) {
  EXPECT_TRUE(IsTrueText("true"));
  EXPECT_FALSE(IsTrueText("True"));
  EXPECT_FALSE(IsTrueText("TRUE"));
  EXPECT_FALSE(IsTrueText("true "));
  // Only the characters are judged, not the range: the last entry is one more than a 64-bit number
  // can hold and still counts as decimal.
  for (const char *decimal : {"0", "0042", "18446744073709551616"})
    EXPECT_TRUE(IsDecimalText(decimal)) << decimal;
  for (const char *other : {"", " 1", "1 ", "+1", "-1", "1a", "Ù£"})
    EXPECT_FALSE(IsDecimalText(other)) << other;
  // Only ASCII letters change case; the two bytes of the non-ASCII letter must pass untouched, or
  // the UTF-8 text would be altered.
  EXPECT_EQ(LowerText("AbC-\xc3\x89Z"), "abc-\xc3\x89z");
  EXPECT_EQ(Text96(), "96");
}

TEST(KXTextTest, ReadsFloatingPointInTheCLocale) {
  EXPECT_DOUBLE_EQ(LocaleStod("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(LocaleStod("-2.25e2"), -225.0);
  EXPECT_DOUBLE_EQ(LocaleStod(""), 0.0);
  EXPECT_DOUBLE_EQ(LocaleStod("abc"), 0.0);
  // The value exceeds the range of a double, and the answer is 0 rather than infinity or an
  // exception.
  EXPECT_DOUBLE_EQ(LocaleStod("1e999"), 0.0);
}

// Builds a German locale into a private directory, so the test needs no locale of the machine.
class KXTextCommaLocaleTest : public ::testing::Test {
protected:
  // Runs localedef in a child process, loads its result through LOCPATH and makes it this thread's
  // locale. Each step that fails skips the test, and TearDown still runs after a skip, so it has
  // to cope with any stage reached here.
  void SetUp() override {
    char directoryTemplate[] = "/tmp/kxtext_locale_XXXXXX";
    if (::mkdtemp(directoryTemplate) == nullptr)
      GTEST_SKIP() << "no temporary directory for a generated locale";
    // Stored only once the directory exists, so a non-empty name tells TearDown that there is
    // something to remove.
    directory_ = directoryTemplate;
    const std::string localePath = directory_ + "/de_DE.UTF-8";
    const pid_t child = ::fork();
    if (child == 0) {
      // The tool's messages are sent to /dev/null. The line with _exit is reached only if the
      // program could not be started, and its 127 then leads to the skip below.
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      ::execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", localePath.c_str(),
               static_cast<char *>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // The order matters: after a failed fork child is -1, which would make waitpid wait for any
    // child, and the exit code has a meaning only once WIFEXITED holds.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1) // 1 means warnings only; the locale is written
      GTEST_SKIP() << "localedef could not build a de_DE locale (no locale sources installed)";
    ::setenv("LOCPATH", directory_.c_str(), 1);
    if (__lsan_disable != nullptr)
      __lsan_disable();
    // Only the number format comes from the German locale; with no base locale given, the other
    // categories are those of the C locale.
    locale_ = ::newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (__lsan_enable != nullptr)
      __lsan_enable();
    if (locale_ == static_cast<locale_t>(0))
      GTEST_SKIP() << "the generated de_DE locale cannot be loaded";
    // uselocale affects the calling thread alone and returns the locale it replaces, which
    // TearDown puts back.
    previous_ = ::uselocale(locale_);
  }

  void TearDown() override {
    // The old locale has to be active again before this one is freed, since a locale in use must
    // not be released.
    if (locale_ != static_cast<locale_t>(0)) {
      ::uselocale(previous_);
      ::freelocale(locale_);
    }
    ::unsetenv("LOCPATH");
    if (!directory_.empty())
      std::filesystem::remove_all(directory_);
  }

  std::string directory_;
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

TEST_F(KXTextCommaLocaleTest, ReadsAFullStopUnderACommaLocale) {
  // Under a decimal comma strtod stops at the full stop and reads 0. Without this proof that the
  // locale is active, the checks below could pass without testing anything.
  ASSERT_LT(std::strtod("0.02", nullptr), 0.01) << "the locale should use a decimal comma";
  EXPECT_DOUBLE_EQ(LocaleStod("1.5"), 1.5);
  // A comma is accepted here as well, so both notations are read while this locale is active.
  EXPECT_DOUBLE_EQ(LocaleStod("2,5"), 2.5);
  EXPECT_DOUBLE_EQ(LocaleStod(""), 0.0);
  EXPECT_DOUBLE_EQ(LocaleStod("abc"), 0.0);
}

TEST(KXTextTest, CountsLinesUpToAPosition) {
  EXPECT_EQ(LineNumberAt("a\nb\nc"), 3u);
  EXPECT_EQ(LineNumberAt("a\nb", 2), 2u);
  EXPECT_EQ(LineNumberAt("a\nb", 1), 1u);
  EXPECT_EQ(LineNumberAt("a\nb", 100), 2u);
  EXPECT_EQ(LineNumberAt(""), 1u);
}

TEST(KXTextTest, ErasesFrontBytesByCount) {
  struct Case {
    std::int32_t count;
    std::string expected;
  };
  // A negative count erases everything, just as a count at or above the length does; only zero
  // leaves the text alone.
  const Case cases[] = {{0, "abcdef"}, {-1, ""}, {-5, ""}, {2, "cdef"}, {6, ""}, {100, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    std::string text = "abcdef";
    TextEraseFront(text, c.count);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(KXTextTest, CountsNonOverlappingOccurrences) {
  // The search goes on behind each match, giving 2 here where overlapping matches would give 3. An
  // empty pattern counts as 0.
  EXPECT_EQ(TextCount("aaaa", "aa"), 2u);
  EXPECT_EQ(TextCount("abcabc", "bc"), 2u);
  EXPECT_EQ(TextCount("abc", "x"), 0u);
  EXPECT_EQ(TextCount("abc", ""), 0u);
}

TEST(KXTextTest, AccessesTextsListsAndMaps) {
  std::string text = "ab";
  EXPECT_EQ(&TextOf(text), &text);
  // The length is passed explicitly, so the zero byte is appended too and the size becomes 2 + 3 =
  // 5.
  TextAppend(text, "c\0d", 3);
  EXPECT_EQ(text, std::string("abc\0d", 5));
  EXPECT_EQ(TextSize(text), 5u);
  TextMakeEmpty(text);
  EXPECT_TRUE(text.empty());

  const Pieces list = {"x", "y"};
  EXPECT_EQ(StringListSize(list), 2u);
  EXPECT_EQ(StringListSize(static_cast<const Pieces *>(nullptr)), 0u);
  EXPECT_EQ(StringListAt(list, 1), "y");
  EXPECT_EQ(StringListGet(list, 1), "y");
  // An index past the end yields an empty text instead of an error, and the null list above
  // likewise counts as having no entries.
  EXPECT_EQ(StringListGet(list, 2), "");

  const TextMap map = {{"k", "v"}};
  EXPECT_EQ(LookupOr("k", map, "none"), "v");
  EXPECT_EQ(LookupOr("q", map, "none"), "none");
}

TEST(KXTextTest, DumpsAMapInKeyOrder) {
  testing::internal::CaptureStdout();
  // The pairs are given in reverse to show that the output follows the order of the map's keys.
  DumpTextMap({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a] = 1\n[b] = 2\n");
}
