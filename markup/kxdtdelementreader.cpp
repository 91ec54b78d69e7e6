// The markup reader's character side, its set-up and the parse loop.
#include "markup/kxdtdelementreader.h"

#include "core/kxexception.h"
#include "markup/kxdtdsource.h"
#include "markup/kxxmlelement.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>

namespace {

// Lies outside 0 to 255: characters are delivered as unsigned char, so a byte 0xFF arrives as 255
// and cannot be taken for the end of the input.
constexpr int kEndOfInput = -1;

// Consumed pushback is dropped from the front once it is this long and at least half the
// pushback, so compaction stays linear in what was read.
constexpr std::size_t kPushbackCompactionThreshold = 4096;

// First characters a token reader can match.
constexpr std::uint8_t kAnyStart = 0;
constexpr std::uint8_t kTagStart = 1;         // "<" and "/", a letter or "_"
constexpr std::uint8_t kBlankStart = 2;       // space, TAB, line feed, carriage return
constexpr std::uint8_t kTextStart = 3;        // anything else but the end
constexpr std::uint8_t kDeclarationStart = 4; // "<!"
constexpr std::uint8_t kProcInstStart = 5;    // "<?"

// Form feed and vertical tab are not blank here, so mayStartWith() counts them as the start of
// text.
bool isBlank(int character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

// Only this library's readers are known; they fail on any other first character without taking
// anything.
std::uint8_t startClassOf(const KXDTDElementRead &prototype) {
  // The dynamic class is compared exactly. A class derived from one of these readers ends at
  // kAnyStart and is asked whatever comes next, since nothing is known here about the characters
  // it accepts.
  const std::type_info &type = typeid(prototype);
  if (type == typeid(KXDTDElementRead_Element))
    return kTagStart;
  if (type == typeid(KXDTDElementRead_Comment) || type == typeid(KXDTDElementRead_Doctype))
    return kDeclarationStart;
  if (type == typeid(KXDTDElementRead_ProcInst))
    return kProcInstStart;
  if (type == typeid(KXDTDElementRead_WhitespaceText) ||
      type == typeid(KXDTDElementRead_WhitespaceCSS))
    return kBlankStart;
  if (type == typeid(KXDTDElementRead_Text))
    return kTextStart;
  return kAnyStart;
}

// False has to be certain, because the caller then skips the reader; true just means the reader is
// worth asking. An `after` of kEndOfInput fits none of the "<" classes, so a lone "<" at the end
// rules them all out.
bool mayStartWith(std::uint8_t start, int character, int after) {
  switch (start) {
  case kTagStart:
    return character == '<' && (after == '/' || after == '_' || (after >= 'a' && after <= 'z') ||
                                (after >= 'A' && after <= 'Z'));
  case kDeclarationStart:
    return character == '<' && after == '!';
  case kProcInstStart:
    return character == '<' && after == '?';
  case kBlankStart:
    return isBlank(character);
  case kTextStart:
    return character != kEndOfInput && character != '<' && !isBlank(character);
  default:
    return true;
  }
}

// A name's length, first and last character, to pass over most names without comparing them.
std::uint32_t nameKey(const std::string &name) {
  // front() and back() need a non-empty name. 0 is free for the empty one, as other keys carry a
  // length of at least 1 in their upper bits.
  if (name.empty())
    return 0;
  // The cap keeps the length within the 16 bits above the two characters. "br" gives 2, 0x62 and
  // 0x72, that is 0x00026272. "bar" and "bxr" share 0x00036272, so equal keys still need a
  // comparison of the names.
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), 0xffff));
  return length << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(name.front())) << 8 |
         static_cast<unsigned char>(name.back());
}

// Equal texts; short ones compared here without a call.
bool sameShortText(const std::string &left, const std::string &right) {
  const std::size_t size = left.size();
  if (size != right.size())
    return false;
  if (size > 16)
    return left == right;
  for (std::size_t index = 0; index < size; ++index)
    if (left[index] != right[index])
      return false;
  return true;
}

// KXXMLContentSplitter::parse() searches messages for "around line" to see whether this suffix is
// there already, so the wording has to match in both places.
std::string lineSuffix(const KXDTDElementReader &reader) {
  return " around line " + std::to_string(reader.line());
}

} // namespace

// The document types are copied, so changes made through dtd() or setDTD() stay within this
// reader. The local shared_ptr keeps the set alive during the loop even if another HTML part is
// registered meanwhile.
KXDTDElementReader::KXDTDElementReader() {
  const std::shared_ptr<const std::map<std::string, KXDTD>> standard = KXDTD_StandardSet();
  for (const auto &[name, dtd] : *standard)
    dtds_[name] = dtd;
}

KXDTDElementReader::~KXDTDElementReader() = default;

void KXDTDElementReader::_reachDirect(std::size_t reached) { directReached_ = reached; }

// In direct mode line feeds are counted on demand: the range from directCounted_ to directReached_
// is scanned once and then marked as counted. For "a\nb\nc" read from offset 0, a call with
// directReached_ at 3 adds 1; with it at 5 the next call scans offsets 3 and 4 and adds 1 more.
std::uint64_t KXDTDElementReader::line() const {
  if (directData_ == nullptr || directCounted_ >= directReached_)
    return line_;
  const char *scan = directData_ + directCounted_;
  const char *end = directData_ + directReached_;
  while (scan < end) {
    const void *lineFeed = std::memchr(scan, '\n', static_cast<std::size_t>(end - scan));
    if (lineFeed == nullptr)
      break;
    ++line_;
    scan = static_cast<const char *>(lineFeed) + 1;
  }
  directCounted_ = directReached_;
  return line_;
}

void KXDTDElementReader::_detachDirectCursor() {
  if (directCursor_ != nullptr)
    directCursor_->_detach();
}

// Direct mode reads from one block of memory through offsets that keep the order directNext_
// (consumed up to here), directDelivered_ (handed out), directReached_ (taken from the source),
// directSize_. It is not entered while unconsumed pushback remains, because that text is not part
// of the block.
void KXDTDElementReader::_enterDirect() {
  if (directData_ != nullptr || pushbackStart_ != pushback_.size())
    return;
  std::size_t start = 0;
  if (auto *textSource = dynamic_cast<KXDTDElementReaderString *>(this)) {
    if (textSource->text_ == nullptr || textSource->position_ > textSource->text_->size())
      return;
    directData_ = textSource->text_->data();
    directSize_ = textSource->text_->size();
    start = textSource->position_;
  } else if (auto *streamSource = dynamic_cast<KXDTDElementReaderStream *>(this)) {
    // Only a stream that can go back to where the reader stopped is read ahead.
    std::istream *stream = streamSource->stream_;
    if (stream == nullptr || !stream->good())
      return;
    const std::istream::pos_type streamStart = stream->tellg();
    if (streamStart == std::istream::pos_type(-1))
      return;
    // Reading from the buffer itself leaves the stream's state flags alone, so meeting the end
    // here does not set eofbit or failbit.
    std::streambuf *buffer = stream->rdbuf();
    std::string rest;
    char chunk[16384];
    for (std::streamsize got = buffer->sgetn(chunk, sizeof chunk); got > 0;
         got = buffer->sgetn(chunk, sizeof chunk))
      rest.append(chunk, static_cast<std::size_t>(got));
    if (rest.empty()) {
      // Left to the stream itself, which reports its end as it does.
      stream->seekg(streamStart);
      return;
    }
    directBuffer_.swap(rest);
    directStreamStart_ = streamStart;
    // Taken after the swap: a short string may keep its characters inside the object, so a pointer
    // into `rest` would not lead to directBuffer_.
    directData_ = directBuffer_.data();
    directSize_ = directBuffer_.size();
  } else {
    return;
  }
  pushback_.clear();
  pushbackStart_ = 0;
  pushbackPos_ = 0;
  directNext_ = directDelivered_ = directReached_ = directCounted_ = start;
  // Offsets count from the start of the whole text for a text source and from streamStart for a
  // stream. Subtracting `start` makes directOrigin_ plus an offset the input position: with 30
  // characters taken and a start of 10, offset 12 is position 32.
  directOrigin_ = sourceTaken_ - start;
}

void KXDTDElementReader::_leaveDirect() {
  if (directData_ == nullptr)
    return;
  // Detaching the cursor and counting the lines come first, while the block and its offsets still
  // exist. Line feeds not counted by now would be missing from line_ afterwards.
  _detachDirectCursor();
  line();
  // With directNext_ 4, directDelivered_ 6 and directReached_ 9 the pushback holds the five
  // characters 4 to 8 and pushbackPos_ is 2, so three characters are delivered before the source
  // goes on at 9. inputPosition() answers directOrigin_ + 6 before and after.
  pushback_.assign(directData_ + directNext_, directReached_ - directNext_);
  pushbackStart_ = 0;
  pushbackPos_ = directDelivered_ - directNext_;
  sourceTaken_ = directOrigin_ + directReached_;
  if (auto *textSource = dynamic_cast<KXDTDElementReaderString *>(this)) {
    textSource->position_ = directReached_;
  } else if (auto *streamSource = dynamic_cast<KXDTDElementReaderStream *>(this)) {
    // The stream goes on where the reader's source stands; at its end it knows it is there.
    std::istream *stream = streamSource->stream_;
    // The flags are reset first because seekg() does not move a stream whose failbit is set.
    stream->clear();
    stream->seekg(directStreamStart_ + static_cast<std::streamoff>(directReached_));
    if (directReached_ == directSize_)
      stream->peek();
    std::string().swap(directBuffer_);
  }
  directData_ = nullptr;
  directSize_ = directNext_ = directDelivered_ = directReached_ = directCounted_ = 0;
}

int KXDTDElementReader::peekChar() {
  if (directData_ != nullptr) {
    _detachDirectCursor();
    // directReached_ stays where it is, so a line feed that was just peeked at is not counted by
    // line() yet.
    return directDelivered_ < directSize_
               ? static_cast<unsigned char>(directData_[directDelivered_])
               : kEndOfInput;
  }
  if (pushbackPos_ < pushback_.size())
    return static_cast<unsigned char>(pushback_[pushbackPos_]);
  return peek();
}

int KXDTDElementReader::getChar() {
  if (directData_ != nullptr) {
    _detachDirectCursor();
    if (directDelivered_ >= directSize_)
      return kEndOfInput;
    // Characters delivered again after giveBack() lie below directReached_ and leave it unchanged,
    // which keeps their line feeds from being counted twice.
    if (directDelivered_ == directReached_)
      _reachDirect(directReached_ + 1);
    return static_cast<unsigned char>(directData_[directDelivered_++]);
  }
  // sourceTaken_ and line_ follow the source alone, so characters from the pushback change
  // neither.
  if (pushbackPos_ < pushback_.size())
    return static_cast<unsigned char>(pushback_[pushbackPos_++]);
  const int character = get();
  if (character == kEndOfInput)
    return kEndOfInput;
  ++sourceTaken_;
  if (character == '\n')
    ++line_;
  return character;
}

std::size_t KXDTDElementReader::_directDelivered() const {
  // What an open cursor has taken counts as delivered.
  return directDelivered_ + (directCursor_ != nullptr ? directCursor_->directTaken_ : 0);
}

bool KXDTDElementReader::hasMore() {
  if (directData_ != nullptr)
    return _directDelivered() < directSize_;
  return pushbackPos_ < pushback_.size() || good();
}

// In direct mode this is the exact opposite of hasMore(). Otherwise good() and atEnd() are
// separate questions to the source, so one method cannot stand in for the negation of the other.
bool KXDTDElementReader::exhausted() {
  if (directData_ != nullptr)
    return _directDelivered() >= directSize_;
  return pushbackPos_ >= pushback_.size() && atEnd();
}

// The length of `consumed` matters, its text is not compared. It is limited to what was delivered
// and not yet consumed: with directNext_ 4 and directDelivered_ 6, five characters move
// directNext_ to 6.
void KXDTDElementReader::consume(std::string_view consumed) {
  if (directData_ != nullptr) {
    _detachDirectCursor();
    directNext_ += std::min(consumed.size(), directDelivered_ - directNext_);
    return;
  }
  const std::size_t dropped = std::min(consumed.size(), pushbackPos_ - pushbackStart_);
  pushbackStart_ += dropped;
  _compactPushback();
}

// Where enough delivered, unconsumed text is at hand, the position just steps back by the length
// of `rest`, and the stored characters are delivered again, not those of `rest`. Such a caller has
// to pass the text it has just read.
void KXDTDElementReader::giveBack(std::string_view rest) {
  if (rest.empty())
    return;
  if (directData_ != nullptr) {
    _detachDirectCursor();
    if (directDelivered_ - directNext_ >= rest.size()) {
      directDelivered_ -= rest.size();
      return;
    }
    // Text of the caller's own goes in front: the reader continues character by character.
    _leaveDirect();
  }
  if (pushbackPos_ - pushbackStart_ >= rest.size()) {
    pushbackPos_ -= rest.size();
    return;
  }
  // The text reaches beyond the pushback delivered so far (it came partly from the source): it
  // becomes the new pushback, followed by what was not delivered yet.
  std::string renewed;
  // For a pushback "abcdef" with two characters delivered, giving back "xyab" makes "xyabcdef",
  // read from its front. The delivered "ab" is not copied from the old pushback, since `rest`
  // takes its place.
  renewed.reserve(rest.size() + (pushback_.size() - pushbackPos_));
  renewed.append(rest);
  renewed.append(pushback_, pushbackPos_, std::string::npos);
  pushback_.swap(renewed);
  pushbackStart_ = 0;
  pushbackPos_ = 0;
}

void KXDTDElementReader::_compactPushback() {
  if (pushbackStart_ == pushback_.size()) {
    pushback_.clear();
    pushbackStart_ = 0;
    pushbackPos_ = 0;
    return;
  }
  // A pushbackStart_ of 4096 in 10000 characters is kept, as 8192 is below 10000; in 8000
  // characters the front is erased and 3904 remain. pushbackPos_ counts from the same front and
  // has to move by the same amount.
  if (pushbackStart_ < kPushbackCompactionThreshold || pushbackStart_ * 2 < pushback_.size())
    return;
  pushback_.erase(0, pushbackStart_);
  pushbackPos_ -= pushbackStart_;
  pushbackStart_ = 0;
}

std::string KXDTDElementReader::pushbackText() const {
  if (directData_ != nullptr) {
    // An open cursor may have gone past directReached_, which has not been told yet; the further
    // of the two ends the text.
    const std::size_t reached = std::max(directReached_, _directDelivered());
    return std::string(directData_ + directNext_, reached - directNext_);
  }
  return pushback_.substr(pushbackStart_);
}

std::size_t KXDTDElementReader::pushbackPosition() const {
  if (directData_ != nullptr)
    return _directDelivered() - directNext_;
  return pushbackPos_ - pushbackStart_;
}

std::uint64_t KXDTDElementReader::inputPosition() const {
  if (directData_ != nullptr)
    return directOrigin_ + _directDelivered();
  return sourceTaken_ - (pushback_.size() - pushbackPos_);
}

void KXDTDElementReader::markAbsentToEnd(char character, std::uint64_t from) {
  for (auto &[known, knownFrom] : absentToEnd_) {
    if (known == character) {
      // The lower position says more: absence from 100 to the end includes absence from 250.
      // knownAbsentToEnd() then answers true from 100 on and false before it.
      knownFrom = std::min(knownFrom, from);
      return;
    }
  }
  absentToEnd_.emplace_back(character, from);
}

bool KXDTDElementReader::knownAbsentToEnd(char character) const {
  for (const auto &[known, knownFrom] : absentToEnd_) {
    if (known == character)
      return inputPosition() >= knownFrom;
  }
  return false;
}

// Looks ahead without moving an offset. On false both outputs are left as they were, so the caller
// must test the answer before using them.
bool KXDTDElementReader::knownNext(int &character, int &after) const {
  if (directData_ == nullptr || directCursor_ != nullptr)
    return false;
  const std::size_t at = directDelivered_;
  character = at < directSize_ ? static_cast<unsigned char>(directData_[at]) : kEndOfInput;
  after = at + 1 < directSize_ ? static_cast<unsigned char>(directData_[at + 1]) : kEndOfInput;
  return true;
}

// Moves directReached_ but not directDelivered_: the characters show up in pushbackText() and
// line() and are still the next to be delivered.
void KXDTDElementReader::markLookedAt(std::size_t count) {
  if (directData_ == nullptr || directCursor_ != nullptr)
    return;
  const std::size_t reached = std::min(directDelivered_ + count, directSize_);
  if (reached > directReached_)
    _reachDirect(reached);
}

// find() leaves the map unchanged for an unknown name. The pointer leads into the reader's own
// map, so the caller does not own the document type.
KXDTD *KXDTDElementReader::dtd(const std::string &name) {
  const auto found = dtds_.find(name);
  return found == dtds_.end() ? nullptr : &found->second;
}

void KXDTDElementReader::setDTD(const KXDTD &dtd) { dtds_[dtd.name()] = dtd; }

// Direct mode is left on both paths, so the source stands at the right place for character-wise
// reading afterwards, even when parsing failed. The result still belongs to the splitter.
KXXMLGenericElement *KXDTDElementReader::parse(const std::string &dtdName, bool onlyOne) {
  _enterDirect();
  try {
    KXXMLGenericElement *top = splitter_.parse(*this, dtdName, onlyOne);
    _leaveDirect();
    return top;
  } catch (...) {
    _leaveDirect();
    throw;
  }
}

// current_ is initialised from top_, so top_ has to be declared before it in the class.
KXXMLContentSplitter::KXXMLContentSplitter()
    : top_(std::make_unique<KXXMLGenericElement>("KXXMLContentSplitter::TOP", true)),
      current_(top_.get()) {}

KXXMLContentSplitter::~KXXMLContentSplitter() = default;

// The tree, current_ and dtdName_ outlive the call: a later parse goes on inside the element that
// is still open, and its `dtdName` is ignored once a name is set.
KXXMLGenericElement *KXXMLContentSplitter::parse(KXDTDElementReader &reader,
                                                 const std::string &dtdName, bool onlyOne) {
  if (current_ == nullptr)
    throw KXException("missing topelement", __LINE__, "src");
  // Document types may have been changed between two parses.
  dtdKnown_ = false;
  compiled_.clear();
  compiledNow_ = nullptr;
  voidCheckedFor_ = nullptr;
  // outerDTDNames_ is kept, so levels left open by an earlier parse have a name but no stored
  // check. _leaveCurrent() allows for that by testing both stacks separately.
  outerVoidChecks_.clear();
  if (dtdName_.empty()) {
    dtdName_ = dtdName;
    top_->childDTD(dtdName_);
  }
  if (dtdName_.empty())
    throw KXException("DTD can't be empty", __LINE__, "src");
  try {
    _parseTokens(reader, onlyOne);
  } catch (const KXException &failure) {
    const std::string message = failure.what();
    if (message.find("around line") != std::string::npos)
      throw;
    throw KXException(message + lineSuffix(reader), failure.detail());
  } catch (...) {
    throw KXException("catched an error while processing input", __LINE__, "src");
  }
  return top_.get();
}

void KXXMLContentSplitter::_parseTokens(KXDTDElementReader &reader, bool onlyOne) {
  if (!reader.hasMore())
    throw KXException("error in stream", __LINE__, "src");
  bool processedOne = false;
  for (;;) {
    if (processedOne && onlyOne)
      return;
    // Asked again for each token, because the token before may have entered or left an element
    // with another document type.
    KXDTD *dtd = _currentDTD(reader);
    if (dtd == nullptr)
      throw KXException("DTD '" + dtdName_ + "' not defined", __LINE__, "src");
    const std::set<std::string> *denied = dtd->deniedFor(current_->tagName());
    CompiledDTD &compiled = compiledNow_ != nullptr && compiledNow_->dtd == dtd &&
                                    compiledNow_->kinds.size() == dtd->tokenReaders().size()
                                ? *compiledNow_
                                : _compiled(*dtd);
    // A reader of this library that cannot start with the next character would only look at it
    // and fail, so it is not asked.
    int next = 0;
    int after = 0;
    const bool nextKnown = reader.knownNext(next, after);
    TokenKind *matched = nullptr;
    for (TokenKind &kind : compiled.kinds) {
      if (denied != nullptr && denied->count(*kind.tokenName) != 0)
        continue;
      // kind.prototype points at the map's own unique_ptr, so an instance replaced by clone()
      // below is seen here without rebuilding the table.
      KXDTDElementRead *prototype = kind.prototype->get();
      if (prototype == nullptr)
        continue;
      if (nextKnown) {
        // The start class is worked out once per instance; startOf is null at first, and a
        // replaced instance at another address is classified again.
        if (kind.startOf != prototype) {
          kind.start = startClassOf(*prototype);
          kind.startOf = prototype;
        }
        if (!mayStartWith(kind.start, next, after)) {
          // The markup readers take a "<" before they see that the character after it is not
          // theirs; what they took counts as looked at.
          if (next == '<' && kind.start != kBlankStart && kind.start != kTextStart)
            reader.markLookedAt(1);
          continue;
        }
      }
      // The first reader to answer non-null wins, so the order of the token names decides between
      // readers that match the same text.
      if (prototype->read(reader) != nullptr) {
        matched = &kind;
        break;
      }
    }
    if (matched == nullptr) {
      // Finding no token is an ordinary end when the input is used up and an error anywhere else.
      if (reader.exhausted())
        return;
      throw KXException("reading error ", __LINE__, "src");
    }
    std::unique_ptr<KXDTDElementRead> &token = *matched->prototype;
    _processToken(reader, *token, *matched);
    // The next token of this kind is read by a fresh instance (one of this library's classes is
    // made fresh in place).
    if (!token->renew())
      token = token->clone();
    processedOne = true;
    if (reader.exhausted())
      return;
  }
}

// A null result is remembered too. dtdKnown_ is reset by _setDTDName() when the name changes and
// by parse() at its start.
KXDTD *KXXMLContentSplitter::_currentDTD(KXDTDElementReader &reader) {
  if (!dtdKnown_) {
    dtd_ = reader.dtd(dtdName_);
    dtdKnown_ = true;
  }
  return dtd_;
}

KXXMLContentSplitter::CompiledDTD &KXXMLContentSplitter::_compiled(KXDTD &dtd) {
  if (compiledNow_ == nullptr || compiledNow_->dtd != &dtd) {
    compiledNow_ = nullptr;
    for (const auto &known : compiled_)
      if (known->dtd == &dtd)
        compiledNow_ = known.get();
  }
  // Made again when the document type's readers changed in between.
  if (compiledNow_ != nullptr && compiledNow_->kinds.size() == dtd.tokenReaders().size())
    return *compiledNow_;
  if (compiledNow_ == nullptr) {
    // Held by unique_ptr so that the entries keep their addresses when the vector grows;
    // _parseTokens() keeps a reference to one while _processToken() may add another.
    compiled_.push_back(std::make_unique<CompiledDTD>());
    compiledNow_ = compiled_.back().get();
    compiledNow_->dtd = &dtd;
  }
  compiledNow_->kinds.clear();
  compiledNow_->voidKeys.clear();
  for (const std::string &name : dtd.voidElements())
    compiledNow_->voidKeys.push_back(nameKey(name));
  // The kinds hold addresses of the map's keys and readers. Nodes of a std::map do not move, so
  // adding other readers leaves these addresses valid.
  for (auto &[tokenName, prototype] : dtd.tokenReaders())
    compiledNow_->kinds.push_back({&tokenName, &prototype, dtd.elementFactory(tokenName),
                                   dtd.isNesting(tokenName), kAnyStart, nullptr});
  return *compiledNow_;
}

bool KXXMLContentSplitter::_currentIsVoid(KXDTD *dtd) {
  if (voidCheckedFor_ != current_ || voidCheckedIn_ != dtd) {
    currentIsVoid_ = false;
    if (dtd != nullptr) {
      const CompiledDTD &compiled = _compiled(*dtd);
      const std::string &tag = current_->tagName();
      const std::uint32_t key = nameKey(tag);
      for (const std::uint32_t voidKey : compiled.voidKeys) {
        // The key is a filter that may match by chance; isVoidElement() then decides by the whole
        // name. It searches all void elements, so one matching key is enough to stop.
        if (voidKey == key) {
          currentIsVoid_ = dtd->isVoidElement(tag);
          break;
        }
      }
    }
    voidCheckedFor_ = current_;
    voidCheckedIn_ = dtd;
  }
  return currentIsVoid_;
}

// The callers make sure that current_ has a parent. The document type name and the void check
// saved when the level was opened are put back, so the parent need not be checked again after each
// child.
void KXXMLContentSplitter::_leaveCurrent() {
  current_ = current_->parent();
  std::string outer;
  if (outerDTDNames_.empty()) {
    outer = current_->childDTD(std::string());
  } else {
    outer = std::move(outerDTDNames_.back());
    outerDTDNames_.pop_back();
  }
  if (!outerVoidChecks_.empty()) {
    const VoidCheck &check = outerVoidChecks_.back();
    voidCheckedFor_ = check.element;
    voidCheckedIn_ = check.dtd;
    currentIsVoid_ = check.isVoid;
    outerVoidChecks_.pop_back();
  }
  _setDTDName(std::move(outer));
}

void KXXMLContentSplitter::_setDTDName(std::string name) {
  // An unchanged name keeps the document type already looked up.
  if (sameShortText(name, dtdName_))
    return;
  dtdName_ = std::move(name);
  dtdKnown_ = false;
}

void KXXMLContentSplitter::_processToken(KXDTDElementReader &reader, KXDTDElementRead &token,
                                         const TokenKind &kind) {
  const std::string &tokenName = token.tokenName();
  const std::string &text = token.text();
  try {
    // A void element ends with the next token, unless that token is its own end tag.
    KXDTD *dtd = _currentDTD(reader);
    const KXDTD *readIn = dtd;
    const bool currentIsVoid =
        voidCheckedFor_ == current_ && voidCheckedIn_ == dtd ? currentIsVoid_ : _currentIsVoid(dtd);
    // With br a void element, "<p><br></p>" leaves br first, and the end tag then closes p. In
    // "<br></br>" the end tag closes br itself and is handled below. The top element has no parent
    // and is not left.
    if (currentIsVoid && current_->parent() != nullptr &&
        !(token.isCloser() && token.closes(current_->tagName()))) {
      current_->completed();
      _leaveCurrent();
      dtd = _currentDTD(reader);
    }
    if (dtd == nullptr)
      throw KXException("DTD '" + dtdName_ + "' not defined", __LINE__, "src");

    if (token.isCloser()) {
      current_->completed();
      if (current_->parent() == nullptr || !token.closes(current_->tagName()))
        throw KXException("wrong closing tag '" + text + "' instead '/" + current_->tagName() +
                              "'" + lineSuffix(reader),
                          __LINE__, "src");
      _leaveCurrent();
      return;
    }

    // The kind was found in the document type the token was read in; after a void element has
    // been left the parent's may be another one.
    // A reader of this library keeps the name it was entered under.
    const bool sameDTD = dtd == readIn && ((kind.start != kAnyStart && kind.startOf == &token) ||
                                           sameShortText(*kind.tokenName, tokenName));
    const bool nesting = sameDTD ? kind.nesting : dtd->isNesting(tokenName);
    const bool opensLevel = !token.selfClosed() && nesting;
    // outerDTDNames_ holds one name per open level. Testing before the factory runs means nothing
    // has been made or attached when this throws.
    if (opensLevel && outerDTDNames_.size() >= kMaxNestingDepth)
      throw KXException("elements nested too deeply", __LINE__, "src");
    const KXDTDElementFactory *factory = sameDTD ? kind.factory : dtd->elementFactory(tokenName);
    // An empty std::function would throw bad_function_call when called, so a token whose factory
    // was left empty is reported here in the same way as an unregistered one.
    if (factory == nullptr || !*factory)
      throw KXException("element type '" + tokenName + "' not defined in DTD" + lineSuffix(reader),
                        __LINE__, "src");
    std::unique_ptr<KXXMLComplexElement> made((*factory)(text, *dtd));
    if (made == nullptr)
      throw KXException("problem in DTD with '" + tokenName + "'", __LINE__, "src");
    if (token.takesAttributes() && !reader.attributes().empty()) {
      KXXMLGenericElement *withAttributes = made->asGenericElement();
      if (withAttributes == nullptr)
        throw KXException("element type '" + tokenName + "' not defined in DTD" +
                              lineSuffix(reader),
                          __LINE__, "src");
      // Room for the names the element does not hold yet, in one step.
      std::size_t added = 0;
      // A name that occurs twice in the tag is counted twice, so the number can exceed what is
      // needed.
      for (const KXDTDTagAttribute &attribute : reader.attributes())
        if (!withAttributes->hasAttribute(attribute.name))
          ++added;
      if (added != 0)
        withAttributes->reserveAttributes(added);
      // An attribute without a value gets the text "true": "<input disabled>" sets disabled to
      // "true".
      for (const KXDTDTagAttribute &attribute : reader.attributes())
        withAttributes->setAttribute(attribute.name, attribute.noValue ? "true" : attribute.value);
    }

    // Kept as a plain pointer because `made` gives up ownership once the parent has the element,
    // which is still needed below.
    KXXMLComplexElement *element = made.get();
    try {
      current_->appendChild(element);
    } catch (...) {
      // A child refused after insertion belongs to the parent already.
      if (element->parent() == current_)
        made.release();
      throw;
    }
    made.release();

    // An element that opens no level is complete at once; one that does is completed when its end
    // tag arrives or, if void, at the next token.
    if (!opensLevel) {
      element->completed();
      return;
    }
    // Both saves describe the parent and must come before _setDTDName() and the change of
    // current_. _leaveCurrent() takes them off in step.
    outerDTDNames_.push_back(dtdName_);
    outerVoidChecks_.push_back({voidCheckedFor_, voidCheckedIn_, currentIsVoid_});
    _setDTDName(element->childDTD(dtdName_));
    current_ = element;
  } catch (const KXException &) {
    throw;
  } catch (...) {
    throw KXException("element type '" + tokenName + "' not defined in DTD" + lineSuffix(reader),
                      __LINE__, "src");
  }
}
