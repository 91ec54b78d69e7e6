// The stream and text sources of the markup reader and the read cursor.
#include "markup/kxdtdsource.h"

#include <iostream>
#include <string_view>

namespace {

// Feeds token readers one character at a time, from a stream or from a text in memory, and lets a
// token reader look ahead without losing what it rejects. A source answers peek and get with a
// byte value from 0 to 255, or -1 at the end. The cursor takes characters through its reader's
// getChar, or scans the reader's text in place, and moves its own position over what it took.
// Nothing is settled before the cursor is destroyed: it then commits the characters up to its
// position and returns the rest to the reader.
constexpr int kEndOfInput = -1;

} // namespace

KXDTDElementReaderStream::KXDTDElementReaderStream(std::istream *stream) : stream_(stream) {}

KXDTDElementReaderStream::~KXDTDElementReaderStream() = default;

// The flag comes up only when a read runs into the end. After the last byte has been taken, this
// can still answer false and good() true, so callers must be ready for -1 from the next read.
bool KXDTDElementReaderStream::atEnd() { return stream_ == nullptr || stream_->eof(); }

bool KXDTDElementReaderStream::good() { return stream_ != nullptr && stream_->good(); }

// The stream's int_type already delivers bytes as 0..255 and the end as EOF (-1).
int KXDTDElementReaderStream::peek() {
  if (stream_ == nullptr)
    return kEndOfInput;
  const auto character = stream_->peek();
  return character == std::istream::traits_type::eof() ? kEndOfInput : static_cast<int>(character);
}

int KXDTDElementReaderStream::get() {
  if (stream_ == nullptr)
    return kEndOfInput;
  const auto character = stream_->get();
  return character == std::istream::traits_type::eof() ? kEndOfInput : static_cast<int>(character);
}

KXDTDElementReaderString::KXDTDElementReaderString(const std::string *text,
                                                   std::size_t startPosition)
    : text_(text), position_(startPosition) {}

KXDTDElementReaderString::~KXDTDElementReaderString() = default;

// The comparison is >= because a start position beyond the text is accepted and simply counts as
// the end.
bool KXDTDElementReaderString::atEnd() { return text_ == nullptr || position_ >= text_->size(); }

bool KXDTDElementReaderString::good() { return text_ != nullptr && position_ < text_->size(); }

int KXDTDElementReaderString::peek() {
  if (atEnd())
    return kEndOfInput;
  // Without the unsigned cast, byte 0xFF would become -1 where char is signed and look like the
  // end of the input.
  return static_cast<unsigned char>((*text_)[position_]);
}

int KXDTDElementReaderString::get() {
  if (atEnd())
    return kEndOfInput;
  return static_cast<unsigned char>((*text_)[position_++]);
}

KXDTDReadCursor::KXDTDReadCursor(KXDTDElementReader &reader) : reader_(reader) {
  // A cursor opened on a reader that scans its text directly scans it too, unless another one
  // does already or characters wait delivered but not yet committed.
  if (reader.directData_ == nullptr || reader.directCursor_ != nullptr ||
      reader.directDelivered_ != reader.directNext_)
    return;
  direct_ = reinterpret_cast<const unsigned char *>(reader.directData_) + reader.directDelivered_;
  directAvailable_ = reader.directSize_ - reader.directDelivered_;
  // Registering here lets the reader find and detach this cursor, and keeps a second one from
  // scanning the text at the same time.
  reader.directCursor_ = this;
}

KXDTDReadCursor::~KXDTDReadCursor() {
  if (direct_ != nullptr) {
    // The same as consuming the taken text up to the position and giving the rest back.
    reader_.directCursor_ = nullptr;
    const std::size_t start = reader_.directDelivered_;
    // Look-ahead counts as taken from the source even when it is given back. With 10 characters
    // taken and position 4, the source stands at start + 10 while delivery resumes at start + 4.
    if (start + directTaken_ > reader_.directReached_)
      reader_._reachDirect(start + directTaken_);
    reader_.directNext_ = start + position_;
    reader_.directDelivered_ = start + position_;
    return;
  }
  if (taken_.empty())
    return;
  const std::string_view taken(taken_);
  // Consuming comes first: it drops no more than the pushback position allows, and giving back
  // moves that position.
  reader_.consume(taken.substr(0, position_));
  reader_.giveBack(taken.substr(position_));
}

void KXDTDReadCursor::_detach() {
  if (direct_ == nullptr)
    return;
  taken_.assign(reinterpret_cast<const char *>(direct_), directTaken_);
  reader_.directCursor_ = nullptr;
  // directNext_ stays behind, which marks these characters as delivered but not committed.
  // position_ keeps its value, because taken_ begins at the same character as direct_ did.
  reader_.directDelivered_ += directTaken_;
  if (reader_.directDelivered_ > reader_.directReached_)
    reader_._reachDirect(reader_.directDelivered_);
  direct_ = nullptr;
  directAvailable_ = 0;
  directTaken_ = 0;
}

const std::string &KXDTDReadCursor::taken() const {
  if (direct_ != nullptr)
    taken_.assign(reinterpret_cast<const char *>(direct_), directTaken_);
  return taken_;
}

int KXDTDReadCursor::get(bool eofOk) {
  if (direct_ != nullptr) {
    if (position_ < directAvailable_) {
      const int character = direct_[position_++];
      // directTaken_ is a high-water mark: characters read again after a giveBack do not raise it.
      if (position_ > directTaken_)
        directTaken_ = position_;
      return character;
    }
    if (!eofOk)
      std::cerr << "reading EOF is an error! ---> will become an exception" << std::endl;
    return kEndOfInput;
  }
  if (position_ < taken_.size())
    return static_cast<unsigned char>(taken_[position_++]);
  const int character = reader_.getChar();
  if (character == kEndOfInput) {
    if (!eofOk)
      std::cerr << "reading EOF is an error! ---> will become an exception" << std::endl;
    return kEndOfInput;
  }
  // Only reached with position_ at the end of taken_, so both grow together. The end of the input
  // is never stored.
  taken_.push_back(static_cast<char>(character));
  ++position_;
  return character;
}

int KXDTDReadCursor::peek() {
  if (direct_ != nullptr)
    return position_ < directAvailable_ ? direct_[position_] : kEndOfInput;
  if (position_ < taken_.size())
    return static_cast<unsigned char>(taken_[position_]);
  return reader_.peekChar();
}

void KXDTDReadCursor::giveBack(const std::string &text) { giveBack(text.size()); }

void KXDTDReadCursor::giveBack(std::size_t count) {
  if (position_ < count) {
    std::cerr << "error! can't give more back than read---> will become an exception... "
              << position_ << " vs. " << count << std::endl;
    return;
  }
  position_ -= count;
}

KXDTDElementRead *KXDTDReadCursor::finish(bool ok, KXDTDElementRead *result) {
  if (ok)
    return result;
  rewind();
  return nullptr;
}

bool KXDTDReadCursor::good() {
  if (direct_ != nullptr)
    return position_ < directAvailable_;
  return position_ < taken_.size() || reader_.hasMore();
}

bool KXDTDReadCursor::atEnd() {
  if (direct_ != nullptr)
    return position_ >= directAvailable_;
  return position_ >= taken_.size() && reader_.exhausted();
}

bool KXDTDReadCursor::setToken(const std::string &text) {
  token_ = text;
  return true;
}
