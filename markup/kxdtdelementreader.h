// The markup reader: KXDTDElementReader (a character source with pushback and line counting that
// holds its document types) and KXXMLContentSplitter, the parse loop that builds element trees.
#pragma once

#include "markup/kxdtd.h"
#include "markup/kxdtdtokens.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KXDTDElementReader;
class KXDTDReadCursor;
class KXXMLComplexElement;
class KXXMLGenericElement;

// The parse loop. Keeps the top pseudo element "KXXMLContentSplitter::TOP" (owning everything
// read), the current element and the document type in force between calls of parse().
class KXXMLContentSplitter {
public:
  // Open levels below the top beyond which a document is refused. Printing, copying, the
  // inner-text walk, searching and destroying do not recurse, so every tree the reader accepts
  // can be handled on any thread.
  static constexpr std::size_t kMaxNestingDepth = 2000;

  KXXMLContentSplitter();
  ~KXXMLContentSplitter();
  KXXMLContentSplitter(const KXXMLContentSplitter &) = delete;
  KXXMLContentSplitter &operator=(const KXXMLContentSplitter &) = delete;

  // Reads tokens with the named document type (used when none is in force yet) until the input
  // ends, or after one token when onlyOne is set, and answers the top, which stays owned here.
  // Failures throw KXException; most messages end in " around line <n>" (a document nested
  // deeper than kMaxNestingDepth fails with "elements nested too deeply"). What was built so far
  // stays attached to the top.
  KXXMLGenericElement *parse(KXDTDElementReader &reader, const std::string &dtdName, bool onlyOne);

  KXXMLGenericElement *top() const { return top_.get(); }
  KXXMLComplexElement *current() const { return current_; }
  const std::string &dtdName() const { return dtdName_; }
  // Open levels below the top.
  std::size_t depth() const { return outerDTDNames_.size(); }

private:
  // What the loop needs of one token reader of a document type, found once per parse.
  struct TokenKind {
    const std::string *tokenName; // the key in the document type's token readers
    std::unique_ptr<KXDTDElementRead> *prototype;
    const KXDTDElementFactory *factory;
    bool nesting;
    // Which first characters the prototype can match (kAnyStart unless it is one of this
    // library's markup token readers), and the prototype that was found for.
    std::uint8_t start;
    const KXDTDElementRead *startOf;
  };
  struct CompiledDTD {
    const KXDTD *dtd;
    std::vector<TokenKind> kinds; // in the order the loop tries them
    // Length, first and last character of each void element's name: most tags match none.
    std::vector<std::uint32_t> voidKeys;
  };
  // The void check of the element that was current before the one just opened.
  struct VoidCheck {
    const KXXMLComplexElement *element;
    const KXDTD *dtd;
    bool isVoid;
  };

  void _parseTokens(KXDTDElementReader &reader, bool onlyOne);
  void _processToken(KXDTDElementReader &reader, KXDTDElementRead &token, const TokenKind &kind);
  void _leaveCurrent();
  // A new name makes the document type in force be looked up again.
  void _setDTDName(std::string name);
  // The document type named by dtdName_ (null when the reader has none), looked up again only
  // after the name has changed.
  KXDTD *_currentDTD(KXDTDElementReader &reader);
  CompiledDTD &_compiled(KXDTD &dtd);
  bool _currentIsVoid(KXDTD *dtd);

  std::unique_ptr<KXXMLGenericElement> top_;
  KXXMLComplexElement *current_ = nullptr;
  std::string dtdName_;
  // Per open level, the document type in force around it; restored when the level closes, so
  // the children of an element that reads them in a document type of its own (a style sheet)
  // go on in that type after each closed child.
  std::vector<std::string> outerDTDNames_;

  KXDTD *dtd_ = nullptr;
  bool dtdKnown_ = false;
  std::vector<std::unique_ptr<CompiledDTD>> compiled_;
  CompiledDTD *compiledNow_ = nullptr; // for dtd_
  const KXXMLComplexElement *voidCheckedFor_ = nullptr;
  const KXDTD *voidCheckedIn_ = nullptr;
  bool currentIsVoid_ = false;
  std::vector<VoidCheck> outerVoidChecks_;
};

// A character source for the token readers. Characters are ints 0 to 255, -1 the end. Token
// readers look ahead through a KXDTDReadCursor; what they take and do not keep waits in the
// pushback and is delivered again before any further character of the source.
class KXDTDElementReader {
public:
  using Attributes = std::vector<KXDTDTagAttribute>;

  // Line counter 1, empty pushback, the five standard document types.
  KXDTDElementReader();
  KXDTDElementReader(const KXDTDElementReader &) = delete;
  KXDTDElementReader &operator=(const KXDTDElementReader &) = delete;

  // The source is exhausted.
  virtual bool atEnd() = 0;
  // The source can deliver characters.
  virtual bool good() = 0;
  // The next character of the source, not consumed; -1 at the end.
  virtual int peek() = 0;
  // The next character of the source, consumed; -1 at the end.
  virtual int get() = 0;
  // Releases the document types, the parsed tree and the pushback; never touches the source.
  virtual ~KXDTDElementReader();

  int peekChar();
  // A line feed taken from the source (not one delivered again) raises the line counter.
  int getChar();
  // A pushback character remains or the source is good.
  bool hasMore();
  // No pushback character remains and the source is at its end.
  bool exhausted();
  std::uint64_t line() const;
  // Drops the first min(length, pushback position) characters of the pushback.
  void consume(std::string_view consumed);
  // Gives characters back: the run delivered last from the pushback, or, when the text is
  // longer than that run, a new pushback of the text followed by what was not yet delivered.
  void giveBack(std::string_view rest);

  // The pushback not yet consumed, and the position of the next character to deliver in it.
  std::string pushbackText() const;
  std::size_t pushbackPosition() const;
  // Index, counted from the reader's start, of the next character to be delivered.
  std::uint64_t inputPosition() const;
  // Look-ahead memo for scanning token readers: the character does not occur between the input
  // position `from` and the end of the input (which the scan reached).
  void markAbsentToEnd(char character, std::uint64_t from);
  // The character is known not to occur from the current input position to the end.
  bool knownAbsentToEnd(char character) const;

  // The attributes of the last tag read, in source order.
  Attributes &attributes() { return attributes_; }
  KXXMLContentSplitter &splitter() { return splitter_; }
  // Null when the reader holds no document type of that name.
  KXDTD *dtd(const std::string &name);
  // The entry of that document type's name (made when absent) becomes a copy of it.
  void setDTD(const KXDTD &dtd);
  // The next character without asking the source, where that is possible (the reader scans a
  // text in memory and no cursor is open): then true. Changes nothing.
  bool knownNext(int &character, int &after) const;
  // Where the reader scans a text in memory with nothing taken and not committed: takes the
  // characters while wanted (as a cursor taking them and committing would), leaves them in
  // taken and answers true. Otherwise false, and nothing changes.
  // The source has been taken up to count characters past the delivered ones (as far as it
  // reaches), as a token reader that looked that far and failed leaves it; only where
  // knownNext answers true.
  void markLookedAt(std::size_t count);
  template <class Wanted> bool takeDirectWhile(Wanted wanted, std::string_view &taken) {
    if (directData_ == nullptr || directCursor_ != nullptr || directDelivered_ != directNext_)
      return false;
    const std::size_t start = directDelivered_;
    std::size_t at = start;
    while (at < directSize_ &&
           wanted(static_cast<int>(static_cast<unsigned char>(directData_[at]))))
      ++at;
    if (at > directReached_)
      _reachDirect(at);
    directNext_ = directDelivered_ = at;
    taken = std::string_view(directData_ + start, at - start);
    return true;
  }
  // Runs the parse loop on this reader's splitter; the top stays owned by the reader.
  KXXMLGenericElement *parse(const std::string &dtdName, bool onlyOne = false);

private:
  friend class KXDTDReadCursor;

  void _compactPushback();
  // While a parse reads a text in memory (a text source, or what a seekable stream still holds),
  // the reader scans it directly instead of asking the source for each character. The state
  // then stands for the pushback and the source as follows: the pushback is the text from
  // directNext_ to directReached_, its position directDelivered_ - directNext_, and the source
  // stands at directReached_. Leaving writes that state back.
  void _enterDirect();
  void _leaveDirect();
  // The source has been taken up to `reached` (never less than before); counts the line feeds.
  void _reachDirect(std::size_t reached);
  // A cursor scanning the text itself hands its characters over as if taken one by one.
  void _detachDirectCursor();
  std::size_t _directDelivered() const;

  // Line feeds of the text scanned directly are counted when the line is asked for.
  mutable std::uint64_t line_ = 1;
  // Pushback characters live in pushback_[pushbackStart_, end); consumed ones stay in front
  // until compaction, so consuming and giving back cost no more than the characters involved.
  std::string pushback_;
  std::size_t pushbackStart_ = 0;
  std::size_t pushbackPos_ = 0;
  std::uint64_t sourceTaken_ = 0;
  std::vector<std::pair<char, std::uint64_t>> absentToEnd_;
  Attributes attributes_;
  KXXMLContentSplitter splitter_;
  std::map<std::string, KXDTD> dtds_;

  const char *directData_ = nullptr;
  std::size_t directSize_ = 0;
  std::size_t directNext_ = 0;
  std::size_t directDelivered_ = 0;
  std::size_t directReached_ = 0;
  mutable std::size_t directCounted_ = 0; // line feeds counted up to here
  // sourceTaken_ - directReached_ at the start of direct scanning.
  std::uint64_t directOrigin_ = 0;
  KXDTDReadCursor *directCursor_ = nullptr;
  // A stream's rest, read at once, and where it started in the stream.
  std::string directBuffer_;
  std::istream::pos_type directStreamStart_;
};
