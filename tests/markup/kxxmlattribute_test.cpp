// Tests of the attribute classes and the by-name attribute operations of generic elements.
#include "markup/kxxmlattribute.h"

#include "markup/kxxmlelement.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The stream keeps its default format, so a double comes out with at most six significant digits:
// 1.0 / 3 gives "0.333333".
std::string printedValue(const KXXMLComplexAttribute2 &attribute) {
  std::ostringstream out;
  attribute.print(out);
  return out.str();
}

// Error is named at the call and Action is deduced from the lambda. An exception of another type
// is not caught here and fails the test through gtest. Comparing what() with the bare function
// name relies on the standard library using that name as its whole message, as libstdc++ does.
template <typename Error, typename Action>
void expectStandardError(Action action, const std::string &message) {
  try {
    action();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const Error &error) {
    EXPECT_EQ(message, error.what());
  }
}

} // namespace

TEST(KXXMLAttributeTest, NumberSettersUseTheStandardConversions) {
  KXXMLDoubleKXAttribute ratio(1.5);
  // The std::string wrapper picks the throwing overload. A bare literal would go to the C text
  // overload, which swallows bad input.
  expectStandardError<std::invalid_argument>([&] { ratio.set(std::string("abc")); }, "stod");
  EXPECT_EQ(1.5, ratio.value()); // old value kept
  EXPECT_TRUE(ratio.isSet());
  expectStandardError<std::out_of_range>([&] { ratio.set(std::string("1e999")); }, "stod");
  // stod skips leading blanks and stops at the first character that cannot continue the number, so
  // the tail "xyz" does no harm.
  ratio.set(std::string(" 2.5xyz"));
  EXPECT_EQ(2.5, ratio.value());

  KXXMLDoubleKXAttribute fresh;
  EXPECT_FALSE(fresh.isSet());
  expectStandardError<std::invalid_argument>([&] { fresh.set(std::string("")); }, "stod");
  EXPECT_TRUE(fresh.isSet()); // marked set before the conversion
  EXPECT_EQ(0.0, fresh.value());

  KXXMLUint64_tKXAttribute count;
  // stoull accepts a minus sign and negates in unsigned arithmetic, so "-1" wraps to
  // 18446744073709551615 and raises no error.
  count.set(std::string("-1"));
  EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), count.value());
  expectStandardError<std::invalid_argument>([&] { count.set(std::string("x")); }, "stoull");
  expectStandardError<std::out_of_range>([&] { count.set(std::string("99999999999999999999999")); },
                                         "stoull");

  KXXMLInt64_tKXAttribute offset;
  offset.set(std::string("-17 apples"));
  EXPECT_EQ(-17, offset.value());
  // A sign without digits is no number, so this is invalid_argument and not zero.
  expectStandardError<std::invalid_argument>([&] { offset.set(std::string("-")); }, "stoll");
  // The text is one above the largest 64-bit signed value, 9223372036854775807.
  expectStandardError<std::out_of_range>([&] { offset.set(std::string("9223372036854775808")); },
                                         "stoll");
}

TEST(KXXMLAttributeTest, CTextSettersNeverThrow) {
  struct Case {
    const char *text;
    bool set;
    double doubleValue;
    std::int64_t signedValue;
  };
  // A null pointer clears the set flag, while empty or unreadable text sets it with the value 0.
  // The integer reader stops at the first character that is not a digit: "7.5" gives 7 and "1e999"
  // gives 1. The double reader sees the overflow in "1e999" and yields 0, not infinity.
  const std::vector<Case> cases = {
      {nullptr, false, 0, 0}, {"", true, 0, 0},      {"abc", true, 0, 0},
      {"7.5", true, 7.5, 7},  {"1e999", true, 0, 1}, {"-3", true, -3, -3},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.text ? testCase.text : "null");
    // Starting from 9 proves that a resulting 0 was written by set and is not left over from
    // construction.
    KXXMLDoubleKXAttribute ratio(9);
    KXXMLInt64_tKXAttribute offset(9);
    KXXMLUint64_tKXAttribute count(9);
    // Both sides are pointers, so this checks that set hands back the very pointer it was given,
    // null included.
    EXPECT_EQ(testCase.text, ratio.set(testCase.text));
    offset.set(testCase.text);
    count.set(testCase.text);
    EXPECT_EQ(testCase.set, ratio.isSet());
    EXPECT_EQ(testCase.set, offset.isSet());
    EXPECT_EQ(testCase.set, count.isSet());
    EXPECT_EQ(testCase.doubleValue, ratio.value());
    EXPECT_EQ(testCase.signedValue, offset.value());
  }
}

TEST(KXXMLAttributeTest, BoolReadsNumbersAndTheWordTrue) {
  struct Case {
    const char *text;
    bool value;
  };
  // The word is matched without regard to case but must stand alone, so " true" fails. Otherwise a
  // decimal number decides: "2" and "-1" are nonzero and give true, "0x1" is read as 0 up to the
  // x, and a number too large for 64 bits counts as false.
  const std::vector<Case> cases = {
      {"true", true}, {"TrUe", true},
      {"2", true},    {"0", false},
      {"-1", true},   {"yes", false},
      {"", false},    {" true", false},
      {"0x1", false}, {"99999999999999999999", false},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.text);
    KXXMLBoolKXAttribute flag;
    flag.set(std::string(testCase.text));
    EXPECT_TRUE(flag.isSet());
    EXPECT_EQ(testCase.value, flag.value());
    // Starting from true shows that the false rows really overwrite the old value.
    KXXMLBoolKXAttribute fromCText(true);
    fromCText.set(testCase.text);
    EXPECT_EQ(testCase.value, fromCText.value());
  }
  KXXMLBoolKXAttribute flag(true);
  flag.set(static_cast<const char *>(nullptr));
  EXPECT_FALSE(flag.isSet());
  EXPECT_FALSE(flag.value());
}

TEST(KXXMLAttributeTest, PrintedForms) {
  KXXMLDoubleKXAttribute unset;
  EXPECT_EQ("", printedValue(unset));
  // Six significant digits is the stream default; 1e20 below has too many digits for that and
  // switches to exponent form.
  EXPECT_EQ("0.333333", printedValue(KXXMLDoubleKXAttribute(1.0 / 3)));
  EXPECT_EQ("1e+20", printedValue(KXXMLDoubleKXAttribute(1e20)));
  EXPECT_EQ("3", printedValue(KXXMLDoubleKXAttribute(3)));
  EXPECT_EQ("1", printedValue(KXXMLBoolKXAttribute(true)));
  EXPECT_EQ("0", printedValue(KXXMLBoolKXAttribute(false)));
  EXPECT_EQ("18446744073709551615",
            printedValue(KXXMLUint64_tKXAttribute(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ("-9", printedValue(KXXMLInt64_tKXAttribute(-9)));
  EXPECT_EQ("", printedValue(KXXMLStringKXAttribute()));
  EXPECT_EQ("v", printedValue(KXXMLStringKXAttribute("v")));
  EXPECT_EQ("g", printedValue(KXXMLGenericAttribute("g")));

  KXXMLStringKXAttribute text("x");
  text.set(static_cast<const char *>(nullptr));
  EXPECT_FALSE(text.isSet());
  KXXMLGenericAttribute generic("x");
  generic.set(static_cast<const char *>(nullptr));
  EXPECT_EQ("", generic.value());
}

TEST(KXXMLAttributeTest, DateAttributeSetsThroughTheDateReader) {
  KXXMLDatum date;
  EXPECT_TRUE(date.isSet()); // flag 1 from the default constructor
  date.set(std::string("86400 7 1"));
  EXPECT_TRUE(date.isValid());
  EXPECT_EQ("86400 7 1", printedValue(date));
  // Validity and the set flag are separate: empty text makes the date invalid but does not unset
  // the attribute.
  date.set(std::string(""));
  EXPECT_FALSE(date.isValid());
  EXPECT_TRUE(date.isSet()); // its flag is still 1
  date.set(static_cast<const char *>(nullptr));
  EXPECT_FALSE(date.isValid());
}

// ---- by-name operations of KXXMLGenericElement ----

namespace {

class KXXMLElementAttributeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The element is given the addresses of fixture members, so it must not delete them. They are
    // declared before element_ and therefore outlive it.
    element_.registerAttribute("id", &id_);
    element_.registerAttribute("ratio", &ratio_);
  }
  KXXMLStringKXAttribute id_;
  KXXMLDoubleKXAttribute ratio_;
  KXXMLGenericElement element_{"e", true};
};

} // namespace

TEST_F(KXXMLElementAttributeTest, RegisteredMembersAreReachedByName) {
  // A registered but unset attribute counts as present with an empty value, so the default is used
  // just for unknown names.
  EXPECT_EQ("", element_.getAttribute("id", "default"));
  EXPECT_EQ("default", element_.getAttribute("absent", "default"));
  EXPECT_TRUE(element_.hasAttributeValue("id", ""));
  EXPECT_FALSE(element_.hasAttributeValue("absent", ""));
  EXPECT_TRUE(element_.hasAttribute("id"));

  EXPECT_TRUE(element_.setAttribute("id", "main"));
  EXPECT_EQ("main", id_.value());
  EXPECT_TRUE(element_.hasAttributeValue("id", "main"));

  ratio_.set(2.0);
  // setAttribute lets the conversion error through to the caller, unlike assignAttribute, and the
  // old value 2.0 survives.
  expectStandardError<std::invalid_argument>([&] { element_.setAttribute("ratio", "wide"); },
                                             "stod");
  EXPECT_EQ(2.0, ratio_.value());
  EXPECT_EQ("2", element_.getAttribute("ratio", ""));

  EXPECT_TRUE(element_.removeAttribute("id"));
  EXPECT_FALSE(element_.removeAttribute("id"));
  EXPECT_EQ("main", id_.value()); // the member keeps its value but is no longer found
  EXPECT_FALSE(element_.hasAttribute("id"));
}

TEST_F(KXXMLElementAttributeTest, SecondRegistrationThrowsPlainIntegerTwo) {
  KXXMLStringKXAttribute other;
  try {
    element_.registerAttribute("id", &other);
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(2, code);
  }
  auto offered = std::make_unique<KXXMLGenericAttribute>("x");
  try {
    // Only get() is passed, because a refused attribute stays with the caller; ownership moves
    // further down, where the name is free.
    element_.adoptAttribute("ratio", offered.get());
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(2, code);
  }
  element_.setAttribute("id", "kept");
  EXPECT_EQ("kept", id_.value()); // the map is unchanged
  EXPECT_TRUE(element_.adoptAttribute("own", offered.release()));
  EXPECT_EQ("x", element_.getAttribute("own", ""));
}

TEST_F(KXXMLElementAttributeTest, AssignAttributeDropsTheQuotesAndSwallowsFailures) {
  struct Case {
    const char *text;
    const char *name;
    const char *value;
  };
  // The text is split at the equals sign, then the first and last characters of the rest are
  // dropped without checking that they are quotes. So z=abc leaves "b", y=ab leaves "", and a lone
  // quote leaves "".
  const std::vector<Case> cases = {
      {"title=\"a b\"", "title", "a b"},
      {"title='a b'", "title", "a b"},
      {"style='color: red; width: 1px'", "style", "color: red; width: 1px"},
      {"x=\"", "x", ""},
      {"y=ab", "y", ""},
      {"z=abc", "z", "b"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.text);
    KXXMLGenericElement plain("p", true);
    const std::string text = testCase.text;
    // The argument itself is returned by reference, which is why the text needs a named string
    // here.
    EXPECT_EQ(&text, &plain.assignAttribute(text));
    EXPECT_EQ(testCase.value, plain.getAttribute(testCase.name, "absent"));
    EXPECT_FALSE(plain.hasError());
  }
  KXXMLGenericElement plain("p", true);
  // Text without an equals sign is ignored silently, whereas an equals sign with nothing behind it
  // sets the error mark. Neither adds an attribute.
  plain.assignAttribute("noequals");
  EXPECT_TRUE(plain.attributes().empty());
  EXPECT_FALSE(plain.hasError());
  plain.assignAttribute("last=");
  EXPECT_TRUE(plain.attributes().empty());
  EXPECT_TRUE(plain.hasError());
  EXPECT_EQ("error catched while assigning attritutes", plain.errorMessage());

  element_.assignAttribute("ratio='wide'"); // the typed member refuses the value
  EXPECT_TRUE(element_.hasError());
  EXPECT_EQ("error catched while assigning attritutes", element_.errorMessage());
}

TEST_F(KXXMLElementAttributeTest, AttributeObjectAndAppendToAttribute) {
  KXXMLComplexAttribute2 *made = element_.attributeObject("new");
  ASSERT_NE(nullptr, made);
  // The first request creates the attribute under that name, and a later one answers the same
  // object, so the pointer can be used to change the value.
  EXPECT_EQ(made, element_.attributeObject("new"));
  EXPECT_TRUE(element_.hasAttributeValue("new", ""));
  made->set(std::string("v"));
  EXPECT_EQ("v", element_.getAttribute("new", ""));
  element_.appendToAttribute("new", "w");
  element_.appendToAttribute("fresh", "f");
  EXPECT_EQ("vw", element_.getAttribute("new", ""));
  EXPECT_EQ("f", element_.getAttribute("fresh", ""));

  // A null attribute puts the name in the map without an object. The name is then present and
  // reads as "", yet it does not match the value "", unlike the created attribute above.
  element_.adoptAttribute("bare", nullptr);
  EXPECT_TRUE(element_.hasAttribute("bare"));
  EXPECT_EQ("", element_.getAttribute("bare", "d"));
  EXPECT_FALSE(element_.hasAttributeValue("bare", ""));
  element_.setAttribute("bare", "now set");
  EXPECT_EQ("now set", element_.getAttribute("bare", ""));
}
