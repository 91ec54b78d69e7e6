// Tests of the HTML base element, its families, its HTML text and its creation script.
#include "html/kxhtml_baseelement.h"

#include "core/kxexception.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_script.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <memory>
#include <sstream>
#include <string>

namespace {

using kxtest::printed;

// The statements of a creation script around its attribute and innerHTML lines.
std::string script(const std::string &tag, const std::string &attributeLines,
                   const std::string &innerHTML) {
  // Frame shared by the expected scripts. Both inserted parts must already be escaped, and each
  // attribute line must bring its own line feed.
  return "{\nvar newelem = document.createElement('" + tag + "');\n" + attributeLines +
         "newelem.innerHTML=\"" + innerHTML + "\";\ndocument.body.appendChild(newelem);\n }";
}

} // namespace

TEST(KXHTML_BaseElement2Test, PrintsWithAnEndTagUnlessTheFlagsSayOtherwise) {
  EXPECT_EQ(printed(KXHTML_BaseElement2("x")), "<x></x>");
  // Either flag alone is enough for the short form of a childless element; the getters below show
  // that the two remain separate properties.
  EXPECT_EQ(printed(KXHTML_BaseElement2("x", true, false)), "<x />");
  EXPECT_EQ(printed(KXHTML_BaseElement2("x", false, true)), "<x />");
  KXHTML_BaseElement2 element("x", false, true);
  EXPECT_FALSE(element.isEmptyElement());
  EXPECT_TRUE(element.closesWhenEmpty());
  EXPECT_TRUE(element.newlineBefore());
}

TEST(KXHTML_BaseElement2Test, WritesClassIdAndStyleInNameOrderOnlyWhileSet) {
  KXHTML_BaseElement2 element("x");
  // The three attributes are known from construction on but have no value yet, and in that state
  // they are not printed.
  EXPECT_TRUE(element.hasAttribute("id"));
  EXPECT_TRUE(element.hasAttribute("class"));
  EXPECT_TRUE(element.hasAttribute("style"));
  // Set in the order style, id, class, yet printed by name as class, id, style. The style text
  // also gains its closing semicolon.
  element.setStyle("color: red");
  element.setId("a");
  element.setAttribute("class", "b");
  EXPECT_EQ(printed(element), "<x class=\"b\" id=\"a\" style=\"color: red;\"></x>");
  EXPECT_EQ(element.htmlClass().value(), "b");

  KXHTML_BaseElement2 emptyId("x");
  // An empty value is still a set value and is printed, unlike an attribute that was never set.
  emptyId.setId("");
  EXPECT_EQ(printed(emptyId), "<x id=\"\"></x>");
  // The default is for unknown attributes only: style exists without a value, so the answer is
  // empty.
  EXPECT_EQ(emptyId.getAttribute("style", "default"), "");
}

TEST(KXHTML_BaseElement2Test, SetStyleErrorPassesAndEarlierPiecesStay) {
  KXHTML_BaseElement2 element("x");
  // The second piece "c" has no colon and makes the call throw, but "a: b" was stored before that
  // and is not rolled back.
  EXPECT_THROW(element.setStyle("a: b; c"), KXException);
  EXPECT_EQ(element.getAttribute("style", ""), "a: b;");
}

TEST(KXHTML_BaseElement2Test, FamiliesSetTheTagAndTheirFlags) {
  KXHTML_ElementType0 endTag("e0");
  KXHTML_ElementType1 optionalEnd("e1");
  KXHTML_ElementType2 voidElement("e2");
  KXHTML_ElementType0A text("e0a");
  KXHTML_ElementType0B container("e0b");
  KXHTML_ElementType0C marker("e0c");
  EXPECT_EQ(printed(endTag), "<e0></e0>");
  EXPECT_EQ(printed(optionalEnd), "<e1></e1>");
  EXPECT_EQ(printed(voidElement), "<e2 />");
  EXPECT_EQ(printed(text), "<e0a></e0a>");
  EXPECT_EQ(printed(container), "<e0b></e0b>");
  EXPECT_EQ(printed(marker), "<e0c></e0c>");
  // The void family reports itself as an empty element, not as one that merely closes when it has
  // no children, though both print alike.
  EXPECT_TRUE(voidElement.isEmptyElement());
  EXPECT_FALSE(voidElement.closesWhenEmpty());
  EXPECT_FALSE(endTag.isEmptyElement());
  EXPECT_TRUE(marker.newlineBefore());
}

TEST(KXHTML_BaseElement2Test, VoidFamilyRefusesChildrenAndFreesWhatItRefuses) {
  KXHTML_ElementType2 voidElement("e2");
  auto child = std::make_unique<KXHTML_text2>("t");
  try {
    // Only the raw pointer is passed, so the test keeps ownership. That is right because the
    // refusal comes before the element takes the child; had it been taken, both sides would delete
    // it.
    voidElement.appendChild(child.get());
    FAIL() << "nothing thrown";
  } catch (const KXException &caught) {
    EXPECT_STREQ(caught.what(), "child elements not allowed for e2");
  }
  EXPECT_EQ(voidElement.childCount(), 0u);

  // The owning form frees the refused child itself (the sanitizer build sees a leak otherwise).
  EXPECT_THROW(KXHTML_AppendOwned(voidElement, std::make_unique<KXHTML_text2>("t")), KXException);
  EXPECT_EQ(voidElement.childCount(), 0u);
}

TEST(KXHTML_BaseElement2Test, AppendOwnedLeavesAChildRefusedByAHookWithTheParent) {
  // Here the text is refused after it has joined the children. The parent owns it by then, so the
  // helper must not free it as it does for a void element.
  KXHTML_style2 style;
  EXPECT_THROW(KXHTML_AppendOwned(style, std::make_unique<KXHTML_text2>("t")), KXException);
  ASSERT_EQ(style.childCount(), 1u);
  EXPECT_EQ(style.childNodes().front()->parent(), &style);
}

TEST(KXHTML_BaseElement2Test, AppendTextAddsOneTextNodePerCall) {
  KXHTML_ElementType0A element("t");
  // The returned pointer refers to a node the element owns. An empty text also gets a node, so the
  // count is 2 although nothing is added to the output.
  KXHTML_text2 *first = element.appendText("ab");
  KXHTML_text2 *second = element.appendText("");
  ASSERT_EQ(element.childCount(), 2u);
  EXPECT_EQ(element.childNodes()[0].get(), first);
  EXPECT_EQ(element.childNodes()[1].get(), second);
  EXPECT_EQ(first->text(), "ab");
  EXPECT_EQ(second->text(), "");
  element.appendText("cd");
  // Neighbouring text nodes are printed without a separator, so "ab", "" and "cd" come out as one
  // run.
  EXPECT_EQ(printed(element), "<t>abcd</t>");
}

TEST(KXHTML_BaseElement2Test, DeletingThroughAnyBaseReleasesTheWholeElement) {
  // Each element is deleted through a different base class, which needs a virtual destructor in
  // every one of them; the body also has to release the two children handed to it.
  std::unique_ptr<KXHTML_ElementType0B> body = std::make_unique<KXHTML_body2>();
  body->appendChild(new KXHTML_p2);
  body->appendChild(new KXHTML_text2("x"));
  body.reset();
  std::unique_ptr<KXXMLComplexElement> span = std::make_unique<KXHTML_span2>();
  span.reset();
  std::unique_ptr<KXHTML_ElementType0A> div = std::make_unique<KXHTML_div2>("d", true);
  div.reset();
}

TEST(KXHTML_BaseElement2Test, ToHTMLIsThePrintWithNothingAdded) {
  KXHTML_BaseElement2 element("x");
  EXPECT_EQ(element.toHTML(), "<x></x>");
  KXHTML_div2 div("d");
  div.appendChild(new KXHTML_p2);
  EXPECT_EQ(div.toHTML(), printed(div));
  // A paragraph brings line feeds around itself inside the div, and toHTML passes them on exactly
  // as printing does.
  EXPECT_EQ(div.toHTML(), "<div id=\"d\">\n<p></p>\n</div>");
}

TEST(KXHTML_BaseElement2Test, ToJavaScriptOfAFreshElementHasThreeStatements) {
  KXHTML_BaseElement2 element("x");
  // Even without children the innerHTML statement is written, with an empty string.
  EXPECT_EQ(element.toJavaScript(), script("x", "", ""));
}

TEST(KXHTML_BaseElement2Test, ToJavaScriptSetsTheSetAttributesInNameOrder) {
  KXHTML_div2 div;
  div.setAttribute("title", "t");
  // The declarations are rejoined without the space after the semicolon, which is why the script
  // shows 'color: red;display: none;'.
  div.setStyle("color: red; display: none");
  div.setId("a");
  div.setAttribute("class", "c");
  div.appendText("x");
  EXPECT_EQ(div.toJavaScript(),
            script("div",
                   "newelem.setAttribute('class','c');\n"
                   "newelem.setAttribute('id','a');\n"
                   "newelem.setAttribute('style','color: red;display: none;');\n"
                   "newelem.setAttribute('title','t');\n",
                   "x"));
}

TEST(KXHTML_BaseElement2Test, ToJavaScriptWritesChildrenWithoutLineBreaksBetweenThem) {
  KXHTML_div2 div("d");
  auto *paragraph = new KXHTML_p2;
  // The div owns the paragraph from here on, but the pointer stays valid, so the text can still be
  // added afterwards.
  div.appendChild(paragraph);
  paragraph->appendText("y");
  div.appendChild(new KXHTML_span2);
  // "</" is written "<\/": the same string to the script, and safe inside a script element.
  EXPECT_EQ(div.toJavaScript(),
            script("div", "newelem.setAttribute('id','d');\n", "<p>y<\\/p><span><\\/span>"));
}

TEST(KXHTML_BaseElement2Test, ToJavaScriptEscapesQuotesLineFeedsAndBackslashes) {
  KXHTML_BaseElement2 element("x");
  // The values stand between single quotes in the script, so an unescaped apostrophe would end the
  // string early; double quotes and backslashes are escaped there too.
  element.setId("O'Neil");
  element.setAttribute("data-x", "a\\b\"c");
  auto *text = new KXHTML_text2("line1\nsay \"hi\" \\ 'q'\t</script>");
  element.appendChild(text);
  // One backslash becomes two, while a real line feed and a real tab become the two-character
  // forms \n and \t, because a raw line feed may not stand inside a quoted script string.
  EXPECT_EQ(element.toJavaScript(), script("x",
                                           "newelem.setAttribute('data-x','a\\\\b\\\"c');\n"
                                           "newelem.setAttribute('id','O\\'Neil');\n",
                                           "line1\\nsay \\\"hi\\\" \\\\ \\'q\\'\\t<\\/script>"));
  EXPECT_EQ(element.toJavaScript().find("</"), std::string::npos);
}

TEST(KXHTML_BaseElement2Test, ToJavaScriptEscapesTagAndAttributeNames) {
  // Tag and attribute names also land between single quotes, so they need the same escaping as
  // values.
  KXHTML_BaseElement2 element("a'b");
  element.setAttribute("n'm", "v");
  EXPECT_EQ(element.toJavaScript(), script("a\\'b", "newelem.setAttribute('n\\'m','v');\n", ""));
}

TEST(KXHTML_BaseElement2Test, ToJavaScriptSkipsUnsetAndBareAttributes) {
  KXHTML_a2 link;
  // A null value marks an attribute that is printed as a bare name. With no value to pass on, the
  // script writes no setAttribute line for it.
  link.adoptAttribute("bare", nullptr);
  EXPECT_EQ(printed(link), "<a bare></a>");
  EXPECT_EQ(link.toJavaScript(), script("a", "", ""));
}
