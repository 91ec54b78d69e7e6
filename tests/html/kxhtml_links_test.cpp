// Tests of links, divisions, labels and buttons.
#include "html/kxhtml_links.h"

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

TEST(KXHTMLLinksTest, PrintTheirAttributesAndText) {
  struct Case {
    std::string expected;
    std::unique_ptr<KXHTML_BaseElement2> element;
  };
  std::vector<Case> cases;
  cases.push_back({"<a href=\"H\">T</a>", std::make_unique<KXHTML_a2>("H", "T")});
  // An empty target given to the constructor is still written, while the default link below has no
  // href at all. An empty id or label target is left out instead.
  cases.push_back({"<a href=\"\"></a>", std::make_unique<KXHTML_a2>("", "")});
  cases.push_back({"<a></a>", std::make_unique<KXHTML_a2>()});
  cases.push_back({"<div id=\"D\" onmousedown=\"vorka_start_drag(this);\"></div>",
                   std::make_unique<KXHTML_div2>("D", true)});
  cases.push_back({"<div></div>", std::make_unique<KXHTML_div2>("", false)});
  // The drag handler doesn't depend on the id: it is written even for a division without one.
  cases.push_back({"<div onmousedown=\"vorka_start_drag(this);\"></div>",
                   std::make_unique<KXHTML_div2>("", true)});
  cases.push_back({"<div></div>", std::make_unique<KXHTML_div2>()});
  cases.push_back({"<label for=\"F\">T</label>", std::make_unique<KXHTML_label2>("F", "T")});
  cases.push_back({"<label>x</label>", std::make_unique<KXHTML_label2>("", "x")});
  cases.push_back({"<label></label>", std::make_unique<KXHTML_label2>()});
  cases.push_back({"<button></button>", std::make_unique<KXHTML_button2>()});
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.expected);
    EXPECT_EQ(printed(*testCase.element), testCase.expected);
  }
}

TEST(KXHTMLLinksTest, LinkAlwaysHasOneTextChildAndNameIsReachableByName) {
  // The two-argument constructor makes a text child even from an empty text; the default
  // constructor makes none.
  KXHTML_a2 empty("", "");
  ASSERT_EQ(empty.childCount(), 1u);
  EXPECT_TRUE(empty.childNodes().front()->isText());

  KXHTML_a2 link;
  EXPECT_EQ(link.childCount(), 0u);
  // The name isn't a constructor argument. Setting it by name fills the attribute that name()
  // returns, so both ways reach the same value.
  link.setAttribute("name", "N");
  EXPECT_TRUE(link.name().isSet());
  EXPECT_EQ(printed(link), "<a name=\"N\"></a>");
}

TEST(KXHTMLLinksTest, LabelWithoutTextHasNoChild) {
  KXHTML_label2 label("", "");
  // Unlike the link, a label makes no child from an empty text, so its first child can't be taken
  // for granted.
  EXPECT_EQ(label.childCount(), 0u);
  EXPECT_FALSE(label.forAttribute().isSet());
}

TEST(KXHTMLLinksTest, DivisionTakesMouseDownByNameAndChildElementsOnLinesOfTheirOwn) {
  KXHTML_div2 division("d", false);
  // The handler is the same attribute that the drag flag fills, reached here by name.
  division.setAttribute("onmousedown", "f();");
  EXPECT_EQ(division.onmousedown().value(), "f();");
  // Removal by name takes the handler out of the printed tag but leaves the id alone.
  division.removeAttribute("onmousedown");
  division.appendChild(new KXHTML_button2);
  EXPECT_EQ(printed(division), "<div id=\"d\">\n<button></button>\n</div>");
}
