// Tests of the KXException family.
#include "core/kxexception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

TEST(KXExceptionTest, AnswersItsMessageWithAnEmptyDetail) {
  // The integer and the source text passed here appear neither in what() nor in detail(). This
  // constructor leaves the detail empty, while the two-text form below fills it.
  const KXException failure("Can't create the app.", 47, "src");
  EXPECT_STREQ(failure.what(), "Can't create the app.");
  EXPECT_EQ(failure.detail(), "");

  const KXException withDetail("message", "the detail");
  EXPECT_STREQ(withDetail.what(), "message");
  EXPECT_EQ(withDetail.detail(), "the detail");
}

TEST(KXExceptionTest, RethrowCopiesMessageAndDetailUnchanged) {
  try {
    try {
      throw KXException("problem with SSL key pair", "key.pem");
    } catch (const KXException &caught) {
      // This builds a new exception from the caught one with a different place. A throw inside a
      // handler leaves its own try block, so only the outer handler receives it. The detail must
      // survive as well as the message.
      throw KXException(caught, __LINE__, "other");
    }
  } catch (const KXException &again) {
    EXPECT_STREQ(again.what(), "problem with SSL key pair");
    EXPECT_EQ(again.detail(), "key.pem");
  }
}

TEST(KXExceptionTest, SubclassesKeepTheirValues) {
  // The two texts after the message fill third() and fourth(), so first() and second() stay empty.
  KXException2T texts("two texts", "third", "fourth", __LINE__, "src");
  EXPECT_EQ(texts.first(), "");
  EXPECT_EQ(texts.second(), "");
  EXPECT_EQ(texts.third(), "third");
  EXPECT_EQ(texts.fourth(), "fourth");

  // This is the largest unsigned 64-bit value, so storing it in a narrower or signed type would
  // change it.
  const KXException1I number("with a value", 18446744073709551615ull, __LINE__, "src");
  EXPECT_EQ(number.value(), 18446744073709551615ull);
  const KXException1I copy = number;
  EXPECT_EQ(copy.value(), number.value());
  EXPECT_STREQ(copy.what(), "with a value");
}

TEST(KXExceptionTest, HandlerOfTheBaseCatchesEverySubclass) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string expected;
  };
  // Each throw sits in a callable so that it happens inside the try block of the loop. The SSL
  // class puts "(SSL) " before its message, even before an empty one.
  const std::vector<Case> cases = {
    {"base", [] { throw KXException("plain", 1, "src"); }, "plain"},
    {"1I", [] { throw KXException1I("one value", 7, 2, "src"); }, "one value"},
    {"2T", [] { throw KXException2T("two texts", "a", "b", 3, "src"); }, "two texts"},
#if VORKATWO_WITH_TLS
    {"SSL", [] { throw KXException_SSL("problem with SSL key pair", 4, "src"); },
     "(SSL) problem with SSL key pair"},
    {"SSL empty", [] { throw KXException_SSL("", 5, "src"); }, "(SSL) "},
#endif
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    try {
      each.thrower();
      // Reached only if the callable returns, which would otherwise pass unnoticed.
      ADD_FAILURE() << "nothing thrown";
    } catch (const KXException &caught) {
      EXPECT_EQ(std::string(caught.what()), each.expected);
    }
  }
}

TEST(KXExceptionTest, IsAStandardException) {
  try {
    throw KXException("as std::exception", 9, "src");
  } catch (const std::exception &caught) {
    EXPECT_STREQ(caught.what(), "as std::exception");
  }
}
