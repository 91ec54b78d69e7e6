// Tests of the style attribute: parsing, merging, printing and access by name.
#include "html/kxhtml_styleattribute.h"

#include "core/kxexception.h"
#include "html/kxhtml_baseelement.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

std::string printed(const KXXMLComplexAttribute2 &attribute) {
  std::ostringstream out;
  attribute.print(out);
  return out.str();
}

using kxtest::printed;

std::string thrownMessage(KXStyleAttribute &style, const std::string &text) {
  try {
    style.set(text);
  } catch (const KXException &caught) {
    return caught.what();
  }
  return "(nothing thrown)";
}

} // namespace

TEST(KXStyleAttributeTest, FreshAttributeIsUnsetAndPrintsNothing) {
  KXStyleAttribute style;
  EXPECT_FALSE(style.isSet());
  EXPECT_EQ(printed(style), "");
  KXHTML_BaseElement2 element("x");
  EXPECT_EQ(printed(element), "<x></x>");
}

TEST(KXStyleAttributeTest, SetMergesDeclarationsAndPrintsThemInNameOrder) {
  struct Case {
    std::vector<std::string> texts;
    std::string expected;
  };
  // The texts of a case go into the same attribute one after the other. A later value replaces an
  // earlier one of the same name, surrounding blanks and empty pieces drop out, and names keep
  // their case: Color and color are two declarations, the capital sorting first.
  const std::vector<Case> cases = {
      {{"color: red", "width: 10px"}, "color: red;width: 10px;"},
      {{" width : 10px ; color:red;;"}, "color: red;width: 10px;"},
      {{"color: red; color: blue"}, "color: blue;"},
      {{"color: red", "color: blue"}, "color: blue;"},
      {{"Color: red; color: blue"}, "Color: red;color: blue;"},
      {{"a: b\t"}, "a: b;"},
      {{"color: red", "", ";", "   "}, "color: red;"},
      {{"display: none;color: red"}, "color: red;display: none;"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.expected);
    KXStyleAttribute style;
    for (const std::string &text : testCase.texts)
      style.set(text);
    EXPECT_TRUE(style.isSet());
    EXPECT_EQ(printed(style), testCase.expected);
  }
}

TEST(KXStyleAttributeTest, EmptyPiecesChangeNothing) {
  for (const std::string text : {"", ";", "   ", " ; ;"}) {
    SCOPED_TRACE("[" + text + "]");
    KXStyleAttribute style;
    EXPECT_NO_THROW(style.set(text));
    EXPECT_FALSE(style.isSet());
  }
  KXStyleAttribute style;
  // The cast picks the overload for C strings; null sets nothing and gives null back.
  EXPECT_EQ(style.set(static_cast<const char *>(nullptr)), nullptr);
  style.set("");
  EXPECT_FALSE(style.isSet());
  style.set("margin: 0");
  EXPECT_EQ(printed(style), "margin: 0;");
}

TEST(KXStyleAttributeTest, MalformedPieceThrowsAndKeepsWhatCameBefore) {
  // Each text holds a piece that is not one name and one value around a single colon. The message
  // quotes the whole text and not just the faulty piece.
  for (const std::string text : {"color:", "a:b:c", "nocolon", "x: 1; :", "a:b; c"}) {
    SCOPED_TRACE(text);
    KXStyleAttribute style;
    EXPECT_EQ(thrownMessage(style, text), "style syntax wrong at: >" + text + "< ");
  }
  KXStyleAttribute style;
  EXPECT_EQ(thrownMessage(style, "a: b; c; d: e"), "style syntax wrong at: >a: b; c; d: e< ");
  // Pieces are taken over as they are read: a is stored before c fails, and d is not reached. A
  // failed set() can thus leave a changed style behind.
  EXPECT_EQ(printed(style), "a: b;");
}

TEST(KXStyleAttributeTest, PropertyMakesAnEmptyDeclarationThatCountsAsSet) {
  KXHTML_BaseElement2 element("x");
  // Asking for a property creates it if it is missing, so the mere lookup makes the style count as
  // set and print an empty attribute. The pointer stays tied to the declaration: a value set
  // through it shows in the next print.
  KXCSSProperty *color = element.style().property("color");
  ASSERT_NE(color, nullptr);
  EXPECT_TRUE(element.style().isSet());
  EXPECT_EQ(printed(element), "<x style=\"\"></x>");
  color->setValue("red");
  EXPECT_EQ(printed(element), "<x style=\"color: red;\"></x>");
  EXPECT_EQ(element.style().property("color"), color);
}

TEST(KXStyleAttributeTest, PropertyIsKeyedByTheTrimmedName) {
  KXStyleAttribute style;
  style.set("color: red");
  // Blanks, line break and semicolon are trimmed before the lookup, so this finds the existing
  // declaration instead of adding a second one.
  KXCSSProperty *color = style.property(" color;\n");
  EXPECT_EQ(color->propertyName(), "color");
  EXPECT_EQ(color->value(), "red");
  EXPECT_EQ(style.declarationCount(), 1u);
}

TEST(KXStyleAttributeTest, RefusedPropertyNameLeavesNoEntry) {
  KXStyleAttribute style;
  try {
    style.property("");
    FAIL() << "nothing thrown";
  } catch (const KXException &caught) {
    EXPECT_STREQ(caught.what(), "CSS property must have a name");
  }
  // An entry left behind by the refused name would make the style count as set and print an empty
  // attribute.
  EXPECT_FALSE(style.isSet());
  EXPECT_EQ(style.declarationCount(), 0u);
}

TEST(KXStyleAttributeTest, ElementReachesTheStyleByName) {
  KXHTML_BaseElement2 element("x");
  // The style is part of the element from the start, so the default is not used even while nothing
  // is set.
  EXPECT_EQ(element.getAttribute("style", "default"), "");
  element.setAttribute("style", "color: red");
  element.assignAttribute("style='position: fixed; top: 0px;'");
  EXPECT_EQ(element.getAttribute("style", "default"), "color: red;position: fixed;top: 0px;");
  EXPECT_FALSE(element.hasError());
  // setFromText() merges like the calls before it: top is replaced, color and position stay.
  element.style().setFromText("top: 5px");
  EXPECT_EQ(printed(element), "<x style=\"color: red;position: fixed;top: 5px;\"></x>");
}
