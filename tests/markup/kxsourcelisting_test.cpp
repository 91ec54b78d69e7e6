// Tests of the source listing: token spans, numbered lines, marks, gutters and anchors.
#include "markup/kxsourcelisting.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// The expected markup before and after a line number. It is compared byte for byte, including the
// blank before '>', and the number or its anchor stands between the two parts.
constexpr const char *gutter = "<span class=\"vorkalinenbr\" >";
constexpr const char *gutterEnd = "&nbsp;|&nbsp;</span>";

// GoogleTest builds a new fixture object for each test, so both outputs start empty every time.
class KXSourceListingTest : public ::testing::Test {
protected:
  KXSourceListing listing(std::uint64_t lastNumber) {
    return KXSourceListing(&listingOut_, &listOut_, lastNumber);
  }
  void add(KXSourceListing &target, const std::string &className, const std::string &text,
           bool split = true, const std::string &title = "") {
    // addToken empties the override it uses, so it needs a variable it can change; an empty one
    // leaves className in force.
    std::string noOverride;
    target.addToken(className, text, split, title, noOverride);
  }

  std::ostringstream listingOut_;
  std::ostringstream listOut_;
};

TEST_F(KXSourceListingTest, SplitTokensMakeNumberedLinesThatEndAtLineFeeds) {
  KXSourceListing source = listing(0);
  add(source, "c", "a\nb");
  // The "b" has no line feed to end its line, so the line is closed here before the lines are
  // examined.
  source.endLine();
  ASSERT_EQ(source.lines().size(), 2u);
  EXPECT_EQ(source.lines()[0].number, "001");
  EXPECT_EQ(source.lines()[0].html, "<span class=\"c\" >a</span>\n");
  EXPECT_EQ(source.lines()[1].number, "002");
  EXPECT_EQ(source.lines()[1].html, "<span class=\"c\" >b</span>");
  source.writeLines();
  EXPECT_EQ(listingOut_.str(), std::string(gutter) + "001" + gutterEnd +
                                   "<span class=\"c\" >a</span>\n" + gutter + "002" + gutterEnd +
                                   "<span class=\"c\" >b</span>");
}

TEST_F(KXSourceListingTest, UnsplitTokensStayInTheLineAndEmptySplitTokensAddNothing) {
  // Starting at 998 crosses from 999 to 1000, which shows that numbers are padded to at least
  // three digits but not cut to three.
  KXSourceListing source = listing(998);
  add(source, "k", "int");
  // Without splitting, the line feed stays inside the span and starts no numbered line. The split
  // "\nx" further down leaves an empty span before its line feed and puts "x" on the next line.
  add(source, "s", "\"a\nb\"", false);
  add(source, "k", "");
  add(source, "k", "\nx");
  source.endLine();
  ASSERT_EQ(source.lines().size(), 2u);
  EXPECT_EQ(source.lines()[0].number, "999");
  EXPECT_EQ(source.lines()[0].html,
            "<span class=\"k\" >int</span><span class=\"s\" >\"a\nb\"</span>"
            "<span class=\"k\" ></span>\n");
  EXPECT_EQ(source.lines()[1].number, "1000");
  EXPECT_EQ(source.lines()[1].html, "<span class=\"k\" >x</span>");
}

TEST_F(KXSourceListingTest, MarkedAndListedLinesGetAnchorsNamedByTheirNumber) {
  KXSourceListing source = listing(9);
  add(source, "c", "x", true, "oops");  // marks line 010, the first
  add(source, "c", "\ny\n");            // lines 010 and 011 end
  add(source, "c", "z", true, "again"); // begins 012 and so marks 011
  add(source, "c", "\nw");              // 013
  // Asks for an anchor on a line that has no title. The number is given without padding, as in the
  // anchor names: the line shown as 013 is named aroundline13.
  source.anchorNumber("13");
  source.endLine();
  ASSERT_EQ(source.lines().size(), 4u);
  EXPECT_TRUE(source.lines()[0].marked);
  EXPECT_TRUE(source.lines()[1].marked);
  EXPECT_FALSE(source.lines()[2].marked);
  source.writeLines();
  const std::string out = listingOut_.str();
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // output begins with the anchored first line.
  EXPECT_EQ(out.rfind(std::string(gutter) + "<a href=\"#\" name=\"aroundline10\">010</a>" +
                          gutterEnd + "<span class=\"c\" title=\"oops\" >x</span>",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("<a href=\"#\" name=\"aroundline11\">011</a>"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(gutter) + "012" + gutterEnd), std::string::npos) << out;
  EXPECT_NE(out.find("<a href=\"#\" name=\"aroundline13\">013</a>"), std::string::npos) << out;
}

TEST_F(KXSourceListingTest, AnOverrideClassAppliesToTheFirstPieceOnly) {
  KXSourceListing source = listing(0);
  std::string override = "first";
  source.addToken("rest", "a\nb\nc", true, "", override);
  source.endLine();
  // The override is used up by the first piece and cleared in the caller's variable, so a later
  // token given the same variable would not take it again.
  EXPECT_EQ(override, "");
  ASSERT_EQ(source.lines().size(), 3u);
  EXPECT_EQ(source.lines()[0].html, "<span class=\"first\" >a</span>\n");
  EXPECT_EQ(source.lines()[1].html, "<span class=\"rest\" >b</span>\n");
  EXPECT_EQ(source.lines()[2].html, "<span class=\"rest\" >c</span>");
}

TEST_F(KXSourceListingTest, ClassNamesAndTitlesCannotEndTheirAttributes) {
  // Double quotes and angle brackets become entities, as they could end the attribute or look like
  // a tag. Single quotes stay, because the attributes use double quotes, and an entity already
  // present is not escaped a second time.
  const struct {
    const char *className;
    const char *title;
    const char *span;
  } cases[] = {
      {"keyword", "wrong closing tag '/b' around line 1",
       "<span class=\"keyword\" title=\"wrong closing tag '/b' around line 1\" >t</span>"},
      {"a\" onclick=\"x", "<b>\"",
       "<span class=\"a&quot; onclick=&quot;x\" "
       "title=\"&lt;b&gt;&quot;\" >t</span>"},
      {"c", "&amp; kept", "<span class=\"c\" title=\"&amp; kept\" >t</span>"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.className);
    // Split and unsplit tokens must both escape their attributes and give the same span for a text
    // without line feeds.
    for (const bool split : {true, false}) {
      KXSourceListing source = listing(0);
      add(source, testCase.className, "t", split, testCase.title);
      source.endLine();
      EXPECT_EQ(source.lines().back().html, testCase.span);
    }
  }
}

TEST_F(KXSourceListingTest, ListItemsGoToTheListOutputUnlessEmpty) {
  KXSourceListing source = listing(0);
  source.writeListItem("");
  // The item is written as markup, without escaping. Its link target has the form of the anchor
  // names in the listing, with the number unpadded.
  source.writeListItem("<a href=\"#aroundline3\">line 3</a>");
  EXPECT_EQ(listOut_.str(), "<li><a href=\"#aroundline3\">line 3</a></li>");
  EXPECT_EQ(listingOut_.str(), "");
}

} // namespace
