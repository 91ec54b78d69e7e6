// A reader source of the markup library that hands out one character at a time.
#pragma once

#include <cstddef>
#include <string>

#include "markup/kxdtdsource.h"

namespace kxtest {

// A source the reader knows nothing special about, so it is read one character at a time; the
// reading of a text in memory must stop where this one stops and build the same tree.
class CharacterSource : public KXDTDElementReader {
public:
  explicit CharacterSource(const std::string &text) : text_(text) {}
  bool atEnd() override { return position_ >= text_.size(); }
  bool good() override { return position_ < text_.size(); }
  int peek() override {
    return position_ < text_.size() ? static_cast<unsigned char>(text_[position_]) : -1;
  }
  int get() override {
    return position_ < text_.size() ? static_cast<unsigned char>(text_[position_++]) : -1;
  }
  std::size_t position() const { return position_; }

private:
  const std::string &text_;
  std::size_t position_ = 0;
};

} // namespace kxtest
