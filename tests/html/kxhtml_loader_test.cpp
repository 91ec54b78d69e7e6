// Tests of the loader entry points: streams, single tags, element copies and pages.
#include "html/kxhtml_loader.h"

#include "core/kxexception.h"
#include "html/kxhtml_forms.h"
#include "html/kxhtml_head.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"
#include "markup/kxdtdelementreader.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"
#include "common/kxsmallstack.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

const std::string kDataDir = std::string(VORKATWO_TEST_DATA_DIR) + "/html/";

using kxtest::lines;
using kxtest::printed;

// How page.html prints once it is loaded into a document.
const std::string kLoadedPage =
    lines({"<!DOCTYPE html>", "<html lang=\"de\">", "<head>", "<title>Fixture</title>", "</head>",
           "<body>", "<p class=\"intro\">Hello <b>world</b>", "</p>",
           "<form action=\"/post\" method=\"POST\">", "<input name=\"q\" />", "<select name=\"s\">",
           "<option value=\"1\">one</option>", "</select>", "</form>", "</body>", "</html>"});

// A default document with a pre element holding text as the body's only child.
std::string pageWithPre(const std::string &text) {
  // The text goes between the pre tags unchanged, so a caller hands in what the page should print,
  // entities included.
  return lines({"<!DOCTYPE html>", "<html>", "<head>", "<meta charset=\"utf-8\" />", "</head>",
                "<body>", "<pre>" + text + "</pre>", "</body>", "</html>"});
}

} // namespace

TEST(KXDTDLoaderTest, ReadXMLStreamAnswersTheRootWithoutParent) {
  std::ifstream file(kDataDir + "settings.xml", std::ios::binary);
  ASSERT_TRUE(file.is_open());
  KXDTDLoader loader;
  // The preset word shows that a successful read leaves the caller's error string as it was
  // instead of clearing it.
  std::string error = "untouched";
  std::unique_ptr<KXXMLComplexElement> root(loader.readXMLStream(&file, "xml", error));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(root->tagName(), "settings");
  EXPECT_EQ(printed(*root), "<settings port=\"8000\">\n<server name=\"main\" />\n</settings>");
  // The reader's top is gone: the element must not point at it.
  EXPECT_EQ(root->parent(), nullptr);
  KXHTML_div2 wrapper;
  // wrapWith() refuses an element without parent, so the exception is a second sign that the link
  // was cleared.
  try {
    root->wrapWith(&wrapper);
    FAIL() << "wrapped an element without parent";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "missing parent.");
  }
}

TEST(KXDTDLoaderTest, ReadXMLStreamReportsWhatItCannotRead) {
  struct StreamCase {
    std::string text;
    std::string dtdName;
    std::string error;
  };
  // A null result has two meanings. Text alone and empty input hold no element and leave the error
  // string untouched; a wrong closing tag or an unknown DTD name replaces it with a message. A
  // caller has to look at both, with the string preset to a known value.
  const std::vector<StreamCase> cases = {
      {"only text", "html", "untouched"},
      {"", "xml", "untouched"},
      {"<a></b>", "xml", "wrong closing tag '/b' instead '/a' around line 1"},
      {"<a/>", "nope", "DTD 'nope' not defined around line 1"},
  };
  KXDTDLoader loader;
  for (const StreamCase &testCase : cases) {
    SCOPED_TRACE(testCase.text);
    std::istringstream stream(testCase.text);
    std::string error = "untouched";
    EXPECT_EQ(loader.readXMLStream(&stream, testCase.dtdName, error), nullptr);
    EXPECT_EQ(error, testCase.error);
  }
  std::string error;
  EXPECT_EQ(loader.readXMLStream(nullptr, "xml", error), nullptr);
  EXPECT_EQ(error, "can't initialize from nullptr");
}

// The result is the first element of the stream, not the root of the page: the doctype comes
// before the p, so the p is not what the caller gets.
TEST(KXDTDLoaderTest, ReadXMLStreamWithHTMLAnswersALeadingDoctype) {
  std::istringstream stream("<!DOCTYPE html>\n<p>x</p>");
  KXDTDLoader loader;
  std::string error;
  std::unique_ptr<KXXMLComplexElement> element(loader.readXMLStream(&stream, "html", error));
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(typeid(*element), typeid(KXHTML_Doctype2));
}

TEST(KXDTDLoaderTest, ReadElementFromStringTakesOneTagAndTellsWhereItEnded) {
  const std::string text = "<p>see <img src=\"a.png\" alt=\"b\" /> and more</p>";
  // The image tag starts at offset 7 and is 27 characters long, so the end position becomes 34,
  // the first character after the closing bracket. A caller can go on reading the surrounding text
  // from there.
  const std::size_t start = text.find("<img");
  KXDTDLoader loader;
  std::size_t end = 0;
  std::string error;
  std::unique_ptr<KXXMLComplexElement> image(
      loader.readElementFromString(&text, start, &end, "html", error, true));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(typeid(*image), typeid(KXHTML_img2));
  EXPECT_EQ(image->parent(), nullptr);
  EXPECT_EQ(printed(*image), "<img alt=\"b\" src=\"a.png\" />");
  EXPECT_EQ(end, text.find("/>") + 2);
  EXPECT_EQ(error, "");

  // Text is no element: no result, and the end position is left alone.
  end = 99;
  EXPECT_EQ(loader.readElementFromString(&text, text.find(" and"), &end, "html", error, true),
            nullptr);
  EXPECT_EQ(end, 99u);

  // No tag is open when reading starts at the closing tag, so it is compared with the reader's own
  // top element, whose name appears in the message.
  EXPECT_EQ(loader.readElementFromString(&text, text.find("</p>"), &end, "html", error, true),
            nullptr);
  EXPECT_EQ(error, "wrong closing tag '/p' instead '/KXXMLContentSplitter::TOP' around line 1");
  EXPECT_EQ(loader.readElementFromString(nullptr, 0, &end, "html", error, true), nullptr);
  EXPECT_EQ(error, "can't initialize from nullptr");
}

// Message and element come back by separate ways: the return value is the message, empty if
// nothing went wrong, and the element goes into the reference argument.
TEST(KXDTDLoaderTest, CreateHTMLElementAnswersTheElementOrTheMessage) {
  KXDTDLoader loader;
  KXXMLGenericElement *result = nullptr;
  EXPECT_EQ(loader.createHTMLElement("<div id=\"x\"><p>t</p></div>", result), "");
  std::unique_ptr<KXXMLGenericElement> owned(result);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(typeid(*result), typeid(KXHTML_div2));
  EXPECT_EQ(printed(*result), "<div id=\"x\">\n<p>t</p>\n</div>");

  // A result that is not null on entry shows that the call itself sets it to null, both after a
  // parse error and after text without an element. In the second case the message is empty too, so
  // an empty message does not promise an element. The placeholder lives on the stack and must not
  // be deleted through result.
  KXHTML_p2 placeholder;
  result = &placeholder;
  EXPECT_EQ(loader.createHTMLElement("<div></p>", result),
            "wrong closing tag '/p' instead '/div' around line 1");
  EXPECT_EQ(result, nullptr);
  result = &placeholder;
  EXPECT_EQ(loader.createHTMLElement("just text", result), "");
  EXPECT_EQ(result, nullptr);
}

TEST(KXDTDLoaderTest, CopyElementRereadsThePrintAsHTML) {
  // Copying goes through the printed text, so the copy holds what a reader makes of that text. The
  // id, the drag handler and the entity in the paragraph survive the trip.
  KXHTML_div2 original("d", true);
  original.addP()->appendText("a &amp; b");
  original.addForm("/f", "");
  KXDTDLoader loader;
  std::unique_ptr<KXXMLGenericElement> copy(loader.copyElement(&original));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), &original);
  EXPECT_EQ(typeid(*copy), typeid(KXHTML_div2));
  EXPECT_EQ(copy->parent(), nullptr);
  // The form read back gets the tag table's preset method.
  EXPECT_EQ(printed(*copy), "<div id=\"d\" onmousedown=\"vorka_start_drag(this);\">\n<p>a &amp; "
                            "b</p>\n<form action=\"/f\" method=\"POST\"></form>\n</div>");

  EXPECT_EQ(loader.copyElement(nullptr), nullptr);
  const KXHTML_text2 text("no element");
  EXPECT_EQ(loader.copyElement(&text), nullptr);
}

TEST(KXDTDLoaderTest, LoadHTMLTextPutsTheParsedPageIntoTheDocument) {
  struct PageCase {
    const char *name;
    std::string html;
    std::string expected;
  };
  const std::string defaultPage = lines(
      {"<!DOCTYPE html>", "<html>", "<head>", "<meta charset=\"utf-8\" />", "</head>", "</html>"});
  // A file that cannot be opened gives an empty string, and the first case then fails against the
  // expected page.
  std::ifstream file(kDataDir + "page.html", std::ios::binary);
  const std::string fixture((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  // A parsed html element replaces the default one, head included; input without an html element
  // leaves the default page as it was; a parse error puts its message into a pre element. In the
  // last case the style value has a second colon, which the style syntax refuses.
  const std::vector<PageCase> cases = {
      {"whole page", fixture, kLoadedPage},
      {"html without doctype or body", "<html><head><title>x</title></head></html>",
       lines({"<!DOCTYPE html>", "<html>", "<head>", "<title>x</title>", "</head>", "</html>"})},
      {"no html element", "<p>orphan</p>", defaultPage},
      // The message carries a piece of the input; in the page it must stay text.
      {"parse error", "<html><body><p style=\"<script>alert(1)</script>:a:b\">x</p></body></html>",
       pageWithPre("style syntax wrong at: &gt;&lt;script&gt;alert(1)&lt;/script&gt;:a:b&lt;  "
                   "around line 1")},
  };
  KXDTDLoader loader;
  for (const PageCase &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    KXHTML_Document2 document;
    // The answer is true for the page with the parse error as well, so it does not tell whether
    // the input could be read; the document's content does.
    EXPECT_TRUE(loader.loadHTMLText(testCase.html, &document));
    EXPECT_EQ(printed(document), testCase.expected);
    ASSERT_NE(document.html(), nullptr);
    // A parsed html element was built under a reader and has to be linked to the document that now
    // holds it.
    EXPECT_EQ(document.html()->parent(), &document);
  }
  EXPECT_TRUE(loader.loadHTMLText("<p></p>", nullptr));
}

TEST(KXDTDLoaderTest, LoadHTMLFileReadsThePageOrReportsTheMissingFile) {
  KXDTDLoader loader;
  KXHTML_Document2 page;
  EXPECT_TRUE(loader.loadHTMLFile(kDataDir + "page.html", &page));
  EXPECT_EQ(printed(page), kLoadedPage);
  KXXMLGenericElementList forms;
  page.findElementsByName("form", forms, -1);
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_NE(dynamic_cast<KXHTML_form2 *>(forms.front()), nullptr);

  KXHTML_Document2 missing;
  // A missing file does not give false either: the stream error is printed in the page like a
  // parse error.
  EXPECT_TRUE(loader.loadHTMLFile(kDataDir + "no-such-page.html", &missing));
  EXPECT_EQ(printed(missing), pageWithPre("error in stream around line 1"));
}

namespace {

// A page whose body holds divisions nested `divisions` deep around one word.
std::string nestedPage(std::size_t divisions) {
  // Two divisions make four nested elements, html and body included; the x is text in the
  // innermost one and takes no level of its own.
  std::string text = "<html><body>";
  for (std::size_t level = 0; level < divisions; ++level)
    text += "<div>";
  text += "x";
  for (std::size_t level = 0; level < divisions; ++level)
    text += "</div>";
  return text + "</body></html>";
}

} // namespace

TEST(KXDTDLoaderTest, PagesAsDeepAsTheReaderAcceptsPrintCopyAndGiveTheirTextOnASmallStack) {
  // html and body take two of the levels the reader accepts.
  const std::size_t divisions = KXXMLContentSplitter::kMaxNestingDepth - 2;
  std::string pageText, bodyText, copyText, innerText, tooDeep;
  // Loading, printing, collecting text, copying and the release of both pages happen inside the
  // lambda, since a walk that used much stack for a level of nesting would run out here. The
  // strings outlive it, so the checks can follow afterwards.
  kxtest::runOnSmallStack([&] {
    KXDTDLoader loader;
    KXHTML_Document2 page(true);
    loader.loadHTMLText(nestedPage(divisions), &page);
    pageText = page.toHTML();
    KXHTML_body2 *body = page.html()->body();
    bodyText = body->toHTML();
    std::ostringstream inner;
    body->writeText(inner);
    innerText = inner.str();
    std::unique_ptr<KXXMLGenericElement> copy(loader.copyElement(body));
    if (copy != nullptr)
      copyText = printed(*copy);

    KXHTML_Document2 deeper(true);
    loader.loadHTMLText(nestedPage(divisions + 1), &deeper);
    tooDeep = deeper.toHTML();
  });
  EXPECT_EQ(kxtest::occurrences(pageText, "<div>"), divisions);
  EXPECT_EQ(kxtest::occurrences(pageText, "</div>"), divisions);
  // The load's return value does not tell success, so the absence of a pre element shows that the
  // page was read without an error message.
  EXPECT_EQ(pageText.find("<pre>"), std::string::npos);
  // The innermost division holds text alone and prints on one line, while its parent puts its
  // child on a line of its own.
  EXPECT_NE(pageText.find("<div>\n<div>x</div>\n</div>"), std::string::npos);
  EXPECT_EQ(pageText.rfind("<!DOCTYPE html>\n<html>\n<body>\n<div>\n<div>", 0), 0u);
  // The copy was read back from the printed body, so equal prints mean that nothing was lost at
  // full depth.
  EXPECT_EQ(copyText, bodyText);
  EXPECT_EQ(innerText, "x");
  EXPECT_NE(tooDeep.find("<pre>elements nested too deeply around line 1</pre>"), std::string::npos);
}
