// Tests of the markup and style-sheet token readers.
#include "markup/kxdtdtokens.h"

#include "core/kxexception.h"
#include "markup/kxdtdsource.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using MakeReader = std::function<std::unique_ptr<KXDTDElementRead>()>;

// Hides the concrete class behind a function, so that one table type can hold all token classes. A
// new object is built on each call, which keeps state left by one case out of the next.
template <class Reader> MakeReader maker() {
  return [] { return std::make_unique<Reader>(); };
}

// One row of the tables below. For an input that is not recognised, text and rest are not looked
// at, because the whole input is then expected back.
struct TokenCase {
  const char *what;
  MakeReader make;
  std::string input;
  bool recognised;
  std::string text; // the token's text when recognised
  std::string rest; // what the reader delivers afterwards
};

std::string drain(KXDTDElementReader &reader) {
  // The end is recognised before the cast to char, so bytes above 127 come through as text.
  std::string rest;
  for (int character = reader.getChar(); character != -1; character = reader.getChar())
    rest.push_back(static_cast<char>(character));
  return rest;
}

void expectToken(const TokenCase &tokenCase) {
  // Adds the row's name and input to failure messages, since all rows share the same checks.
  SCOPED_TRACE(std::string(tokenCase.what) + ": " + tokenCase.input);
  KXDTDElementReaderString reader(&tokenCase.input, 0);
  std::unique_ptr<KXDTDElementRead> token = tokenCase.make();
  // A token answers success by returning itself, so the result is compared with its own address
  // and not just tested against null.
  const bool recognised = token->read(reader) == token.get();
  EXPECT_EQ(recognised, tokenCase.recognised);
  if (recognised) {
    // The text is compared only after success; a failed read makes no promise here about what the
    // token holds.
    EXPECT_EQ(token->text(), tokenCase.text);
  }
  // Holds after success and failure alike: no consumed characters may be left standing at the
  // front of the pushback.
  EXPECT_EQ(reader.pushbackPosition(), 0u);
  // A failed read must return every character it looked at, so that another token class can be
  // tried on the same input. After success just the token itself is gone.
  EXPECT_EQ(drain(reader), recognised ? tokenCase.rest : tokenCase.input);
}

TEST(KXDTDElementReadTest, MarkupTokensAreRecognisedOrLeaveTheInputAsItWas) {
  const auto whitespace = maker<KXDTDElementRead_WhitespaceText>();
  const auto text = maker<KXDTDElementRead_Text>();
  const auto doctype = maker<KXDTDElementRead_Doctype>();
  const auto procinst = maker<KXDTDElementRead_ProcInst>();
  const auto comment = maker<KXDTDElementRead_Comment>();
  const auto element = maker<KXDTDElementRead_Element>();
  const std::vector<TokenCase> cases = {
      {"blanks", whitespace, " \t\n\rx", true, " \t\n\r", "x"},
      {"vertical tab is no blank", whitespace, "\vx", false, "", ""},
      {"blanks need one", whitespace, "x ", false, "", ""},
      {"word", text, "two words", true, "two", " words"},
      {"word before tag", text, "a&amp;<b>", true, "a&amp;", "<b>"},
      {"word stops at line feed", text, "a\nb", true, "a", "\nb"},
      {"no word at tag", text, "<b>", false, "", ""},
      {"high bytes are text", text, "\xc3\xa4\xff<", true, "\xc3\xa4\xff", "<"},
      {"doctype", doctype, "<!DOCTYPE html>x", true, "html", "x"},
      {"doctype two blanks", doctype, "<!DOCTYPE  html>", true, " html", ""},
      {"doctype lower case", doctype, "<!doctype html>", false, "", ""},
      {"doctype without blank", doctype, "<!DOCTYPE>", false, "", ""},
      {"doctype unterminated", doctype, "<!DOCTYPE html", false, "", ""},
      {"procinst", procinst, "<?xml version='1.0'?>\n", true, "xml version='1.0'", "\n"},
      {"procinst empty", procinst, "<?\?>", true, "", ""},
      {"procinst lone marker", procinst, "<?>", false, "", ""},
      {"procinst question marks", procinst, "<?a?\?>", true, "a?", ""},
      {"procinst unterminated", procinst, "<?a ?", false, "", ""},
      {"comment", comment, "<!-- a -->b", true, " a ", "b"},
      {"comment empty", comment, "<!---->", true, "", ""},
      {"comment three dashes go on", comment, "<!-- a --->b-->c", true, " a --->b", "c"},
      {"comment dashes inside", comment, "<!-- a-b -- c -->", true, " a-b -- c ", ""},
      {"comment short opener", comment, "<!- a -->", false, "", ""},
      {"comment unterminated", comment, "<!-- a --", false, "", ""},
      {"start tag", element, "<a>b", true, "a", "b"},
      {"end tag", element, "</p>x", true, "/p", "x"},
      {"self-closed", element, "<br/>", true, "br", ""},
      {"self-closed after blank", element, "<br />", true, "br", ""},
      {"blank inside self-close", element, "<br/ >", false, "", ""},
      {"unquoted value", element, "<a b=c>", false, "", ""},
      {"blank before equals", element, "<a b =\"c\">", false, "", ""},
      {"blank after equals", element, "<a b= \"c\">", false, "", ""},
      {"digit first", element, "<1a>", false, "", ""},
      {"blank after opener", element, "< a>", false, "", ""},
      {"not a tag", element, "a>", false, "", ""},
      {"unterminated value", element, "<a b=\"c>", false, "", ""},
      {"names with digits, dashes, underscores", element, "<_a-1 b_2-c='x'>", true, "_a-1", ""},
  };
  for (const TokenCase &tokenCase : cases)
    expectToken(tokenCase);
}

TEST(KXDTDElementReadTest, StyleSheetTokensAreRecognisedOrLeaveTheInputAsItWas) {
  const auto whitespace = maker<KXDTDElementRead_WhitespaceCSS>();
  const auto opener = maker<KXDTDElementRead_WhitespaceCSSHTMLComment>();
  const auto closerComment = maker<KXDTDElementRead_WhitespaceCSSHTMLCommentCloser>();
  const auto closer = maker<KXDTDElementRead_CloserCSS>();
  const auto comment = maker<KXDTDElementRead_CommentCSS>();
  const auto media = maker<KXDTDElementRead_MediaQueryCSS>();
  const auto rule = maker<KXDTDElementRead_RuleCSS>();
  const auto property = maker<KXDTDElementRead_PropertyCSS>();
  const std::vector<TokenCase> cases = {
      {"blanks", whitespace, "\n a", true, "\n ", "a"},
      {"html comment opener", opener, "<!--a", true, "", "a"},
      {"html comment opener short", opener, "<!-a", false, "", ""},
      {"html comment closer", closerComment, "-->a", true, "", "a"},
      {"html comment closer short", closerComment, "->a", false, "", ""},
      {"closing brace", closer, "}a", true, "}", "a"},
      {"no closing brace", closer, "a}", false, "", ""},
      {"comment", comment, "/* a */b", true, "/* a */", "b"},
      {"comment empty", comment, "/**/", true, "/**/", ""},
      {"opening star does not close", comment, "/*/ x */", true, "/*/ x */", ""},
      {"comment unterminated", comment, "/* a *", false, "", ""},
      {"media query", media, "@media screen {a{}}", true, "@media screen ", "a{}}"},
      {"media query unterminated", media, "@media screen", false, "", ""},
      {"rule", rule, "a {b:c}", true, "a ", "b:c}"},
      {"rule takes everything to the brace", rule, "a;\n}b{", true, "a;\n}b", ""},
      {"rule by id", rule, "#main{", true, "#main", ""},
      {"rule by class", rule, ".c{", true, ".c", ""},
      {"rule universal", rule, "*{", true, "*", ""},
      {"rule underscore", rule, "_x{", true, "_x", ""},
      {"rule pseudo-class first", rule, ":hover{", false, "", ""},
      {"rule attribute first", rule, "[x]{", false, "", ""},
      {"rule digit first", rule, "1a{", false, "", ""},
      {"rule unterminated", rule, "a b", false, "", ""},
      {"property with semicolon", property, "color: red;x", true, "color: red;", "x"},
      {"property before brace", property, "color: red \n}", true, "color: red", " \n}"},
      {"property vendor prefix", property, "-webkit-x: 1;", false, "", ""},
      {"property digit first", property, "1a: b;", false, "", ""},
      {"property unterminated", property, "color: red", false, "", ""},
  };
  for (const TokenCase &tokenCase : cases)
    expectToken(tokenCase);
}

TEST(KXDTDElementReadTest, ClosersAndAttributeUse) {
  KXDTDElementRead_Element endTag;
  const std::string endInput = "</p>";
  KXDTDElementReaderString endReader(&endInput, 0);
  // The answers below depend on what was read, so the test stops here if the tag is not
  // recognised.
  ASSERT_NE(endTag.read(endReader), nullptr);
  EXPECT_TRUE(endTag.isCloser());
  // The name is compared whole and with its case, without the slash that the token's own text
  // carries.
  EXPECT_TRUE(endTag.closes("p"));
  EXPECT_FALSE(endTag.closes("P"));
  EXPECT_FALSE(endTag.closes("pre"));
  // Holds for an end tag too, so this answer does not tell start tags from end tags.
  EXPECT_TRUE(endTag.takesAttributes());

  KXDTDElementRead_Element startTag;
  const std::string startInput = "<p>";
  KXDTDElementReaderString startReader(&startInput, 0);
  ASSERT_NE(startTag.read(startReader), nullptr);
  EXPECT_FALSE(startTag.isCloser());

  KXDTDElementRead_CloserCSS brace;
  EXPECT_FALSE(brace.isCloser()); // nothing read yet
  const std::string braceInput = "}";
  KXDTDElementReaderString braceReader(&braceInput, 0);
  ASSERT_NE(brace.read(braceReader), nullptr);
  EXPECT_TRUE(brace.isCloser());
  // The brace has no name in the input, so it answers to the fixed name "cssrule" instead.
  EXPECT_TRUE(brace.closes("cssrule"));
  // Unlike the brace above, this class is a closer from construction on, before anything is read.
  EXPECT_TRUE(KXDTDElementRead_WhitespaceCSSHTMLCommentCloser().isCloser());
  EXPECT_FALSE(KXDTDElementRead_RuleCSS().takesAttributes());
}

TEST(KXDTDElementReadTest, TagAttributesAreListedInSourceOrderAsWritten) {
  // Mixes the forms a value can take: none at all, either quote, a repeated name, and values
  // holding '>' or the other kind of quote, neither of which may end the value or the tag.
  const std::string input = "<input disabled name='x' v=\"a &amp; b\" name=\"y\" q='>\"' r=\"'>\">";
  KXDTDElementReaderString reader(&input, 0);
  KXDTDElementRead_Element tag;
  ASSERT_NE(tag.read(reader), nullptr);
  EXPECT_EQ(tag.text(), "input");
  EXPECT_FALSE(tag.selfClosed());
  // The attributes are kept by the reader and not by the tag, so they are looked up there after
  // the read.
  const KXDTDElementReader::Attributes &attributes = reader.attributes();
  // Must stop the test on a wrong count, because the loop below indexes the list without a check
  // of its own.
  ASSERT_EQ(attributes.size(), 6u);
  // A repeated name keeps both entries, entities stay undecoded, and noValue marks an attribute
  // written without a value, whose value is empty as well.
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"disabled", "", true}, {"name", "x", false}, {"v", "a &amp; b", false},
      {"name", "y", false},   {"q", ">\"", false},  {"r", "'>", false},
  };
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(attributes[index].name, std::get<0>(expected[index]));
    EXPECT_EQ(attributes[index].value, std::get<1>(expected[index]));
    EXPECT_EQ(attributes[index].noValue, std::get<2>(expected[index]));
  }
}

TEST(KXDTDElementReadTest, TagNameThatCannotEndThrowsIncompleteTag) {
  // A fault in the name's ending throws, whereas a fault among the attributes, such as "<a b=c>",
  // merely leaves the tag unrecognised. The message names what was read so far: "<a:b>" stops at
  // the colon with 'a', and an end tag includes its slash and allows no blank before '>'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a", "incomplete tag 'a'"},
      {"<a:b>", "incomplete tag 'a'"},
      {"</a >", "incomplete tag '/a'"},
      {"</a", "incomplete tag '/a'"},
  };
  for (const auto &[input, message] : cases) {
    SCOPED_TRACE(input);
    KXDTDElementReaderString reader(&input, 0);
    KXDTDElementRead_Element tag;
    try {
      tag.read(reader);
      // Reached only when read returns normally; without it a missing exception would go
      // unnoticed. It records the failure and lets the remaining inputs run.
      ADD_FAILURE() << "no exception";
    } catch (const KXException &failure) {
      EXPECT_EQ(std::string(failure.what()), message);
    }
  }
}

TEST(KXDTDElementReadTest, CloneIsAFreshInstanceOfTheSameClass) {
  const std::string input = "<br/>";
  KXDTDElementReaderString reader(&input, 0);
  KXDTDElementRead_Element tag;
  ASSERT_NE(tag.read(reader), nullptr);
  // Makes sure the original really carries state, as otherwise the clone's false and empty answers
  // below would prove nothing.
  ASSERT_TRUE(tag.selfClosed());
  const std::unique_ptr<KXDTDElementRead> fresh = tag.clone();
  // The clone comes back as a pointer to the base class, so the cast is what shows that the
  // concrete class was kept.
  ASSERT_NE(dynamic_cast<KXDTDElementRead_Element *>(fresh.get()), nullptr);
  EXPECT_EQ(fresh->tokenName(), "xmlelement");
  EXPECT_FALSE(fresh->selfClosed());
  EXPECT_TRUE(fresh->text().empty());
}

TEST(KXDTDElementReadTest, DoctypeMatchesItsKeywordCharacterByCharacter) {
  KXDTDElementRead_Doctype doctype;
  EXPECT_TRUE(doctype.matchKeywordChar('<'));
  // The '<' just matched has not moved the token on to its next keyword character, so '!' does not
  // match here. The end, -1, matches nothing either.
  EXPECT_FALSE(doctype.matchKeywordChar('!'));
  EXPECT_FALSE(doctype.matchKeywordChar(-1));
}

TEST(KXDTDElementReadTest, MovingAReaderIsAnnounced) {
  KXDTDElementRead_Text original;
  testing::internal::CaptureStdout();
  // C++ constructs the base part first, so the line of the base class comes before that of the
  // derived class.
  KXDTDElementRead_Text moved(std::move(original));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "move KXDTDElement\nmove KXDTDElementRead_Text\n");
  EXPECT_EQ(moved.tokenName(), "xmltext");
}

// A reader given only characters after its pushback ran dry reads on from the source.
TEST(KXDTDElementReadTest, TokenSpanningPushbackAndSourceIsReadWhole) {
  const std::string input = "<abc def='1'>";
  KXDTDElementReaderString reader(&input, 0);
  {
    KXDTDReadCursor lookAhead(reader);
    // Six characters put "<abc d" into the pushback, so the change to the source falls inside the
    // attribute name "def". The tag has to join "d" and "ef" without losing or repeating anything.
    for (int taken = 0; taken < 6; ++taken)
      lookAhead.get();
    lookAhead.rewind();
  }
  KXDTDElementRead_Element tag;
  ASSERT_NE(tag.read(reader), nullptr);
  EXPECT_EQ(tag.text(), "abc");
  ASSERT_EQ(reader.attributes().size(), 1u);
  EXPECT_EQ(reader.attributes()[0].value, "1");
  EXPECT_TRUE(reader.exhausted());
}

} // namespace
