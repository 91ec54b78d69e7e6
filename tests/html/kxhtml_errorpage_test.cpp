// Tests of the not-found page, the reload form and the reload page of a child frame.
#include "html/kxhtml_errorpage.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

using kxtest::lines;
using kxtest::printed;

// Nine entries, one per printed line. The body's opening tag shares its line with the text and the
// line break element; only the link starts a new one.
const std::string kStandardPage = lines(
    {"<!DOCTYPE html>", "<html>", "<head>", "<title>Error 404 - not found</title>", "</head>",
     "<body><h1>Error 404 - not found</h1>The requested page was not found or the project was "
     "timed out.<br />",
     "<a href=\"/\">Startseite</a>", "</body>", "</html>"});

} // namespace

TEST(KXHTML_ErrorMsg404Test, PrintsTheNineLinesAgainAndAgain) {
  // The arguments are title, body text, link target and link text. The body text is written as
  // given, so the heading in it stays markup.
  const KXHTML_ErrorMsg404 page("Error 404 - not found",
                                "<h1>Error 404 - not found</h1>The requested page was not found "
                                "or the project was timed out.",
                                "/", "Startseite");
  EXPECT_EQ(printed(page), kStandardPage);
  // Printing the same const page again has to give the same text: output must not use up or extend
  // the page.
  EXPECT_EQ(printed(page), kStandardPage);
  EXPECT_EQ(page.toHTML(), kStandardPage);
  EXPECT_EQ(KXHTML_ErrorMsg404::standardText(), kStandardPage);
  // Equal addresses prove that both calls refer to one string object, not to a text built afresh
  // per call.
  EXPECT_EQ(&KXHTML_ErrorMsg404::standardText(), &KXHTML_ErrorMsg404::standardText());
}

TEST(KXHTML_ErrorMsg404Test, WritesEachTextWhereItBelongs) {
  // Empty texts don't remove their elements: the title and the link are printed empty, and the
  // target with its query is written unchanged.
  KXHTML_ErrorMsg404 page("", "plain", "/x?a=1", "");
  EXPECT_EQ(printed(page),
            lines({"<!DOCTYPE html>", "<html>", "<head>", "<title></title>", "</head>",
                   "<body>plain<br />", "<a href=\"/x?a=1\"></a>", "</body>", "</html>"}));
  // The head holds the title alone: the page is built on the bare document, without meta.
  KXHTML_html2 *html = page.html();
  ASSERT_NE(html, nullptr);
  ASSERT_NE(html->head(), nullptr);
  ASSERT_EQ(html->head()->childCount(), 1u);
  // The cast checks the class, not just the name: a generic element called "title" would not pass.
  EXPECT_NE(dynamic_cast<KXHTML_title2 *>(html->head()->childNodes().front().get()), nullptr);
}

TEST(KXHTMLReloadPostTest, PrintsTheFormWithItsHiddenFields) {
  // The count of children is checked besides the text, because it tells a left-out field from one
  // that merely prints differently.
  struct ReloadCase {
    std::string action;
    std::string id;
    std::size_t children;
    std::string expected;
  };
  const std::string button =
      "<input id=\"vorkareloadbutton\" name=\"reload\" type=\"submit\" value=\"reload\" />";
  const std::string command =
      "<input name=\"vorkacommand\" type=\"hidden\" value=\"vorkareloadcommand\" />";
  // An empty action drops only the attribute, while an empty id drops the whole "vorkaid" field.
  // That leaves the button and the command, 2 children instead of 3.
  const std::vector<ReloadCase> cases = {
      {"A", "I", 3,
       lines({"<form action=\"A\" method=\"POST\" style=\"visibility: collapse;\">", button,
              "<input name=\"vorkaid\" type=\"hidden\" value=\"I\" />", command, "</form>"})},
      {"", "I", 3,
       lines({"<form method=\"POST\" style=\"visibility: collapse;\">", button,
              "<input name=\"vorkaid\" type=\"hidden\" value=\"I\" />", command, "</form>"})},
      {"A", "", 2,
       lines({"<form action=\"A\" method=\"POST\" style=\"visibility: collapse;\">", button,
              command, "</form>"})},
  };
  for (const ReloadCase &testCase : cases) {
    // Names the failing case by its inputs, such as "A/I" for the first and "A/" for the last.
    SCOPED_TRACE(testCase.action + "/" + testCase.id);
    KXHTMLReloadPost form(testCase.action, testCase.id);
    EXPECT_EQ(form.childCount(), testCase.children);
    EXPECT_EQ(printed(form), testCase.expected);
    // The second argument is the answer for a missing attribute; "none" can't be mistaken for the
    // real style.
    EXPECT_EQ(form.getAttribute("style", "none"), "visibility: collapse;");
  }
}

TEST(KXHTMLReloadPostTest, IsAContainerForm) {
  KXHTMLReloadPost form("A", "");
  // The reload form still takes the general add operations, and a new element goes behind the
  // inputs made by the constructor.
  KXHTML_hr2 *rule = form.addHr();
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(form.childNodes().back().get(), rule);
  EXPECT_EQ(form.tagName(), "form");
}

// The script looks up "vorkareloadbutton" in the parent document and clicks it. That is the id
// KXHTMLReloadPost gives its submit button, so the two must be changed together or the click finds
// nothing.
TEST(KXHTMLReloadPostFromChildTest, PrintsThePageThatPressesTheParentsButton) {
  const KXHTMLReloadPostFromChild page;
  EXPECT_EQ(printed(page),
            lines({"<!DOCTYPE html>", "<html>", "<head>", "<meta charset=\"utf-8\" />", "</head>",
                   "<body>", "<script type=\"text/javascript\">", "<!--", "",
                   "parent.document.getElementById('vorkareloadbutton').click();", "//-->", "",
                   "</script>", "</body>", "</html>"}));
}
