// KXSourceListing: token spans, numbered lines and the listing with its gutter.
#include "markup/kxsourcelisting.h"

#include "core/kxescape.h"

#include <cctype>
#include <iomanip>

namespace {

// Cuts classified text into HTML spans, gathers them into numbered lines and prints those behind a
// number gutter. addToken fills the line and number buffers, endLine turns them into a stored line
// and empties them, and writeLines prints what is stored. A line feed only notes that a new line
// is due; the finished one is stored when the next piece arrives, so the last line needs its own
// endLine call before writeLines.
constexpr int numberWidth = 3;
constexpr const char *gutterOpen = "<span class=\"vorkalinenbr\" >";
constexpr const char *gutterClose = "&nbsp;|&nbsp;</span>";

// The text as the value of a double-quoted attribute; everything else stays as written, so
// references in markup-form text are kept.
std::string attributeText(const std::string &text) {
  const std::string angled = EscapeAngles(text);
  std::string written;
  written.reserve(angled.size());
  for (const char character : angled) {
    if (character == '"')
      written += "&quot;";
    else
      written += character;
  }
  return written;
}

// The number without its leading spaces and zeros; one made only of those stays as it is.
std::string strippedNumber(const std::string &number) {
  // "007" gives "7", the form in which anchoredNumbers_ is searched, while "000" stays "000".
  const std::size_t first = number.find_first_not_of(" 0");
  return first == std::string::npos ? number : number.substr(first);
}

// An empty text counts as no number, so a line stored without one gets no anchor.
bool isDecimal(const std::string &text) {
  if (text.empty())
    return false;
  for (const char character : text)
    if (std::isdigit(static_cast<unsigned char>(character)) == 0)
      return false;
  return true;
}

} // namespace

// lastNumber is the number before the first line: 0 makes the listing start at "001". Either
// stream may be null, which turns its output off.
KXSourceListing::KXSourceListing(std::ostream *listingOutput, std::ostream *listOutput,
                                 std::uint64_t lastNumber)
    : listingOutput_(listingOutput), listOutput_(listOutput), lastNumber_(lastNumber) {}

// Leaves the span open; the caller adds the text and the closing tag.
void KXSourceListing::_openSpan(const std::string &className, const std::string &title) {
  lineBuffer_ << "<span class=\"" << attributeText(className) << "\" ";
  if (!title.empty())
    lineBuffer_ << "title=\"" << attributeText(title) << "\" ";
  lineBuffer_ << ">";
}

void KXSourceListing::addToken(const std::string &className, const std::string &text, bool split,
                               const std::string &title, std::string &overrideClass) {
  // An unsplit token goes into the current line whole, line feeds included, without starting a
  // number or using up overrideClass.
  if (!split) {
    _openSpan(className, title);
    lineBuffer_ << text << "</span>";
    return;
  }
  if (text.empty())
    return;
  if (!started_) {
    started_ = true;
    atLineStart_ = true;
  }
  if (!title.empty())
    lineMarked_ = true;

  std::size_t pieceStart = 0;
  while (pieceStart < text.size()) {
    const std::size_t lineFeed = text.find('\n', pieceStart);
    const bool endsLine = lineFeed != std::string::npos;
    const std::size_t pieceEnd = endsLine ? lineFeed : text.size();
    if (atLineStart_) {
      if (lineOpen_)
        endLine();
      // The width is a minimum, so 7 gives "007" and 1000 keeps its four digits.
      numberBuffer_ << std::setw(numberWidth) << std::setfill('0') << lastNumber_ + 1;
      ++lastNumber_;
      atLineStart_ = false;
      lineOpen_ = true;
    }
    if (!overrideClass.empty()) {
      _openSpan(overrideClass, title);
      // Clears the caller's string, so only the first piece gets the override and later pieces
      // fall back to className.
      overrideClass.clear();
    } else {
      _openSpan(className, title);
    }
    lineBuffer_.write(text.data() + pieceStart,
                      static_cast<std::streamsize>(pieceEnd - pieceStart));
    lineBuffer_ << "</span>";
    if (endsLine) {
      // Written after the closing tag, so no span of a split token reaches across lines.
      lineBuffer_ << '\n';
      atLineStart_ = true;
    }
    // For "a\nb" the pieces start at 0 and 2. A text ending in a line feed stops here without
    // opening an empty line.
    pieceStart = endsLine ? lineFeed + 1 : text.size();
  }
}

void KXSourceListing::endLine() {
  KXSourceListingLine line;
  if (lineOpen_) {
    line.number = numberBuffer_.str();
    line.marked = lineMarked_;
  }
  line.html = lineBuffer_.str();
  lines_.push_back(std::move(line));
  lineMarked_ = false;
  numberBuffer_.str(std::string());
  // str() replaces only the content; clear() resets the stream's state flags.
  numberBuffer_.clear();
  lineBuffer_.str(std::string());
  lineBuffer_.clear();
}

void KXSourceListing::writeLines() {
  if (listingOutput_ == nullptr)
    return;
  std::ostream &out = *listingOutput_;
  for (const KXSourceListingLine &line : lines_) {
    const std::string stripped = strippedNumber(line.number);
    const bool anchored = line.marked || anchoredNumbers_.count(stripped) != 0;
    out << gutterOpen;
    if (anchored && isDecimal(stripped)) {
      // The anchor name carries the number as a decimal integer ("000" gives 0).
      const std::size_t significant = stripped.find_first_not_of('0');
      const std::string integer =
          significant == std::string::npos ? std::string("0") : stripped.substr(significant);
      out << "<a href=\"#\" name=\"aroundline" << integer << "\">" << line.number << "</a>";
    } else {
      out << line.number;
    }
    // The stored line brings its own line feed, so none is added.
    out << gutterClose << line.html;
  }
}

// The text is written at once and unescaped, so it has to be ready markup.
void KXSourceListing::writeListItem(const std::string &text) {
  if (text.empty() || listOutput_ == nullptr)
    return;
  *listOutput_ << "<li>" << text << "</li>";
}
