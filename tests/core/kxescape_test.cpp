// Tests of the escapers, percent and form coding and the style-sheet cleaners.
#include "core/kxescape.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

// The count of 1 makes byte 0 a real one-byte text; built from a C string it would be empty.
std::string byteText(int byte) { return std::string(1, static_cast<char>(byte)); }

} // namespace

TEST(KXEscapeTest, HtmlEscapeReplacesExactlyItsFiveBytesAndSpaces) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string text = byteText(byte);
    // Starts as the byte itself, so whatever the switch does not list must come through unchanged,
    // including byte 0 and the bytes from 128 up.
    std::string expected = text;
    switch (byte) {
    case '"':
      expected = "&quot;";
      break;
    case '&':
      expected = "&amp;";
      break;
    case '\'':
      expected = "&apos;";
      break;
    case '<':
      expected = "&lt;";
      break;
    case '>':
      expected = "&gt;";
      break;
    }
    EXPECT_EQ(HtmlEscape(text, false), expected);
    // The second argument affects the space alone; the other bytes give the same result either
    // way.
    EXPECT_EQ(HtmlEscape(text, true), byte == ' ' ? "&nbsp;" : expected);
  }
}

TEST(KXEscapeTest, HtmlEscapesWholeTexts) {
  EXPECT_EQ(HtmlEscape("x < y & z", false), "x &lt; y &amp; z");
  EXPECT_EQ(HtmlEscape("x < y", true), "x&nbsp;&lt;&nbsp;y");
  // Text that is already escaped is escaped again, so the function must be applied exactly once.
  EXPECT_EQ(HtmlEscape("&amp;", false), "&amp;amp;");
  EXPECT_EQ(HtmlEscape("say \"hi\"\n", false), "say &quot;hi&quot;\n");
  EXPECT_EQ(HtmlEscape("", true), "");
}

TEST(KXEscapeTest, ScriptEscapeReplacesExactlyItsEightBytes) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string text = byteText(byte);
    std::string expected = text;
    switch (byte) {
    case '\r':
      expected = "\\r";
      break;
    case '\n':
      expected = "\\n";
      break;
    case '\t':
      expected = "\\t";
      break;
    case '\f':
      expected = "\\f";
      break;
    case '\b':
      expected = "\\b";
      break;
    case '\\':
      expected = "\\\\";
      break;
    case '"':
      expected = "\\\"";
      break;
    case '\'':
      expected = "\\'";
      break;
    }
    EXPECT_EQ(ScriptEscape(text), expected);
  }
  // The lengths are given because both texts contain a zero byte. Five bytes become seven, since
  // the line feed and the quote each gain a backslash.
  EXPECT_EQ(ScriptEscape(std::string("a\n\"b\0", 5)), std::string("a\\n\\\"b\0", 7));
}

TEST(KXEscapeTest, ScriptLiteralNeverEndsAScriptElement) {
  // An HTML parser would end the script element at the closing tag even inside a string. Writing
  // the slash as \/ prevents that and leaves the string's value the same in script. A lone < stays
  // as it is.
  EXPECT_EQ(ScriptLiteral("a\"</script><b>"), "a\\\"<\\/script><b>");
  EXPECT_EQ(ScriptLiteral("<"), "<");
  EXPECT_EQ(ScriptLiteral("plain_id-1"), "plain_id-1");
}

TEST(KXEscapeTest, EscapesAnglesAndSpaces) {
  EXPECT_EQ(EscapeAngles("<a href=\"x\">&</a>"), "&lt;a href=\"x\"&gt;&&lt;/a&gt;");
  EXPECT_EQ(EscapeSpaces("a b  c"), "a\\ b\\ \\ c");
}

TEST(KXEscapeTest, CutsLongTextsWithAnEllipsis) {
  // The end of the text is kept and the dots count towards the limit: 6 leaves 3 characters, fgh.
  EXPECT_EQ(CutWithEllipsis("abcdefgh", 6), "...fgh");
  EXPECT_EQ(CutWithEllipsis("abcdefgh", 8), "abcdefgh");
  EXPECT_EQ(CutWithEllipsis("abcdefgh", 20), "abcdefgh");
  EXPECT_EQ(CutWithEllipsis("abcdefgh", 3), "...");
  // A text that fits is returned before the dots matter, so a limit of 1 is fine here. When a cut
  // is needed, a limit below 3 has no room for the dots and throws.
  EXPECT_EQ(CutWithEllipsis("a", 1), "a");
  EXPECT_THROW(CutWithEllipsis("ab", 1), std::out_of_range);
  EXPECT_THROW(CutWithEllipsis("abcdefgh", 2), std::out_of_range);
}

TEST(KXEscapeTest, PercentDecodesExactlyTwoHexDigits) {
  struct Case {
    std::string text, decoded;
  };
  // A percent sign without two hex digits after it stays as text. In %%41 the first one stays and
  // the second starts the code for A. Both cases of hex digits work, and a plus is left alone.
  const Case cases[] = {
      {"a%20b%2", "a b%2"},   {"%4G", "%4G"}, {"%25%32", "%2"},
      {"%zz", "%zz"},         {"%", "%"},     {"%%41", "%A"},
      {"%4a%4A", "JJ"},       {"a+b", "a+b"}, {"%00", std::string(1, '\0')},
      {"%c3%A9", "\xc3\xa9"}, {"%2", "%2"},   {"%%", "%%"},
      {"100%", "100%"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(PercentDecode(c.text), c.decoded);
  }
}

TEST(KXEscapeTest, FormDecodesPlusBeforePercentCodes) {
  // The plus signs become spaces first. In the other order, the plus decoded from %2B would be
  // turned into a space too.
  EXPECT_EQ(FormDecode("a+b%2Bc"), "a b+c");
  EXPECT_EQ(FormDecode("%2b+%20"), "+  ");
  EXPECT_EQ(FormDecode("name=J%C3%BCrgen+M"), "name=J\xc3\xbcrgen M");
}

TEST(KXEscapeTest, PercentEncodesTheUrlSetAndHighBytes) {
  // Outside this set are letters, digits, the control bytes below 32, byte 127 and the four
  // characters ^ _ ` ~, which pass through unencoded.
  const auto inUrlSet = [](int byte) {
    return (byte >= 32 && byte <= 47) || (byte >= 58 && byte <= 64) || (byte >= 91 && byte <= 93) ||
           (byte >= 123 && byte <= 125) || byte >= 128;
  };
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string text = byteText(byte);
    // Holds the percent sign, two hex digits and the closing zero; a byte value up to 255 needs no
    // more.
    char code[4];
    std::snprintf(code, sizeof code, "%%%02x", byte);
    const std::string expected = inUrlSet(byte) ? code : text;
    EXPECT_EQ(PercentEncode(text), expected);
    if (byte == ' ')
      EXPECT_EQ(FormEncode(text), "+");
    else
      EXPECT_EQ(FormEncode(text), expected);
  }
}

TEST(KXEscapeTest, EncodesWholeTextsOnce) {
  EXPECT_EQ(PercentEncode("a b/c"), "a%20b%2fc");
  EXPECT_EQ(PercentEncode("\xc3\xa9"), "%c3%a9");
  EXPECT_EQ(PercentEncode("%"), "%25");
  EXPECT_EQ(PercentEncode("_~^`"), "_~^`");
  EXPECT_EQ(FormEncode("a b+c"), "a+b%2bc");
  // The source contains a literal %20. Its percent sign is encoded as %25, so decoding once brings
  // back the three characters and not a space.
  EXPECT_EQ(PercentDecode(PercentEncode("x=1&y=%20 \xff")), "x=1&y=%20 \xff");
  EXPECT_EQ(FormDecode(FormEncode("a b+c%")), "a b+c%");
}

TEST(KXEscapeTest, WritesPrefixedHex) {
  EXPECT_EQ(PrefixedHex(0, "0x"), "0x0");
  EXPECT_EQ(PrefixedHex(255, "%"), "%ff");
  EXPECT_EQ(PrefixedHex(0x1a2b, ""), "1a2b");
  // The digits are lower case and without padding, so the width ranges from one digit for 0 to
  // sixteen for the largest value.
  EXPECT_EQ(PrefixedHex(~0ull, "#"), "#ffffffffffffffff");
}

TEST(KXEscapeTest, ErasesEntitiesCommentsAndImportant) {
  struct Case {
    // A function pointer lets one table drive the three cleaners, which share this signature.
    std::string (*clean)(const std::string &);
    std::string text, expected;
  };
  const Case cases[] = {
      {EraseEntities, "a&amp;b&c", "ab&c"},
      {EraseEntities, "&lt;&gt;", ""},
      {EraseEntities, "a&&b;c", "ac"},
      {EraseEntities, "plain", "plain"},
      {EraseComments, "a/*x*/b/*c", "ab/*c"},
      {EraseComments, "a/**/b", "ab"},
      {EraseComments, "a/*/b*/c", "ac"},
      {EraseComments, "/*/", "/*/"},
      {EraseComments, "x/*1*/y/*2*/z", "xyz"},
      {EraseImportant, "color: red !important;", "color: red ;"},
      {EraseImportant, "!important!important", ""},
      {EraseImportant, "!impor", "!impor"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(c.clean(c.text), c.expected);
  }
}
