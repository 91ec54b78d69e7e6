// The stream and text sources of the markup reader and the read cursor.
#include "markup/kxdtdsource.h"

#include <iostream>
#include <string_view>

namespace {

// Supplies the markup reader with characters from a stream or a text and lets a token reader look
// ahead on them. A cursor keeps what it takes from the reader, so moving back only changes its
// position. When it is destroyed, the characters before that position count as used and the rest
// return to the reader, where the next cursor finds them.
constexpr int kEndOfInput = -1;

} // namespace

KXDTDElementReaderStream::KXDTDElementReaderStream(std::istream *stream) : stream_(stream) {}

KXDTDElementReaderStream::~KXDTDElementReaderStream() = default;

// A stream that failed without reaching its end is neither good nor at its end.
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

// A start position beyond the text counts as the end.
bool KXDTDElementReaderString::atEnd() { return text_ == nullptr || position_ >= text_->size(); }

bool KXDTDElementReaderString::good() { return text_ != nullptr && position_ < text_->size(); }

int KXDTDElementReaderString::peek() {
  if (atEnd())
    return kEndOfInput;
  // Without the cast, byte 0xFF would read as -1, the end mark, where char is signed.
  return static_cast<unsigned char>((*text_)[position_]);
}

int KXDTDElementReaderString::get() {
  if (atEnd())
    return kEndOfInput;
  return static_cast<unsigned char>((*text_)[position_++]);
}

KXDTDReadCursor::KXDTDReadCursor(KXDTDElementReader &reader) : reader_(reader) {}

KXDTDReadCursor::~KXDTDReadCursor() {
  if (taken_.empty())
    return;
  const std::string_view taken(taken_);
  // consume() must come first. With "abc" from the pushback, "d" from the source and position 3,
  // it empties the pushback and "d" becomes the new one; giving back first would step the old
  // pushback back to "c".
  reader_.consume(taken.substr(0, position_));
  reader_.giveBack(taken.substr(position_));
}

int KXDTDReadCursor::get(bool eofOk) {
  if (position_ < taken_.size())
    return static_cast<unsigned char>(taken_[position_++]);
  const int character = reader_.getChar();
  // The end is not kept in taken_, so giving back one character after it returns the last real
  // one.
  if (character == kEndOfInput) {
    if (!eofOk)
      std::cerr << "reading EOF is an error! ---> will become an exception" << std::endl;
    return kEndOfInput;
  }
  taken_.push_back(static_cast<char>(character));
  ++position_;
  return character;
}

int KXDTDReadCursor::peek() {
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
  // From position 0 the destructor gives back everything, so the next token reader starts at the
  // same character.
  rewind();
  return nullptr;
}

bool KXDTDReadCursor::good() { return position_ < taken_.size() || reader_.hasMore(); }

bool KXDTDReadCursor::atEnd() { return position_ >= taken_.size() && reader_.exhausted(); }

bool KXDTDReadCursor::setToken(const std::string &text) {
  token_ = text;
  return true;
}
