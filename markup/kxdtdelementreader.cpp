// The markup reader's character side, its set-up and the parse loop.
#include "markup/kxdtdelementreader.h"

#include "core/kxexception.h"
#include "markup/kxxmlelement.h"

#include <algorithm>
#include <utility>

namespace {

// Turns characters into an element tree. The reader delivers its pushback first and then the
// source, and the splitter lets the token readers of the document type in force try at the current
// position until one matches. The matched token then closes the current element or becomes a
// child, which may become current itself. Current element, document type name and saved outer
// names change together and outlive a parse() call, so input can also be read one token at a time.
constexpr int kEndOfInput = -1;

// Consumed pushback is dropped from the front once it is this long and at least half the
// pushback, so compaction stays linear in what was read.
constexpr std::size_t kPushbackCompactionThreshold = 4096;

// The counter includes line feeds taken in look-ahead and given back since, so the number can lie
// past the token at fault. KXXMLContentSplitter::parse() searches messages for the words "around
// line" to avoid a second suffix, so they must stay in this text.
std::string lineSuffix(const KXDTDElementReader &reader) {
  return " around line " + std::to_string(reader.line());
}

} // namespace

KXDTDElementReader::KXDTDElementReader() {
  const std::shared_ptr<const std::map<std::string, KXDTD>> standard = KXDTD_StandardSet();
  for (const auto &[name, dtd] : *standard)
    dtds_[name] = dtd;
}

KXDTDElementReader::~KXDTDElementReader() = default;

int KXDTDElementReader::peekChar() {
  if (pushbackPos_ < pushback_.size())
    return static_cast<unsigned char>(pushback_[pushbackPos_]);
  return peek();
}

int KXDTDElementReader::getChar() {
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

bool KXDTDElementReader::hasMore() { return pushbackPos_ < pushback_.size() || good(); }

// Not the opposite of hasMore(): a stream that has delivered its last byte stays good, and not at
// its end, until another read or peek hits the end.
bool KXDTDElementReader::exhausted() { return pushbackPos_ >= pushback_.size() && atEnd(); }

void KXDTDElementReader::consume(std::string_view consumed) {
  // Only delivered pushback can be dropped. With "ab" delivered from the pushback and "cd" from
  // the source, consuming "abc" drops two characters, as the third never was in the pushback.
  const std::size_t dropped = std::min(consumed.size(), pushbackPos_ - pushbackStart_);
  pushbackStart_ += dropped;
  _compactPushback();
}

void KXDTDElementReader::giveBack(std::string_view rest) {
  if (rest.empty())
    return;
  // Once consume() has run, the delivered run is this long only if the whole text came from the
  // pushback, so stepping back suffices. The text is not compared and must be what was read last.
  if (pushbackPos_ - pushbackStart_ >= rest.size()) {
    pushbackPos_ -= rest.size();
    return;
  }
  // The text reaches beyond the pushback delivered so far (it came partly from the source): it
  // becomes the new pushback, followed by what was not delivered yet.
  std::string renewed;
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
  // With 10000 characters stored, 4096 consumed ones stay (8192 < 10000), while 5000 are erased.
  if (pushbackStart_ < kPushbackCompactionThreshold || pushbackStart_ * 2 < pushback_.size())
    return;
  pushback_.erase(0, pushbackStart_);
  pushbackPos_ -= pushbackStart_;
  pushbackStart_ = 0;
}

std::string KXDTDElementReader::pushbackText() const { return pushback_.substr(pushbackStart_); }

std::uint64_t KXDTDElementReader::inputPosition() const {
  // Undelivered pushback was already counted when it left the source: after taking 5 characters
  // and giving 3 back, the next one has index 2.
  return sourceTaken_ - (pushback_.size() - pushbackPos_);
}

void KXDTDElementReader::markAbsentToEnd(char character, std::uint64_t from) {
  for (auto &[known, knownFrom] : absentToEnd_) {
    if (known == character) {
      // The smallest start covers the most: marks from 100 and then 40 leave 40, so position 70
      // counts as known.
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

KXDTD *KXDTDElementReader::dtd(const std::string &name) {
  const auto found = dtds_.find(name);
  return found == dtds_.end() ? nullptr : &found->second;
}

void KXDTDElementReader::setDTD(const KXDTD &dtd) { dtds_[dtd.name()] = dtd; }

KXXMLGenericElement *KXDTDElementReader::parse(const std::string &dtdName, bool onlyOne) {
  return splitter_.parse(*this, dtdName, onlyOne);
}

KXXMLContentSplitter::KXXMLContentSplitter()
    : top_(std::make_unique<KXXMLGenericElement>("KXXMLContentSplitter::TOP", true)),
      current_(top_.get()) {}

// Defined here because destroying top_ needs the complete element class, which the header only
// forward-declares.
KXXMLContentSplitter::~KXXMLContentSplitter() = default;

KXXMLGenericElement *KXXMLContentSplitter::parse(KXDTDElementReader &reader,
                                                 const std::string &dtdName, bool onlyOne) {
  if (current_ == nullptr)
    throw KXException("missing topelement", __LINE__, "src");
  // The argument counts only while no type is in force; a later call goes on in the type reached
  // so far.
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
  // An empty text in memory fails here, and so does a further call after its end; an empty stream
  // whose end flag is not yet set passes this check.
  if (!reader.hasMore())
    throw KXException("error in stream", __LINE__, "src");
  bool processedOne = false;
  for (;;) {
    if (processedOne && onlyOne)
      return;
    KXDTD *dtd = reader.dtd(dtdName_);
    if (dtd == nullptr)
      throw KXException("DTD '" + dtdName_ + "' not defined", __LINE__, "src");
    const std::set<std::string> *denied = dtd->deniedFor(current_->tagName());
    std::unique_ptr<KXDTDElementRead> *matched = nullptr;
    // The first match in name order wins. A reader that declines must leave the input as it found
    // it, or the next one would start at the wrong character.
    for (auto &[tokenName, prototype] : dtd->tokenReaders()) {
      if (denied != nullptr && denied->count(tokenName) != 0)
        continue;
      if (prototype != nullptr && prototype->read(reader) != nullptr) {
        matched = &prototype;
        break;
      }
    }
    if (matched == nullptr) {
      // This is a normal finish for a stream, whose end flag is set only once a token reader has
      // tried to read past the last byte.
      if (reader.exhausted())
        return;
      throw KXException("reading error ", __LINE__, "src");
    }
    // Must run before the clone replaces the token, since it works with references to the token's
    // name and text.
    _processToken(reader, **matched);
    // The next token of this kind is read by a fresh instance.
    *matched = (*matched)->clone();
    processedOne = true;
    if (reader.exhausted())
      return;
  }
}

void KXXMLContentSplitter::_leaveCurrent() {
  current_ = current_->parent();
  if (outerDTDNames_.empty()) {
    dtdName_ = current_->childDTD(std::string());
    return;
  }
  dtdName_ = std::move(outerDTDNames_.back());
  outerDTDNames_.pop_back();
}

void KXXMLContentSplitter::_processToken(KXDTDElementReader &reader, KXDTDElementRead &token) {
  const std::string &tokenName = token.tokenName();
  const std::string &text = token.text();
  try {
    // A void element ends with the next token, unless that token is its own end tag.
    const bool closesCurrent = token.isCloser() && token.closes(current_->tagName());
    KXDTD *dtd = reader.dtd(dtdName_);
    // With a void br open inside p, a text token completes br and goes to p, and the end tag of p
    // is compared with p. The end tag of br skips this step and closes br below.
    if (dtd != nullptr && dtd->isVoidElement(current_->tagName()) && !closesCurrent &&
        current_->parent() != nullptr) {
      current_->completed();
      _leaveCurrent();
      dtd = reader.dtd(dtdName_);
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

    const bool opensLevel = !token.selfClosed() && dtd->isNesting(tokenName);
    // At 2000 open levels another opener is refused before its element is made; elements that open
    // no level are still accepted.
    if (opensLevel && outerDTDNames_.size() >= kMaxNestingDepth)
      throw KXException("elements nested too deeply", __LINE__, "src");
    const KXDTDElementFactory *factory = dtd->elementFactory(tokenName);
    if (factory == nullptr || !*factory)
      throw KXException("element type '" + tokenName + "' not defined in DTD" + lineSuffix(reader),
                        __LINE__, "src");
    std::unique_ptr<KXXMLComplexElement> made((*factory)(text, *dtd));
    if (made == nullptr)
      throw KXException("problem in DTD with '" + tokenName + "'", __LINE__, "src");
    // The reader keeps the attributes of the last tag, so without the takesAttributes() test a
    // later token of another kind could receive them.
    if (token.takesAttributes() && !reader.attributes().empty()) {
      KXXMLGenericElement *withAttributes = made->asGenericElement();
      if (withAttributes == nullptr)
        throw KXException("element type '" + tokenName + "' not defined in DTD" +
                              lineSuffix(reader),
                          __LINE__, "src");
      for (const KXDTDTagAttribute &attribute : reader.attributes())
        withAttributes->setAttribute(attribute.name, attribute.noValue ? "true" : attribute.value);
    }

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

    if (!opensLevel) {
      element->completed();
      return;
    }
    // The outer name is saved before it changes: if an element in "html" answers "css" for its
    // children, "html" waits here until _leaveCurrent() restores it.
    outerDTDNames_.push_back(dtdName_);
    dtdName_ = element->childDTD(dtdName_);
    current_ = element;
  } catch (const KXException &) {
    throw;
  } catch (...) {
    throw KXException("element type '" + tokenName + "' not defined in DTD" + lineSuffix(reader),
                      __LINE__, "src");
  }
}
