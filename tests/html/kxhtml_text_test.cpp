// Tests of the HTML text node and the doctype node.
#include "html/kxhtml_text.h"

#include "core/kxexception.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_tags.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <memory>
#include <sstream>
#include <string>

namespace {

using kxtest::printed;

} // namespace

TEST(KXHTML_text2Test, PrintsItsTextUnchanged) {
  // Neither way out escapes or decodes: "&lt;b&gt;" and "<b>x</b>" both come back character for
  // character, so text that must not act as markup has to be escaped before it reaches the node.
  for (const std::string text : {"hello", "&lt;b&gt;", "<b>x</b>", "", "a\nb"}) {
    SCOPED_TRACE(text);
    KXHTML_text2 node(text);
    EXPECT_EQ(printed(node), text);
    EXPECT_EQ(node.toHTML(), text);
  }
  KXHTML_text2 node;
  EXPECT_EQ(node.tagName(), "xmltext");
  EXPECT_TRUE(node.isText());
  EXPECT_FALSE(node.newlineBefore());
  EXPECT_TRUE(node.isEmptyElement());
  // The node writes no tag of its own, so an id has nowhere to go and the print stays empty.
  node.setId("never");
  EXPECT_EQ(printed(node), "");
}

TEST(KXHTML_text2Test, StandsInlineWithItsNeighbours) {
  KXHTML_p2 paragraph;
  paragraph.appendChild(new KXHTML_text2("hello"));
  EXPECT_EQ(printed(paragraph), "<p>hello</p>");

  KXHTML_body2 body;
  body.appendChild(new KXHTML_text2("t"));
  body.appendChild(new KXHTML_br2);
  body.appendChild(new KXHTML_a2("/", "L"));
  // The text asks for no line feed, so br follows t directly; the line feeds stand after br and
  // after the link.
  EXPECT_EQ(printed(body), "<body>t<br />\n<a href=\"/\">L</a>\n</body>");
}

TEST(KXHTML_text2Test, AppendTextExtendsTheOneNode) {
  KXHTML_p2 paragraph;
  // The paragraph keeps the node, so the returned pointer is good for as long as the paragraph
  // lives.
  auto *node = static_cast<KXHTML_text2 *>(paragraph.appendChild(new KXHTML_text2));
  node->appendText("ab");
  node->appendText("cd");
  EXPECT_EQ(node->text(), "abcd");
  EXPECT_EQ(paragraph.childCount(), 1u);
  std::ostringstream inner;
  paragraph.writeText(inner);
  EXPECT_EQ(inner.str(), "abcd");
}

TEST(KXHTML_text2Test, RefusesChildren) {
  KXHTML_text2 node("t");
  // The refusal comes before the node takes the child over, so the unique_ptr stays the owner; the
  // childCount of 0 below confirms it.
  auto child = std::make_unique<KXHTML_text2>("c");
  try {
    node.appendChild(child.get());
    FAIL() << "nothing thrown";
  } catch (const KXException &caught) {
    EXPECT_STREQ(caught.what(), "child elements not allowed for xmltext");
  }
  EXPECT_EQ(node.childCount(), 0u);
  EXPECT_EQ(printed(node), "t");
}

TEST(KXHTML_Doctype2Test, PrintsTheDeclarationAndALineFeed) {
  EXPECT_EQ(printed(KXHTML_Doctype2("html")), "<!DOCTYPE html>\n");
  EXPECT_EQ(printed(KXHTML_Doctype2("")), "<!DOCTYPE >\n");
  KXHTML_Doctype2 doctype("html");
  EXPECT_EQ(doctype.tagName(), "HTMLDoctype");
  EXPECT_TRUE(doctype.newlineBefore());
}
