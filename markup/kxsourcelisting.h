// KXSourceListing: classified source tokens written as an HTML listing with a line-number gutter
// and line anchors ("aroundline" + number) that error messages naming a line can link to.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// One finished line of a listing: its zero-filled number ("" for text added before any line was
// begun), its HTML and whether it carries a mark.
struct KXSourceListingLine {
  std::string number;
  std::string html;
  bool marked = false;
};

// Builds the listing line by line. Token texts are written as given: they are expected in markup
// form (plain source text passed through HtmlEscape by the caller). Class names and titles are
// written into double-quoted attributes with '"', '<' and '>' as references, so no name can end
// its attribute; names without those characters come out unchanged.
//
// The outputs are not owned and must outlive the listing; a null output receives nothing.
class KXSourceListing {
public:
  // The first line gets the number lastNumber + 1.
  KXSourceListing(std::ostream *listingOutput, std::ostream *listOutput, std::uint64_t lastNumber);

  // Adds a token to the line being built as a span of the class (with a title attribute when the
  // title is not empty). Without split the text goes into one span, line feeds included. With
  // split the text is cut at its line feeds: each piece is a span, a line feed after it begins a
  // new numbered line, and a non-empty overrideClass replaces the class of the first piece only
  // (it is cleared then). A title marks the line being built when the token arrives (the line
  // before it, when the token begins a new one). An empty split text adds nothing.
  void addToken(const std::string &className, const std::string &text, bool split,
                const std::string &title, std::string &overrideClass);
  // Closes the line being built into a line record. Call it once after the last token.
  void endLine();
  // Writes every line record: the gutter span with the number (inside an anchor named
  // "aroundline" + the number without leading zeros for marked and anchored lines), then the
  // line's HTML.
  void writeLines();
  // Writes "<li>" text "</li>" to the list output; nothing for an empty text.
  void writeListItem(const std::string &text);

  // The line, numbered without leading zeros ("10" for line 010), gets an anchor in writeLines.
  void anchorNumber(const std::string &number) { anchoredNumbers_.insert(number); }
  const std::vector<KXSourceListingLine> &lines() const { return lines_; }

private:
  void _openSpan(const std::string &className, const std::string &title);

  std::vector<KXSourceListingLine> lines_;
  std::ostream *listingOutput_;
  std::ostream *listOutput_;
  std::ostringstream numberBuffer_;
  std::ostringstream lineBuffer_;
  bool lineOpen_ = false;
  bool lineMarked_ = false;
  std::uint64_t lastNumber_;
  bool started_ = false;
  bool atLineStart_ = false;
  std::set<std::string> anchoredNumbers_;
};
