// Tests of the HTML document: its constructors, its lazy skeleton, its add operations and its text.
#include "html/kxhtml_document.h"

#include "core/kxexception.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <memory>
#include <sstream>
#include <string>

namespace {

using kxtest::printed;

// An element of the element model only: an element of the same name but of another class.
KXXMLGenericElement *foreign(const std::string &tag) { return new KXXMLGenericElement(tag, true); }

// Counts how often a search looks at it.
class CountingElement : public KXXMLGenericElement {
public:
  // The counter is borrowed by reference, so elements built on the same variable add up in one
  // sum, and that variable has to be alive whenever tagName() runs.
  explicit CountingElement(int &looks) : KXXMLGenericElement("counted", true), looks_(looks) {}
  // A search that compares names has to come through this virtual call, which makes it the place
  // to count. The count can't tell who asked, so a test sets it to 0 right before the stretch it
  // measures.
  const std::string &tagName() const override {
    ++looks_;
    return KXXMLGenericElement::tagName();
  }

private:
  int &looks_;
};

} // namespace

// The default constructor builds doctype, html, head and charset meta at once, but leaves the body
// to the first call that needs one.
TEST(KXHTML_Document2Test, DefaultPageHoldsTheCharsetMetaAndNoBody) {
  KXHTML_Document2 document;
  EXPECT_EQ(printed(document), "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
                               "</head>\n</html>");
  EXPECT_EQ(document.toHTML(), printed(document));
  EXPECT_EQ(document.tagName(), "HTMLDocument");
  // The two children are the doctype and html. The head hangs below html and doesn't count here.
  ASSERT_EQ(document.childCount(), 2u);
  EXPECT_NE(dynamic_cast<KXHTML_Doctype2 *>(document.childNodes()[0].get()), nullptr);
  KXHTML_html2 *html = document.html();
  ASSERT_EQ(html->childCount(), 1u);

  // Called for its side effect: the getter makes the missing body. With nothing in it the body
  // prints on one line, while head and html, which hold elements, break theirs.
  html->body();
  EXPECT_EQ(printed(document), "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
                               "</head>\n<body></body>\n</html>");
}

TEST(KXHTML_Document2Test, TitlePageHoldsMetaThenTitle) {
  KXHTML_Document2 document(std::string("T"));
  EXPECT_EQ(printed(document), "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
                               "<title>T</title>\n</head>\n</html>");
  // A quoted title is a title, not the flag of the bare form.
  KXHTML_Document2 quoted("Q");
  // A string literal converts to bool more readily than to std::string, so between those two
  // overloads alone "Q" would pick the flag and print an empty page. Finding the title proves that
  // the literal reaches the title form.
  EXPECT_NE(printed(quoted).find("<title>Q</title>"), std::string::npos);
}

TEST(KXHTML_Document2Test, BarePageIsEmptyAndGetsOnlyWhatIsAskedFor) {
  // With true no child is made, not even the doctype, which is why the untouched page prints as an
  // empty text.
  KXHTML_Document2 document(true);
  EXPECT_EQ(printed(document), "");
  EXPECT_EQ(document.childCount(), 0u);
  // One add operation has to make doctype, html and body on its way. The head isn't needed for a
  // paragraph and stays out of the expected text.
  KXHTML_p2 *paragraph = document.addP();
  ASSERT_NE(paragraph, nullptr);
  EXPECT_EQ(printed(document), "<!DOCTYPE html>\n<html>\n<body>\n<p></p>\n</body>\n</html>");
}

// The getters make an element on the first call and give back the same pointer afterwards, so a
// caller may ask repeatedly without doubling the skeleton.
TEST(KXHTML_Document2Test, SkeletonIsMadeOnceAndHeadComesBeforeBody) {
  KXHTML_Document2 document(true);
  KXHTML_html2 *html = document.html();
  EXPECT_EQ(document.html(), html);
  // The body is asked for before the head on purpose: a head simply appended would land behind it,
  // at index 1 instead of 0.
  KXHTML_body2 *body = html->body();
  KXHTML_head2 *head = html->head();
  EXPECT_EQ(html->body(), body);
  EXPECT_EQ(html->head(), head);
  EXPECT_EQ(document.childCount(), 2u);
  ASSERT_EQ(html->childCount(), 2u);
  // Pointers to different classes are compared through a common base; the cast names the step on
  // the way there.
  EXPECT_EQ(html->childNodes()[0].get(), static_cast<KXXMLComplexElement *>(head));
  EXPECT_EQ(html->childNodes()[1].get(), static_cast<KXXMLComplexElement *>(body));
}

// The getters look for an existing element before making one, and the search for the head goes
// deeper than the direct children of html: here it finds one inside the body.
TEST(KXHTML_Document2Test, KeepsTheSkeletonItAlreadyHas) {
  KXHTML_Document2 document(true);
  auto *html = new KXHTML_html2;
  document.appendChild(html);
  auto *body = new KXHTML_body2;
  html->appendChild(body);
  auto *nestedHead = new KXHTML_head2;
  body->appendChild(nestedHead);
  EXPECT_EQ(document.html(), html);
  EXPECT_EQ(html->head(), nestedHead);
  EXPECT_EQ(html->body(), body);
  // The doctype is put in front of what was there.
  EXPECT_NE(dynamic_cast<KXHTML_Doctype2 *>(document.childNodes()[0].get()), nullptr);
  // Still only the body: head() was content with the nested head and made no second one beside it.
  EXPECT_EQ(html->childCount(), 1u);

  KXHTML_Document2 withoutHead(true);
  auto *html2 = new KXHTML_html2;
  withoutHead.appendChild(html2);
  html2->appendChild(new KXHTML_body2);
  // No head exists anywhere here, so one is made, and it has to go in front of the body that is
  // already in place.
  KXHTML_head2 *head = html2->head();
  EXPECT_EQ(html2->childNodes()[0].get(), static_cast<KXXMLComplexElement *>(head));
}

// The add operations return a pointer of the new element's own class, so a caller can go on
// filling it without a cast. The printed body shows them in call order.
TEST(KXHTML_Document2Test, AddOperationsAppendToTheBodyAndAnswerTheirClass) {
  KXHTML_Document2 document;
  KXHTML_div2 *division = document.addDiv("main");
  ASSERT_NE(division, nullptr);
  ASSERT_NE(document.addH2(), nullptr);
  ASSERT_NE(document.addH3(), nullptr);
  ASSERT_NE(document.addHr(), nullptr);
  KXHTML_pre2 *pre = document.addPre();
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre->childCount(), 0u);
  KXHTML_script2 *script = document.addScript("s.js", "");
  ASSERT_NE(script, nullptr);
  // A script with a source and no code has no child, yet its printed form still carries the
  // comment lines that wrap code.
  EXPECT_EQ(script->childCount(), 0u);
  // An empty source leaves out the src attribute. The two scripts also differ in their line
  // breaks: with code there is an empty line after the closing comment mark, without code there is
  // none. The expected text pins both layouts.
  document.addScript("", "go();");
  EXPECT_EQ(printed(document),
            "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n</head>\n<body>\n"
            "<div id=\"main\"></div>\n<h2></h2>\n<h3></h3>\n<hr />\n<pre></pre>\n"
            "<script src=\"s.js\" type=\"text/javascript\">\n<!--\n\n//-->\n</script>\n"
            "<script type=\"text/javascript\">\n<!--\n\ngo();\n//-->\n\n</script>\n"
            "</body>\n</html>");
}

TEST(KXHTML_Document2Test, AddToHeadAndBodyAnswerTheElementAsGeneric) {
  KXHTML_Document2 document;
  auto *link = new KXHTML_link2("s.css");
  // The return value is the offered element itself, seen as its generic base, so the caller's own
  // pointer stays usable after the page has taken the element over.
  EXPECT_EQ(document.addToHead(link), static_cast<KXXMLGenericElement *>(link));
  auto *text = new KXHTML_text2("x");
  EXPECT_EQ(document.addToBody(text), static_cast<KXXMLGenericElement *>(text));
  // Null is answered with null and adds nothing: the body printed below holds only the text "x".
  EXPECT_EQ(document.addToBody(nullptr), nullptr);
  auto *handler = new KXJavaScriptHandler("f();", true);
  document.addToHead(handler);
  EXPECT_EQ(printed(document),
            "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
            "<link href=\"s.css\" rel=\"stylesheet\" type=\"text/css\" />\n"
            "<script>\n<!--\nf();\n//-->\n</script>\n</head>\n<body>x</body>\n</html>");
}

TEST(KXHTML_Document2Test, AddOperationsTakeTheElementAlsoWhenItCannotBePlaced) {
  // The page's first "html" is a plain element: nothing can be placed, and the offered elements
  // are freed (the sanitizer build reports a leak otherwise).
  KXHTML_Document2 document(true);
  document.appendChild(foreign("html"));
  // The search goes by name and finds the plain element, which isn't a KXHTML_html2. The getter
  // then answers null instead of making a second html beside it.
  EXPECT_EQ(document.html(), nullptr);
  // The test doesn't keep or delete the title: ownership passes with the call, whatever the
  // result. A caller that deleted it after a null answer would free it twice.
  EXPECT_EQ(document.addToHead(new KXHTML_title2), nullptr);
  EXPECT_EQ(document.addToBody(new KXHTML_p2), nullptr);
  // The operations that make their own element report the same failure as null, so their result
  // has to be checked before use.
  EXPECT_EQ(document.addDiv("d"), nullptr);
  EXPECT_EQ(document.addScript("", "f();"), nullptr);

  KXHTML_Document2 foreignHead(true);
  // Here html is of the right class and only the head is foreign, so the failure arises one level
  // deeper than in the first page.
  foreignHead.html()->appendChild(foreign("head"));
  EXPECT_EQ(foreignHead.html()->head(), nullptr);
  EXPECT_EQ(foreignHead.addToHead(new KXHTML_title2), nullptr);

  KXHTML_Document2 foreignBody(true);
  foreignBody.html()->appendChild(foreign("body"));
  EXPECT_EQ(foreignBody.addToBody(new KXHTML_p2), nullptr);
  EXPECT_EQ(foreignBody.addHr(), nullptr);

  // A body that refuses children: the offered element is freed and the error passes on.
  KXHTML_Document2 voidBody(true);
  // Marking the body as an empty element makes it refuse children. That is reported by an
  // exception, not by null, so an add operation can fail in two ways.
  voidBody.html()->body()->setEmptyElement(true);
  EXPECT_THROW(voidBody.addToBody(new KXHTML_p2), KXException);
  EXPECT_THROW(voidBody.addP(), KXException);
}

// The language goes to three places in three forms: lang on html, content on the meta with
// http-equiv "language", and lang on the meta named "description".
TEST(KXHTML_Document2Test, SetLanguageMarksHtmlAndTheMatchingMetas) {
  KXHTML_Document2 document;
  // The constructor takes one declaration in the form name="value" and turns it into an attribute.
  auto *languageMeta = new KXHTML_meta2("http-equiv=\"language\"");
  auto *descriptionMeta = new KXHTML_meta2("name=\"description\"");
  auto *capitalMeta = new KXHTML_meta2("http-equiv=\"Language\"");
  document.addToHead(languageMeta);
  document.addToHead(descriptionMeta);
  document.addToHead(capitalMeta);
  // The metas are in the head before this call, so that it has something to find.
  document.html()->setLanguage("de");
  EXPECT_EQ(document.html()->getAttribute("lang", ""), "de");
  EXPECT_EQ(printed(*languageMeta), "<meta content=\"de\" http-equiv=\"language\" />");
  EXPECT_EQ(printed(*descriptionMeta), "<meta lang=\"de\" name=\"description\" />");
  // The comparison respects case: "Language" isn't "language", so this meta stays as it was built.
  EXPECT_EQ(printed(*capitalMeta), "<meta http-equiv=\"Language\" />");
  // 32 characters cover the doctype line with its line break (16) and the opening html tag with
  // its language (16).
  EXPECT_EQ(printed(document).substr(0, 32), "<!DOCTYPE html>\n<html lang=\"de\">");
}

TEST(KXHTML_Document2Test, FindingHeadAndBodyDoesNotWalkTheBodysContent) {
  KXHTML_Document2 document;
  int looks = 0;
  for (int index = 0; index < 100; ++index)
    document.addToBody(new CountingElement(looks));
  // Filling the body may have looked at the elements; only the three calls that follow are
  // measured.
  looks = 0;
  document.addP();
  document.addToHead(new KXHTML_title2);
  // Setting lang on html is measured too, because that change also concerns metas and must find
  // them without going through the body.
  document.html()->setAttribute("lang", "en");
  EXPECT_EQ(looks, 0);
}

TEST(KXHTML_Document2Test, FindingTheBodyDoesNotWalkTheHeadsContent) {
  KXHTML_Document2 document;
  // The body exists before the head grows: only making a body has to look through the page.
  document.addP()->appendText("0");
  int looks = 0;
  constexpr int headCount = 2000;
  for (int index = 0; index < headCount; ++index)
    document.addToHead(new CountingElement(looks));
  // From here on the body exists and the head is full. If each of the 1999 following calls of
  // addP() passed over the head, the counter would reach 1999 * 2000 = 3998000 instead of 0.
  looks = 0;
  constexpr int paragraphCount = 2000;
  // Starts at 1 because paragraph "0" was added above to make the body; together they give 2000
  // paragraphs, the last one "1999".
  for (int index = 1; index < paragraphCount; ++index)
    document.addP()->appendText(std::to_string(index));
  EXPECT_EQ(looks, 0);
  KXHTML_html2 *html = document.html();
  ASSERT_EQ(html->childCount(), 2u);
  // One more than the loop added: the charset meta of the default page is in the head as well.
  EXPECT_EQ(html->head()->childCount(), static_cast<std::size_t>(headCount + 1));
  EXPECT_EQ(html->body()->childCount(), static_cast<std::size_t>(paragraphCount));
  EXPECT_EQ(printed(*html->body()->childNodes().back()), "<p>1999</p>");
}

TEST(KXHTML_Document2Test, ABodyNestedInTheHeadIsUsedWhenHtmlHasNoBodyOfItsOwn) {
  KXHTML_Document2 document;
  KXHTML_html2 *html = document.html();
  auto *nestedBody = new KXHTML_body2;
  html->head()->appendChild(nestedBody);
  // A body directly below html would be preferred. Without one the search goes deeper and takes
  // the body inside the head, rather than making a new one.
  EXPECT_EQ(html->body(), nestedBody);
  document.addP();
  // The head is still the only child of html, so the paragraph went into the nested body.
  EXPECT_EQ(html->childCount(), 1u);
  EXPECT_EQ(nestedBody->childCount(), 1u);
}

TEST(KXHTML_Document2Test, ManyAddsKeepTheirOrder) {
  KXHTML_Document2 document;
  constexpr int paragraphCount = 5000;
  for (int index = 0; index < paragraphCount; ++index)
    document.addP()->appendText(std::to_string(index));
  KXHTML_body2 *body = document.html()->body();
  ASSERT_EQ(body->childCount(), static_cast<std::size_t>(paragraphCount));
  // The count above catches a lost or doubled paragraph; this catches a last one that wasn't put
  // at the end.
  EXPECT_EQ(printed(*body->childNodes().back()), "<p>4999</p>");
}

TEST(KXHTML_Document2Test, ToJavaScriptOfAPageElement) {
  KXHTML_Document2 document;
  KXHTML_div2 *division = document.addDiv("d");
  division->appendText("a\"b");
  // The result is a script block that builds the element anew in a browser and appends it to the
  // page's body. The content stands between double quotes, so the quote in a"b has to come out
  // with a backslash, or it would end the string early.
  EXPECT_EQ(division->toJavaScript(), "{\nvar newelem = document.createElement('div');\n"
                                      "newelem.setAttribute('id','d');\n"
                                      "newelem.innerHTML=\"a\\\"b\";\n"
                                      "document.body.appendChild(newelem);\n }");
}
