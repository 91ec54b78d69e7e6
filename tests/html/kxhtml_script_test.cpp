// Tests of script and style elements and of the script and style-sheet text nodes.
#include "html/kxhtml_script.h"

#include "core/kxexception.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"
#include "markup/kxcsselements.h"
#include "markup/kxdtdelementreader.h"
#include "markup/kxdtdsource.h"
#include "markup/kxxmlnodes.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <memory>
#include <sstream>
#include <string>

namespace {

using kxtest::printed;

// The child goes in as a plain pointer and is not deleted here after a refusal, because the style
// element has already taken it by then.
std::string refusal(KXHTML_style2 &style, KXXMLComplexElement *child) {
  try {
    style.appendChild(child);
  } catch (const KXException &caught) {
    return caught.what();
  }
  return "(nothing thrown)";
}

} // namespace

TEST(KXHTML_script2Test, PrintsItsContentBetweenTheCommentGuards) {
  EXPECT_EQ(printed(KXHTML_script2("", "f();")),
            "<script type=\"text/javascript\">\n<!--\n\nf();\n//-->\n\n</script>");
  EXPECT_EQ(printed(KXHTML_script2("S", "")),
            "<script src=\"S\" type=\"text/javascript\">\n<!--\n\n//-->\n</script>");
  EXPECT_EQ(printed(KXHTML_script2()),
            "<script type=\"text/javascript\">\n<!--\n\n//-->\n</script>");
  // Empty code adds no child at all, so the guards in the printed text come from the script
  // element itself and not from a handler.
  EXPECT_EQ(KXHTML_script2("", "").childCount(), 0u);
}

TEST(KXHTML_script2Test, HandlerTextChangesWhatTheScriptPrints) {
  KXHTML_script2 script("", "a();");
  auto *handler = dynamic_cast<KXJavaScriptHandler *>(script.childNodes().front().get());
  ASSERT_NE(handler, nullptr);
  handler->setText("b();");
  EXPECT_EQ(printed(script), "<script type=\"text/javascript\">\n<!--\n\nb();\n//-->\n\n</script>");
}

// The second argument asks for the wrapper of script tag and comment guards. Code that already has
// a script tag near its start is printed as it is, so the tag is not doubled.
TEST(KXJavaScriptHandlerTest, WrapsCodeWithoutAScriptTagAtItsStart) {
  const std::string wrapped = "<script>\n<!--\nf();\n//-->\n</script>";
  EXPECT_EQ(printed(KXJavaScriptHandler("f();", true)), wrapped);
  EXPECT_EQ(printed(KXJavaScriptHandler("f();", false)), "f();");
  EXPECT_EQ(printed(KXJavaScriptHandler("<script>g();</script>", true)), "<script>g();</script>");

  struct Case {
    std::size_t markerAt;
    bool wrapped;
  };
  // The marker counts near the start alone: at offset 43 it still prevents the wrapper, at 44 it
  // comes too late. A search over the whole code would fail the last two cases.
  for (const Case testCase : {Case{0, false}, Case{43, false}, Case{44, true}, Case{60, true}}) {
    SCOPED_TRACE(testCase.markerAt);
    const std::string code = std::string(testCase.markerAt, ' ') + "<script>x();</script>";
    const std::string text = printed(KXJavaScriptHandler(code, true));
    EXPECT_EQ(text != code, testCase.wrapped);
  }
  // The search minds case, so an upper-case tag does not count and the code is wrapped.
  EXPECT_NE(printed(KXJavaScriptHandler("<SCRIPT>x();</SCRIPT>", true)), "<SCRIPT>x();</SCRIPT>");

  KXJavaScriptHandler handler("a", false);
  EXPECT_EQ(handler.tagName(), "JavaScript");
  EXPECT_TRUE(handler.newlineBefore());
  handler.setAttribute("never", "printed");
  EXPECT_EQ(printed(handler), "a");
}

TEST(KXCSSHandlerTest, PrintsItsTextAsStored) {
  KXCSSHandler handler("p{}");
  EXPECT_EQ(handler.tagName(), "CSS");
  EXPECT_EQ(printed(handler), "p{}");
  handler.setText("q{}");
  EXPECT_EQ(printed(handler), "q{}");
}

TEST(KXHTML_style2Test, PrintsItsStyleSheetText) {
  EXPECT_EQ(printed(KXHTML_style2("", "")), "<style type=\"text/css\"></style>");
  KXHTML_style2 style("", "p{}");
  EXPECT_EQ(style.childCount(), 1u);
  EXPECT_EQ(printed(style), "<style type=\"text/css\">p{}</style>");
  EXPECT_EQ(printed(KXHTML_style2("s.css", "")), "<style src=\"s.css\" type=\"text/css\"></style>");
}

TEST(KXHTML_style2Test, AcceptsStyleSheetContentAndWhitespace) {
  KXHTML_style2 style;
  EXPECT_NO_THROW(style.appendChild(new KXXMLGenericWhitespace("\n")));
  EXPECT_NO_THROW(style.appendChild(new KXXMLGenericText("t")));
  EXPECT_NO_THROW(style.appendChild(new KXCSSHTMLComment));
  EXPECT_NO_THROW(style.appendChild(new KXCSSMediaQuery("@media print")));
  EXPECT_NO_THROW(style.appendChild(new KXCSSRule("p", {"color: red"})));
  EXPECT_EQ(style.childCount(), 5u);
  EXPECT_EQ(printed(style),
            "<style type=\"text/css\">\nt<!---->@media print{}p{color: red;}</style>");
}

TEST(KXHTML_style2Test, RefusesOtherChildrenButKeepsThem) {
  KXHTML_style2 style;
  // The check goes by class, not by content: the same letter is accepted as a KXXMLGenericText.
  EXPECT_EQ(refusal(style, new KXHTML_text2("t")), "must be an CSS element");
  EXPECT_EQ(refusal(style, new KXHTML_p2), "must be an CSS element");
  // Both refused children are attached all the same and are released with the style element, so a
  // caller must not delete them after the exception.
  EXPECT_EQ(style.childCount(), 2u);
  EXPECT_EQ(refusal(style, nullptr), "(nothing thrown)");
}

TEST(KXHTML_style2Test, HasItsContentReadAsAStyleSheet) {
  KXHTML_style2 style;
  // The element itself stays html while its content is handed to the css document type; an empty
  // name falls back to html.
  EXPECT_EQ(style.childDTD("html"), "css");
  EXPECT_EQ(style.dtdName(), "html");
  EXPECT_EQ(style.childDTD(""), "html");
}

TEST(KXHTML_style2Test, ReadsAStyleBlockWithLineBreaksAndPrintsItBack) {
  const std::string text = "<style>\np{color:red}\n\nq{margin:0}\n</style>";
  KXDTDElementReaderString reader(&text, 0);
  // The reader's html type gets a factory that makes this class for the tag name style; the name
  // passed to the factory is not needed.
  reader.dtd("html")->setTagFactory(
      "style", [](std::string) -> KXXMLComplexElement * { return new KXHTML_style2; });
  KXXMLGenericElement *top = reader.parse("html");
  ASSERT_EQ(top->childCount(), 1u);
  auto *style = dynamic_cast<KXHTML_style2 *>(top->childNodes().front().get());
  ASSERT_NE(style, nullptr);
  // Line breaks between the rules come back as read, the declarations in their normal form, so
  // color:red gains a blank and a semicolon.
  EXPECT_EQ(printed(*style),
            "<style type=\"text/css\">\np{color: red;}\n\nq{margin: 0;}\n</style>");
}
