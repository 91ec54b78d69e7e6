// Token readers of the markup reader: markup tokens and style-sheet tokens.
#include "markup/kxdtdtokens.h"

#include "core/kxexception.h"
#include "markup/kxdtdsource.h"

#include <iostream>
#include <utility>

namespace {

// Recognises one token at the reader's current place and keeps its text: blanks, words, tags,
// comments and declarations of markup, and the pieces of a style sheet. A read() takes a run
// straight from the reader or opens a cursor, and answers the object itself on a match and null
// otherwise. After a mismatch finish() rewinds the cursor, so another token reader can start from
// the same character; a tag that breaks off right after its name throws instead. Tags also fill
// the attribute list held by the reader. renew() empties an object for another read.
constexpr int kEndOfInput = -1;

// Character classes of the C locale; bytes from 128 up belong to none of them.
bool isLetter(int character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

bool isDigit(int character) { return character >= '0' && character <= '9'; }

bool isNameStart(int character) { return isLetter(character) || character == '_'; }

bool isNameChar(int character) {
  return isLetter(character) || isDigit(character) || character == '-' || character == '_';
}

// Space, TAB, line feed, carriage return: blanks between tokens and inside tags.
bool isBlank(int character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

void appendChar(std::string &text, int character) { text.push_back(static_cast<char>(character)); }

// Takes the characters of `expected` one after the other, each checked before it is taken.
bool takeSequence(KXDTDReadCursor &cursor, const char *expected) {
  // A mismatch leaves the matching prefix taken: for "<!--" against "<!-x" three characters are
  // gone when this answers false. The caller has to rewind, which finish(false, ...) does.
  for (const char *next = expected; *next != '\0'; ++next) {
    if (cursor.peek() != static_cast<unsigned char>(*next))
      return false;
    cursor.get();
  }
  return true;
}

void readWhitespace(KXDTDReadCursor &cursor, std::string &text) {
  // The text is replaced, not extended, and ends up empty when no blank follows; callers use that
  // emptiness as the answer.
  const std::size_t mark = cursor.position();
  cursor.takeWhile(isBlank);
  text.assign(cursor.takenSince(mark));
}

// The end of the input, -1, passes this test too, since it is neither "<" nor a blank. Whoever
// applies it to a peeked character must rule out -1 separately; the takeWhile loops never hand it
// over.
bool isTextChar(int character) { return character != '<' && !isBlank(character); }

// Takes everything up to an opening brace, which is taken but not kept. A scan that reaches the
// end of the input is remembered, so that the next attempt from a later place fails at once
// instead of scanning the same rest again.
bool readUpToOpeningBrace(KXDTDReadCursor &cursor, std::string &text) {
  KXDTDElementReader &reader = cursor.reader();
  if (reader.knownAbsentToEnd('{'))
    return false;
  // Recorded before the loop, because the input position can move as characters are delivered. The
  // memo must cover the whole scanned stretch, not just its last character.
  const std::uint64_t scanStart = reader.inputPosition();
  for (;;) {
    const int next = cursor.peek();
    if (next == kEndOfInput) {
      reader.markAbsentToEnd('{', scanStart);
      return false;
    }
    cursor.get();
    if (next == '{')
      return true;
    // Appends to what the text already holds, so callers clear it first. After a failed scan the
    // text keeps the characters scanned.
    appendChar(text, next);
  }
}

} // namespace

KXDTDTagAttribute::KXDTDTagAttribute(std::string attributeName, std::string attributeValue,
                                     bool withoutValue)
    : name(std::move(attributeName)), value(std::move(attributeValue)), noValue(withoutValue) {}

KXDTDElementRead::KXDTDElementRead(std::string tokenName) : tokenName_(std::move(tokenName)) {}

KXDTDElementRead::KXDTDElementRead(KXDTDElementRead &&other)
    : tokenName_(std::move(other.tokenName_)), selfClosed_(other.selfClosed_),
      text_(std::move(other.text_)) {
  std::cout << "move KXDTDElement" << std::endl;
}

KXDTDElementRead::~KXDTDElementRead() = default;

// Prepares the object for another read and answers whether that is allowed. A class derived from
// one of the token readers that does not set ownClass_ itself has a different dynamic type, gets
// false and is left unchanged, since it may hold state that is not reset here.
bool KXDTDElementRead::renew() {
  // The same class mostly answers with the same type record, which spares comparing names.
  if (ownClass_ == nullptr || (&typeid(*this) != ownClass_ && typeid(*this) != *ownClass_))
    return false;
  selfClosed_ = false;
  text_.clear();
  return true;
}

bool KXDTDElementRead::isCloser() const { return false; }

bool KXDTDElementRead::takesAttributes() const { return false; }

// The base answer accepts whatever element is open. KXDTDElementRead_Element replaces it with a
// comparison of names.
bool KXDTDElementRead::closes(const std::string &) const { return true; }

KXDTDElementRead_WhitespaceText::KXDTDElementRead_WhitespaceText()
    : KXDTDElementRead("xmlwhitespace") {
  // Records the exact class for renew(). A new token reader class needs the same line in its
  // constructor with its own type, or renew() refuses it.
  ownClass_ = &typeid(KXDTDElementRead_WhitespaceText);
}

KXDTDElementRead_WhitespaceText::KXDTDElementRead_WhitespaceText(
    KXDTDElementRead_WhitespaceText &&other)
    : KXDTDElementRead(std::move(other)) {
  std::cout << "move KXDTDElementRead_WhitespaceText" << std::endl;
}

KXDTDElementRead *KXDTDElementRead_WhitespaceText::read(KXDTDElementReader &reader) {
  // The first character decides most failures before a cursor is opened; the text stays empty
  // then, as after any failed read.
  if (!reader.hasMore() || !isBlank(reader.peekChar()))
    return nullptr;
  std::string_view taken;
  if (reader.takeDirectWhile(isBlank, taken)) {
    // The view points into the reader's text, so the characters are copied. The run cannot be
    // empty, because its first character was tested above, and it is already committed, so no
    // finish() is needed.
    text_.assign(taken);
    return this;
  }
  KXDTDReadCursor cursor(reader);
  readWhitespace(cursor, text_);
  return cursor.finish(!text_.empty(), this);
}

// A clone is a fresh reader of the same class. Neither the text nor the self-closed mark is
// carried over.
std::unique_ptr<KXDTDElementRead> KXDTDElementRead_WhitespaceText::clone() const {
  return std::make_unique<KXDTDElementRead_WhitespaceText>();
}

KXDTDElementRead_Text::KXDTDElementRead_Text() : KXDTDElementRead("xmltext") {
  ownClass_ = &typeid(KXDTDElementRead_Text);
}

KXDTDElementRead_Text::KXDTDElementRead_Text(KXDTDElementRead_Text &&other)
    : KXDTDElementRead(std::move(other)) {
  std::cout << "move KXDTDElementRead_Text" << std::endl;
}

// Takes one run without blanks or "<", so "two words<b>" needs two calls with a blank token
// between them. The extra test for the end of the input is needed because isTextChar accepts -1.
KXDTDElementRead *KXDTDElementRead_Text::read(KXDTDElementReader &reader) {
  // The first character decides most failures before a cursor is opened; the text stays empty
  // then, as after any failed read.
  if (!reader.hasMore() || !isTextChar(reader.peekChar()) || reader.peekChar() == kEndOfInput)
    return nullptr;
  std::string_view taken;
  if (reader.takeDirectWhile(isTextChar, taken)) {
    text_.assign(taken);
    return this;
  }
  KXDTDReadCursor cursor(reader);
  const std::size_t mark = cursor.position();
  cursor.takeWhile(isTextChar);
  text_.assign(cursor.takenSince(mark));
  return cursor.finish(!text_.empty(), this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_Text::clone() const {
  return std::make_unique<KXDTDElementRead_Text>();
}

KXDTDElementRead_Doctype::KXDTDElementRead_Doctype() : KXDTDElementRead("htmldoctype") {
  ownClass_ = &typeid(KXDTDElementRead_Doctype);
}

// The length of text_ serves as the index of the next keyword character, so read() must append
// each match before asking again. The comparison is exact, including case, and -1 never matches
// because the keyword character is widened as unsigned.
bool KXDTDElementRead_Doctype::matchKeywordChar(const int &character) const {
  if (text_.size() >= keyword_.size())
    return false;
  return static_cast<unsigned char>(keyword_[text_.size()]) == character;
}

KXDTDElementRead *KXDTDElementRead_Doctype::read(KXDTDElementReader &reader) {
  // The first character decides most failures before a cursor is opened; the text stays empty
  // then, as after any failed read.
  if (!reader.hasMore() || reader.peekChar() != '<')
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  while (text_.size() < keyword_.size()) {
    if (!matchKeywordChar(cursor.peek()))
      return cursor.finish(false, this);
    appendChar(text_, cursor.get());
  }
  // Up to here the text only counted matched keyword characters. From now on it is to hold what
  // stands between the keyword and the ">".
  text_.clear();
  const std::size_t mark = cursor.position();
  cursor.takeWhile([](int character) { return character != '>'; });
  // The scan stopped at the end and not at ">", so the declaration is unfinished and everything
  // goes back.
  if (cursor.peek() == kEndOfInput)
    return cursor.finish(false, this);
  text_.assign(cursor.takenSince(mark));
  cursor.get();
  return cursor.finish(true, this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_Doctype::clone() const {
  return std::make_unique<KXDTDElementRead_Doctype>();
}

KXDTDElementRead_ProcInst::KXDTDElementRead_ProcInst() : KXDTDElementRead("xmlprocinst") {
  ownClass_ = &typeid(KXDTDElementRead_ProcInst);
}

KXDTDElementRead *KXDTDElementRead_ProcInst::read(KXDTDElementReader &reader) {
  // The first character decides most failures before a cursor is opened; the text stays empty
  // then, as after any failed read.
  if (!reader.hasMore() || reader.peekChar() != '<')
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  if (!takeSequence(cursor, "<?"))
    return cursor.finish(false, this);
  const std::size_t mark = cursor.position();
  // Starts false, so the "?" of the opening "<?" cannot take part in the ending: "<?>" is not
  // complete.
  bool afterQuestionMark = false;
  for (;;) {
    cursor.takeWhile([](int character) { return character != '?' && character != '>'; });
    const int next = cursor.peek();
    if (next == kEndOfInput)
      return cursor.finish(false, this);
    cursor.get();
    if (next == '>' && afterQuestionMark) {
      const std::string_view taken = cursor.takenSince(mark);
      // The taken stretch still includes the two characters of the ending. For "<?xml?>" it is
      // "xml?>", and the text becomes "xml".
      text_.assign(taken.substr(0, taken.size() - 2));
      return cursor.finish(true, this);
    }
    afterQuestionMark = next == '?';
  }
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_ProcInst::clone() const {
  return std::make_unique<KXDTDElementRead_ProcInst>();
}

KXDTDElementRead_Comment::KXDTDElementRead_Comment() : KXDTDElementRead("xmlcomment") {
  ownClass_ = &typeid(KXDTDElementRead_Comment);
}

KXDTDElementRead *KXDTDElementRead_Comment::read(KXDTDElementReader &reader) {
  // The first character decides most failures before a cursor is opened; the text stays empty
  // then, as after any failed read.
  if (!reader.hasMore() || reader.peekChar() != '<')
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  if (!takeSequence(cursor, "<!--"))
    return cursor.finish(false, this);
  const std::size_t mark = cursor.position();
  for (;;) {
    cursor.takeWhile([](int character) { return character != '-'; });
    const int next = cursor.peek();
    if (next == kEndOfInput)
      return cursor.finish(false, this);
    cursor.get();
    // One dash alone is ordinary comment text. If the input ends here, the next round finds -1 and
    // fails.
    if (cursor.peek() != '-')
      continue;
    cursor.get();
    if (cursor.peek() == '>') {
      const std::string_view taken = cursor.takenSince(mark);
      // The ">" has only been peeked at, so the stretch ends with the two dashes. For "<!--ab-->"
      // it is "ab--", which leaves "ab"; for "<!---->" it is "--", which leaves an empty text.
      text_.assign(taken.substr(0, taken.size() - 2));
      cursor.get();
      return cursor.finish(true, this);
    }
    // Not the end: scanning goes on with the character after the two dashes, whatever it is.
  }
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_Comment::clone() const {
  return std::make_unique<KXDTDElementRead_Comment>();
}

KXDTDElementRead_Element::KXDTDElementRead_Element() : KXDTDElementRead("xmlelement") {
  ownClass_ = &typeid(KXDTDElementRead_Element);
}

// Relies on readTagName keeping the slash: the text is "/div" for an end tag and "div" for a start
// tag.
bool KXDTDElementRead_Element::isCloser() const { return text_.size() >= 2 && text_[0] == '/'; }

bool KXDTDElementRead_Element::takesAttributes() const { return true; }

// Compares from the second character on and does not look at the first, so the answer means
// something only when isCloser() is true. "/div" closes "div". The test for an empty text is
// needed because substr(1) of an empty view throws.
bool KXDTDElementRead_Element::closes(const std::string &elementName) const {
  return !text_.empty() && std::string_view(text_).substr(1) == elementName;
}

// Leaves the name in the cursor's token, with a leading "/" for an end tag. Without a name start
// it answers false, so "<3" is merely no tag. Once a name has been read, an unsuitable next
// character throws: "<a:b>" stops at the colon, and "<div" at the end of the input fails too.
bool KXDTDElementRead_Element::readTagName(KXDTDReadCursor &cursor) {
  std::string &name = cursor.token();
  name.clear();
  if (cursor.atEnd())
    return false;
  const std::size_t mark = cursor.position();
  const bool endTag = cursor.peek() == '/';
  if (endTag)
    cursor.get();
  // peek() answers -1 at the end, which is no name start, so a lone "<" or "</" at the end of the
  // input answers false and does not throw.
  if (!isNameStart(cursor.peek())) {
    if (endTag)
      cursor.giveBack(1);
    return false;
  }
  cursor.takeWhile(isNameChar);
  name.assign(cursor.takenSince(mark));
  const int after = cursor.peek();
  const bool fitsEndTag = after == '>' || after == '/';
  // A start tag may go on with a blank, before attributes or its end. An end tag must be followed
  // directly by ">" or "/".
  const bool fits = endTag ? fitsEndTag : (fitsEndTag || isBlank(after));
  // No rewind happens on this path: when the exception unwinds read(), the cursor's destructor
  // commits at its position, so "<" and the name are consumed.
  if (after == kEndOfInput || !fits)
    throw KXException("incomplete tag '" + name + "'", __LINE__, "src");
  return true;
}

// Uses the token as scratch space and overwrites it, so a name or value still needed must have
// been moved out before.
bool KXDTDElementRead_Element::skipBlanks(KXDTDReadCursor &cursor) {
  readWhitespace(cursor, cursor.token());
  return !cursor.token().empty();
}

// Takes ">" or "/>", and nothing otherwise. A "/" without ">" right after it is given back, and
// since it cannot start an attribute name either, read() then rejects the whole tag.
bool KXDTDElementRead_Element::readTagEnd(KXDTDReadCursor &cursor) {
  cursor.token().clear();
  const int next = cursor.peek();
  if (next == '>') {
    cursor.get();
    return cursor.setToken(">");
  }
  if (next != '/')
    return false;
  cursor.get();
  if (cursor.peek() != '>') {
    cursor.giveBack(1);
    return false;
  }
  cursor.get();
  // Nothing in read() resets this mark; renew() does, so an object used again without it would
  // still count as self-closed.
  selfClosed_ = true;
  return cursor.setToken("/>");
}

bool KXDTDElementRead_Element::readAttributeName(KXDTDReadCursor &cursor) {
  std::string &name = cursor.token();
  name.clear();
  if (!isNameStart(cursor.peek()))
    return false;
  const std::size_t mark = cursor.position();
  cursor.takeWhile(isNameChar);
  name.assign(cursor.takenSince(mark));
  return true;
}

// Takes "=" and a quoted value and leaves the value without its quotes in the token. The quote
// must follow the "=" directly. The other kind of quote is ordinary text inside, as are ">" and
// line feeds.
bool KXDTDElementRead_Element::readAttributeValue(KXDTDReadCursor &cursor) {
  std::string &value = cursor.token();
  value.clear();
  if (cursor.peek() != '=')
    return false;
  cursor.get();
  const int quote = cursor.peek();
  if (quote != '"' && quote != '\'') {
    cursor.giveBack(1);
    return false;
  }
  cursor.get();
  // An unterminated value ends with the input; the tag then fails at its missing end.
  const std::size_t mark = cursor.position();
  // The quote is captured so that the value ends at the kind that opened it: for "it's" in double
  // quotes the apostrophe is kept.
  cursor.takeWhile([quote](int character) { return character != quote; });
  value.assign(cursor.takenSince(mark));
  if (cursor.peek() == quote)
    cursor.get();
  return true;
}

KXDTDElementRead *KXDTDElementRead_Element::read(KXDTDElementReader &reader) {
  // The first character decides most failures before a cursor is opened; the text stays empty
  // then, as after any failed read.
  if (!reader.hasMore() || reader.peekChar() != '<')
    return nullptr;
  KXDTDReadCursor cursor(reader);
  if (cursor.peek() != '<')
    return cursor.finish(false, this);
  cursor.get();
  if (!readTagName(cursor))
    return cursor.finish(false, this);
  KXDTDElementReader::Attributes &attributes = reader.attributes();
  // Cleared only after a tag name was accepted, so an attempt that fails before that leaves the
  // previous tag's attributes in the reader.
  attributes.clear();
  text_ = cursor.token();
  for (;;) {
    // The result is not used, because blanks between attributes are not required: in <a
    // b="1"c="2"> both b and c are read.
    skipBlanks(cursor);
    if (readTagEnd(cursor))
      return cursor.finish(true, this);
    if (!readAttributeName(cursor))
      return cursor.finish(false, this);
    // Moved out at once, because the token is about to receive the value.
    std::string name = std::move(cursor.token());
    if (cursor.peek() != '=') {
      // The flag separates an attribute written alone from one with an empty value: "checked" is
      // stored with true, checked="" with false, and both have an empty value string.
      attributes.emplace_back(std::move(name), std::string(), true);
      continue;
    }
    if (!readAttributeValue(cursor))
      return cursor.finish(false, this);
    attributes.emplace_back(std::move(name), std::move(cursor.token()), false);
  }
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_Element::clone() const {
  return std::make_unique<KXDTDElementRead_Element>();
}

KXDTDElementRead_WhitespaceCSS::KXDTDElementRead_WhitespaceCSS()
    : KXDTDElementRead("css_a_whitespace") {
  ownClass_ = &typeid(KXDTDElementRead_WhitespaceCSS);
}

KXDTDElementRead *KXDTDElementRead_WhitespaceCSS::read(KXDTDElementReader &reader) {
  // The first character decides most failures before a cursor is opened; the text stays empty
  // then, as after any failed read.
  if (!reader.hasMore() || !isBlank(reader.peekChar()))
    return nullptr;
  std::string_view taken;
  if (reader.takeDirectWhile(isBlank, taken)) {
    text_.assign(taken);
    return this;
  }
  KXDTDReadCursor cursor(reader);
  readWhitespace(cursor, text_);
  return cursor.finish(!text_.empty(), this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_WhitespaceCSS::clone() const {
  return std::make_unique<KXDTDElementRead_WhitespaceCSS>();
}

KXDTDElementRead_WhitespaceCSSHTMLComment::KXDTDElementRead_WhitespaceCSSHTMLComment()
    : KXDTDElementRead("css_aa_whitespace") {
  ownClass_ = &typeid(KXDTDElementRead_WhitespaceCSSHTMLComment);
}

// Consumes only the opening "<!--" and leaves the text empty even on success, so what follows it
// in a style sheet is read as ordinary style-sheet tokens. Success shows in the returned pointer,
// not in the text.
KXDTDElementRead *KXDTDElementRead_WhitespaceCSSHTMLComment::read(KXDTDElementReader &reader) {
  if (!reader.hasMore())
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  return cursor.finish(takeSequence(cursor, "<!--"), this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_WhitespaceCSSHTMLComment::clone() const {
  return std::make_unique<KXDTDElementRead_WhitespaceCSSHTMLComment>();
}

KXDTDElementRead_WhitespaceCSSHTMLCommentCloser::KXDTDElementRead_WhitespaceCSSHTMLCommentCloser()
    : KXDTDElementRead("css_aaa_whitespace") {
  ownClass_ = &typeid(KXDTDElementRead_WhitespaceCSSHTMLCommentCloser);
}

KXDTDElementRead *
KXDTDElementRead_WhitespaceCSSHTMLCommentCloser::read(KXDTDElementReader &reader) {
  if (!reader.hasMore())
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  return cursor.finish(takeSequence(cursor, "-->"), this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_WhitespaceCSSHTMLCommentCloser::clone() const {
  return std::make_unique<KXDTDElementRead_WhitespaceCSSHTMLCommentCloser>();
}

// Does not depend on the text, which stays empty even after a successful read.
bool KXDTDElementRead_WhitespaceCSSHTMLCommentCloser::isCloser() const { return true; }

KXDTDElementRead_CloserCSS::KXDTDElementRead_CloserCSS() : KXDTDElementRead("css_b_closer") {
  ownClass_ = &typeid(KXDTDElementRead_CloserCSS);
}

KXDTDElementRead *KXDTDElementRead_CloserCSS::read(KXDTDElementReader &reader) {
  if (!reader.hasMore())
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  if (cursor.peek() != '}')
    return cursor.finish(false, this);
  // Keeping the brace in the text matters: isCloser() recognises the token by it and answers false
  // for an object that has read nothing.
  appendChar(text_, cursor.get());
  return cursor.finish(true, this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_CloserCSS::clone() const {
  return std::make_unique<KXDTDElementRead_CloserCSS>();
}

bool KXDTDElementRead_CloserCSS::isCloser() const { return !text_.empty() && text_[0] == '}'; }

KXDTDElementRead_CommentCSS::KXDTDElementRead_CommentCSS() : KXDTDElementRead("css_c_comment") {
  ownClass_ = &typeid(KXDTDElementRead_CommentCSS);
}

KXDTDElementRead *KXDTDElementRead_CommentCSS::read(KXDTDElementReader &reader) {
  if (!reader.hasMore())
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  if (!takeSequence(cursor, "/*"))
    return cursor.finish(false, this);
  text_ = "/*";
  // The "*" of the opening "/*" does not count as the "*" of a closing "*/".
  bool afterStar = false;
  for (;;) {
    const int next = cursor.peek();
    if (next == kEndOfInput)
      return cursor.finish(false, this);
    appendChar(text_, cursor.get());
    if (afterStar && next == '/')
      return cursor.finish(true, this);
    afterStar = next == '*';
  }
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_CommentCSS::clone() const {
  return std::make_unique<KXDTDElementRead_CommentCSS>();
}

KXDTDElementRead_MediaQueryCSS::KXDTDElementRead_MediaQueryCSS()
    : KXDTDElementRead("css_d_mediaquery") {
  ownClass_ = &typeid(KXDTDElementRead_MediaQueryCSS);
}

KXDTDElementRead *KXDTDElementRead_MediaQueryCSS::read(KXDTDElementReader &reader) {
  if (!reader.hasMore())
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  // The "@" is only peeked at, so it becomes the first character of the text. "@media print {"
  // gives "@media print " with the trailing blank, and the brace is consumed but not stored.
  if (cursor.peek() != '@')
    return cursor.finish(false, this);
  return cursor.finish(readUpToOpeningBrace(cursor, text_), this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_MediaQueryCSS::clone() const {
  return std::make_unique<KXDTDElementRead_MediaQueryCSS>();
}

KXDTDElementRead_RuleCSS::KXDTDElementRead_RuleCSS() : KXDTDElementRead("css_e_rule") {
  ownClass_ = &typeid(KXDTDElementRead_RuleCSS);
}

KXDTDElementRead *KXDTDElementRead_RuleCSS::read(KXDTDElementReader &reader) {
  if (!reader.hasMore())
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  const int first = cursor.peek();
  // The characters a selector may begin with here; anything else, such as ":" or "[", is no match.
  const bool startsRule =
      isLetter(first) || first == '#' || first == '*' || first == '.' || first == '_';
  if (!startsRule)
    return cursor.finish(false, this);
  // The scan stops at nothing but "{". For "color:red; } p {" both this class and
  // KXDTDElementRead_PropertyCSS match, so the order in which a caller tries them decides which
  // token results.
  return cursor.finish(readUpToOpeningBrace(cursor, text_), this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_RuleCSS::clone() const {
  return std::make_unique<KXDTDElementRead_RuleCSS>();
}

KXDTDElementRead_PropertyCSS::KXDTDElementRead_PropertyCSS() : KXDTDElementRead("css_f_property") {
  ownClass_ = &typeid(KXDTDElementRead_PropertyCSS);
}

KXDTDElementRead *KXDTDElementRead_PropertyCSS::read(KXDTDElementReader &reader) {
  if (!reader.hasMore())
    return nullptr;
  KXDTDReadCursor cursor(reader);
  text_.clear();
  // Also guarantees that the text gets at least one character that is not blank, on which the
  // trimming at the end relies.
  if (!isNameStart(cursor.peek()))
    return cursor.finish(false, this);
  for (;;) {
    const int next = cursor.peek();
    if (next == kEndOfInput)
      return cursor.finish(false, this);
    if (next == ';') {
      // The semicolon is part of the text, so "color:red;" is kept as it stands, whereas a
      // declaration ended by "}" has none.
      appendChar(text_, cursor.get());
      return cursor.finish(true, this);
    }
    // The brace is not taken, so it remains in the input for KXDTDElementRead_CloserCSS.
    if (next == '}')
      break;
    appendChar(text_, cursor.get());
  }
  // Before a "}" the trailing blanks are no part of the declaration; they come again as the
  // next token.
  const std::size_t kept = text_.find_last_not_of(" \n\r\t") + 1;
  // Each character in the text was taken one by one, so the surplus length is exactly the number
  // to give back, and it has to be computed before the text is shortened. For "color: red }" the
  // text has 11 characters, kept is 10, and one blank goes back.
  cursor.giveBack(text_.size() - kept);
  text_.resize(kept);
  return cursor.finish(true, this);
}

std::unique_ptr<KXDTDElementRead> KXDTDElementRead_PropertyCSS::clone() const {
  return std::make_unique<KXDTDElementRead_PropertyCSS>();
}
