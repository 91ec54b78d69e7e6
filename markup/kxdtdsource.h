// The two sources of the markup reader (an input stream, a text in memory) and the read cursor
// through which a token reader looks ahead.
#pragma once

#include "markup/kxdtdelementreader.h"

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

// Reads from an input stream that it does not own; the stream must outlive the reader.
class KXDTDElementReaderStream : public KXDTDElementReader {
public:
  explicit KXDTDElementReaderStream(std::istream *stream);
  ~KXDTDElementReaderStream() override;

  // The stream's end-of-file flag is set.
  bool atEnd() override;
  // The stream's state has no flag set.
  bool good() override;
  int peek() override;
  int get() override;

private:
  friend class KXDTDElementReader;
  std::istream *stream_;
};

// Reads a text that it does not own, from a start position; the text must outlive the reader.
class KXDTDElementReaderString : public KXDTDElementReader {
public:
  KXDTDElementReaderString(const std::string *text, std::size_t startPosition);
  ~KXDTDElementReaderString() override;

  bool atEnd() override;
  bool good() override;
  int peek() override;
  int get() override;
  // Index in the text of the next byte not yet taken from it.
  std::size_t position() const { return position_; }

private:
  friend class KXDTDElementReader;
  const std::string *text_;
  std::size_t position_;
};

// One token reader's look-ahead on a reader. Everything it takes is kept; characters given back
// to it are delivered again by it. Its destruction commits: the reader consumes what was taken
// up to the cursor's position and gets the rest back. At most one cursor is open on a reader.
class KXDTDReadCursor {
public:
  explicit KXDTDReadCursor(KXDTDElementReader &reader);
  ~KXDTDReadCursor();
  KXDTDReadCursor(const KXDTDReadCursor &) = delete;
  KXDTDReadCursor &operator=(const KXDTDReadCursor &) = delete;

  // The next character, taken; -1 at the end, which is reported on standard error unless
  // eofOk is set.
  int get(bool eofOk = false);
  int peek();
  // Gives back as many characters as the text is long; more than were taken changes nothing
  // and is reported on standard error.
  void giveBack(const std::string &text);
  void giveBack(std::size_t count);
  // Gives back everything taken.
  void rewind() { position_ = 0; }
  // The result when ok, else rewinds and answers null; the last step of every read().
  KXDTDElementRead *finish(bool ok, KXDTDElementRead *result);
  bool good();
  bool atEnd();
  bool setToken(const std::string &text);
  const std::string &token() const { return token_; }
  std::string &token() { return token_; }

  // What this cursor took, and the position of the next character to deliver again in it.
  const std::string &taken() const;
  std::size_t position() const { return position_; }
  KXDTDElementReader &reader() { return reader_; }

  // The characters of the taken text from index mark (a position seen before) to the position.
  std::string_view takenSince(std::size_t mark) const {
    if (direct_ != nullptr)
      return std::string_view(reinterpret_cast<const char *>(direct_) + mark, position_ - mark);
    return std::string_view(taken_).substr(mark, position_ - mark);
  }
  // Takes characters while the next one is wanted (never the end of the input), as peek and get
  // one by one would.
  template <class Wanted> void takeWhile(Wanted wanted) {
    if (direct_ != nullptr) {
      std::size_t at = position_;
      while (at < directAvailable_ && wanted(static_cast<int>(direct_[at])))
        ++at;
      position_ = at;
      if (at > directTaken_)
        directTaken_ = at;
      return;
    }
    for (int next = peek(); next != -1 && wanted(next); next = peek())
      get();
  }

private:
  friend class KXDTDElementReader;
  // Turns a cursor that scans the reader's text into one holding its taken text itself.
  void _detach();

  KXDTDElementReader &reader_;
  mutable std::string taken_;
  std::size_t position_ = 0;
  std::string token_;
  // Scanning the reader's text directly: the text from the reader's delivered position on, how
  // much of it there is, and how far this cursor has taken it.
  const unsigned char *direct_ = nullptr;
  std::size_t directAvailable_ = 0;
  std::size_t directTaken_ = 0;
};
