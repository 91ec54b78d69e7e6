// Tests of the style-sheet element classes: declarations, rules, media queries, comment markers.
#include "markup/kxcsselements.h"

#include "core/kxexception.h"
#include "markup/kxdtdelementreader.h"
#include "markup/kxdtdsource.h"
#include "markup/kxxmlnodes.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kxtest::printed;

// Turns the outcome of an action into a string, so one EXPECT_EQ checks both that something was
// thrown and what it says. "no exception" stands for a normal return; an exception that is not a
// KXException passes through and fails the test.
std::string messageOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const KXException &error) {
    return error.what();
  }
  return "no exception";
}

} // namespace

TEST(KXCSSPropertyTest, ParsesNameAndValue) {
  struct Case {
    const char *text;
    bool nameOnly;
    const char *name;
    const char *value;
  };
  const std::vector<Case> cases = {
      {"  color : red ;\n", false, "color", "red"},
      {"\tcolor: red", false, "\tcolor", "red"}, // only spaces are cut from the name
      {"font: 12px/1.5 \"a:b\"\t\r", false, "font", "12px/1.5 \"a:b\""},
      {":", false, "", ""},
      {" ; margin\n", true, "margin", ""},
      {"   ", true, "", ""},
  };
  // The text splits at its first colon, which is why "a:b" survives inside the font value. For "
  // color : red ;\n" the name part "  color " loses its spaces and the value part " red ;\n" loses
  // blanks, line feed and semicolon, leaving "color" and "red". With nameOnly no colon is needed
  // and the value stays empty.
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.text);
    KXCSSProperty property(testCase.text, testCase.nameOnly);
    EXPECT_EQ(testCase.name, property.propertyName());
    EXPECT_EQ(testCase.value, property.value());
    EXPECT_EQ(std::string(testCase.value).empty(), property.isValueEmpty());
    EXPECT_EQ("cssproperty", property.tagName());
  }
  EXPECT_EQ("CSS property must have a name", messageOf([] { KXCSSProperty("", true); }));
  EXPECT_EQ("CSS property not well formed (missing ':').",
            messageOf([] { KXCSSProperty("color red", false); }));
}

TEST(KXCSSPropertyTest, PrintsOnlyWithAValue) {
  KXCSSProperty property("margin", true);
  EXPECT_EQ("", printed(property));
  EXPECT_EQ("0 auto", property.setValue("0 auto"));
  EXPECT_EQ("margin: 0 auto;", printed(property));
  // The check runs after the child has been added, so the property owns the new node although the
  // call throws; deleting it here would free it twice.
  EXPECT_EQ("no childs possible",
            messageOf([&] { property.appendChild(new KXXMLGenericText("x")); }));
  EXPECT_EQ(1u, property.childCount()); // a refused child stays where it was put
}

TEST(KXCSSRuleTest, BuildsDeclarationsAndPrintsCompactly) {
  // An empty entry adds no declaration, so three strings give two children, and the print joins
  // them with no blanks between.
  KXCSSRule rule("p.note", {"color:red", "", " width : 10px;"});
  EXPECT_EQ(2u, rule.childCount());
  EXPECT_EQ("p.note{color: red;width: 10px;}", printed(rule));
  // "b:" has a name and no value, and such a declaration prints nothing, so the braces stay empty.
  KXCSSRule withEmpty("a", {"b:"});
  EXPECT_EQ("a{}", printed(withEmpty));
  EXPECT_EQ("CSS property not well formed (missing ':').", messageOf([] {
              KXCSSRule("a", {"b:c", "broken"});
            }));

  // These calls depend on their order. The rule starts with nothing remembered and answers "",
  // then takes "css" as the surrounding type and answers "cssRule" for its own content, and the
  // next empty argument gives "css" back.
  EXPECT_EQ("", rule.childDTD(""));
  EXPECT_EQ("cssRule", rule.childDTD("css"));
  EXPECT_EQ("css", rule.childDTD(""));
}

TEST(KXCSSMediaQueryTest, HoldsRulesWithoutSeparators) {
  KXCSSMediaQuery media("@media screen and (max-width: 600px)");
  media.appendChild(new KXCSSRule("a", {"b:c"}));
  media.appendChild(new KXCSSRule("d", {"e:f"}));
  EXPECT_EQ("@media screen and (max-width: 600px){a{b: c;}d{e: f;}}", printed(media));
}

TEST(KXCSSElementsTest, AcceptedAndRefusedChildren) {
  using Factory = std::function<KXXMLComplexElement *()>;
  // Containers delete their children, so the table holds factories rather than nodes and makes a
  // new object for each use.
  const Factory text = [] { return new KXXMLGenericText("/* c */"); };
  const Factory whitespace = [] { return new KXXMLGenericWhitespace("\n  "); };
  const Factory comment = [] { return new KXCSSHTMLComment(); };
  const Factory media = [] { return new KXCSSMediaQuery("@media print"); };
  const Factory rule = [] { return new KXCSSRule("a"); };
  const Factory property = [] { return new KXCSSProperty("b:c", false); };
  const Factory generic = [] { return new KXXMLGenericElement("b", true); };
  const Factory complex = [] { return new KXXMLComplexElement("x", false, true); };
  struct Case {
    const char *name;
    Factory container;
    std::vector<Factory> accepted;
    std::vector<Factory> refused;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"comment marker",
       comment,
       {text, whitespace, comment, media, rule},
       {property, generic},
       "child must be text"},
      {"media query",
       media,
       {text, whitespace, comment, rule},
       {media, property, generic},
       "must be an CSS element"},
      {"rule",
       rule,
       {text, whitespace, comment, property},
       {rule, media, generic, complex},
       "must be an CSS element"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::unique_ptr<KXXMLComplexElement> container(testCase.container());
    for (const Factory &make : testCase.accepted)
      EXPECT_NO_THROW(container->appendChild(make()));
    for (const Factory &make : testCase.refused) {
      KXXMLComplexElement *child = make();
      EXPECT_EQ(testCase.message, messageOf([&] { container->appendChild(child); }));
      EXPECT_EQ(container.get(), child->parent()); // kept, deleted with the container
    }
    EXPECT_EQ(testCase.message, messageOf([&] { container->childAdded(nullptr); }));
  }
}

TEST(KXCSSElementsTest, CommentMarkerHoldsAWholeStyleSheet) {
  KXCSSHTMLComment marker;
  marker.appendChild(new KXXMLGenericWhitespace("\n"));
  KXCSSMediaQuery *media =
      static_cast<KXCSSMediaQuery *>(marker.appendChild(new KXCSSMediaQuery("@media print")));
  media->appendChild(new KXXMLGenericWhitespace(" "));
  media->appendChild(new KXCSSRule("p", {"color: black"}));
  marker.appendChild(new KXXMLGenericWhitespace("\n"));
  // The marker writes just "<!--" and "-->"; both line feeds and the blank after the brace come
  // from the whitespace nodes.
  EXPECT_EQ("<!--\n@media print{ p{color: black;}}\n-->", printed(marker));
}

TEST(KXCSSElementsTest, StyleSheetTextReadsAndPrintsBackAsRead) {
  // These sheets are already in the printed form, with a blank after the colon and a semicolon
  // after each declaration. Another spelling would not come back as read: "a{b:c}" prints as "a{b:
  // c;}".
  const std::vector<std::string> sheets = {
      "p{color: red;}",
      "p {\n  color: red;\n  margin: 0 auto;\n}\n\na, b{width: 10px;}",
      "<!--\np{color: red;}\n-->",
      "@media print {\n  p{color: black;}\n}",
      "<!--\n@media screen{\n a{b: c;}\n}\n-->",
  };
  for (const std::string &sheet : sheets) {
    SCOPED_TRACE(sheet);
    KXDTDElementReaderString reader(&sheet, 0);
    std::string result;
    try {
      KXXMLGenericElement *top = reader.parse("css");
      std::ostringstream out;
      // Printing the children leaves out the top, which is the parser's own container and not part
      // of the sheet. The test does not delete it, and it prints while the reader is still alive.
      for (const auto &child : top->childNodes())
        child->print(out);
      result = out.str();
    } catch (const KXException &error) {
      result = std::string("error: ") + error.what();
    }
    EXPECT_EQ(sheet, result);
  }
}
