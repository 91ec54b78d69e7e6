// Tests of meta declarations, style-sheet links, images and inline frames.
#include "html/kxhtml_head.h"

#include "core/kxexception.h"
#include "html/kxhtml_text.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kxtest::printed;

} // namespace

// The expected texts list attributes by name, not in constructor order: the inline frame gets
// source, width and height but prints height, src, width.
TEST(KXHTMLHeadElementsTest, PrintTheirAttributesInNameOrder) {
  // The unique_ptr makes a case movable but not copyable, so the cases are pushed one at a time
  // instead of being listed in braces.
  struct Case {
    std::string expected;
    std::unique_ptr<KXHTML_BaseElement2> element;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"<meta charset=\"utf-8\" />", std::make_unique<KXHTML_meta2>("charset=\"utf-8\"")});
  // A declaration without an equals sign yields no attribute and no error, the same result as the
  // default constructor.
  cases.push_back({"<meta />", std::make_unique<KXHTML_meta2>("no equals sign")});
  cases.push_back({"<meta />", std::make_unique<KXHTML_meta2>()});
  cases.push_back({"<link href=\"H\" rel=\"stylesheet\" type=\"text/css\" />",
                   std::make_unique<KXHTML_link2>("H")});
  // The relation and type are presets of the class and appear even when no target is given.
  cases.push_back(
      {"<link rel=\"stylesheet\" type=\"text/css\" />", std::make_unique<KXHTML_link2>()});
  cases.push_back({"<img alt=\"A\" src=\"S\" />", std::make_unique<KXHTML_img2>("S", "A")});
  cases.push_back({"<img />", std::make_unique<KXHTML_img2>()});
  cases.push_back(
      {"<img alt=\"A\" src=\"S\" title=\"T\" />", std::make_unique<KXHTML_img2>("S", "A", "T")});
  cases.push_back({"<iframe height=\"H\" src=\"S\" width=\"W\">T</iframe>",
                   std::make_unique<KXHTML_iframe2>("S", "W", "H", "T")});
  cases.push_back({"<iframe></iframe>", std::make_unique<KXHTML_iframe2>()});
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.expected);
    EXPECT_EQ(printed(*testCase.element), testCase.expected);
  }
}

TEST(KXHTMLHeadElementsTest, LinkPresetsGiveWayToAttributesSetByName) {
  KXHTML_link2 link;
  link.setAttribute("rel", "icon");
  link.setAttribute("href", "x.ico");
  // Setting "rel" by name replaces the preset instead of adding a second one; the type, which
  // nobody touched, keeps its preset.
  EXPECT_EQ(printed(link), "<link href=\"x.ico\" rel=\"icon\" type=\"text/css\" />");
}

TEST(KXHTMLHeadElementsTest, InlineFrameKeepsItsEmptyTextChildFirst) {
  KXHTML_iframe2 frame;
  // The constructor puts in a text child even when the text is empty, so later content comes
  // second. The empty text prints nothing and leaves no trace in the output.
  ASSERT_EQ(frame.childCount(), 1u);
  EXPECT_TRUE(frame.childNodes().front()->isText());
  frame.appendChild(new KXHTML_text2("fallback"));
  EXPECT_EQ(printed(frame), "<iframe>fallback</iframe>");
}

TEST(KXHTMLHeadElementsTest, VoidElementsRefuseChildren) {
  std::vector<std::unique_ptr<KXHTML_BaseElement2>> elements;
  elements.push_back(std::make_unique<KXHTML_meta2>());
  elements.push_back(std::make_unique<KXHTML_link2>());
  elements.push_back(std::make_unique<KXHTML_img2>());
  for (const auto &element : elements) {
    SCOPED_TRACE(element->tagName());
    EXPECT_NE(dynamic_cast<KXHTML_ElementType2 *>(element.get()), nullptr);
    // Stays owned here, because the refused call doesn't take the child over.
    auto child = std::make_unique<KXHTML_text2>("c");
    try {
      element->appendChild(child.get());
      FAIL() << "nothing thrown";
    } catch (const KXException &caught) {
      // The message is built from the element's own tag name, so one check serves the three
      // classes.
      EXPECT_EQ(std::string(caught.what()), "child elements not allowed for " + element->tagName());
    }
    EXPECT_EQ(element->childCount(), 0u);
  }
}
