// KXStringBuf: the byte buffer of connections, messages and CGI output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

// A stream buffer open for reading and writing at once: writing appends at the write position,
// reading consumes from the read position, and the unread bytes are those in between. Bytes written
// after the last read are readable at once. Bytes already read stay stored before the read position
// (a client reads a received head back from there) until Clear.
//
// Any std::ostream or std::istream may be put on it; the operations below look at the unread bytes
// in place, without consuming or copying them. A buffer has no lock: its owner guards it.
class KXStringBuf : public std::streambuf {
public:
  KXStringBuf();
  explicit KXStringBuf(const std::string &text);
  KXStringBuf(const KXStringBuf &) = delete;
  KXStringBuf &operator=(const KXStringBuf &) = delete;
  ~KXStringBuf() override;

  // Writes the bytes at the write position.
  void Append(const std::string &text);
  void Append(const char *bytes, std::size_t count);

  // Number of unread bytes (write position minus read position).
  std::uint64_t Size() const;
  // Number of bytes written since the buffer was made or cleared.
  std::uint64_t WrittenSize() const;
  // The next unread byte; null for a buffer that never held bytes.
  const char *ReadPointer() const;
  // The byte at `offset` from the first stored byte (not from the read position); the caller keeps
  // the offset below WrittenSize().
  const char *DataAt(std::uint64_t offset) const;
  // Appends up to `count` unread bytes, starting `offset` bytes past the read position, to `text`.
  // Consumes nothing; appends nothing when offset is not below Size().
  void CopyTo(std::string &text, std::uint64_t offset, std::uint64_t count) const;
  // The unread bytes as a text (a copy).
  std::string UnreadText() const;
  // Every stored byte from the first one, the consumed ones included (a copy).
  std::string StoredText() const;
  // The first complete occurrence of `pattern` (taken up to its first zero byte) inside the window
  // of `length` bytes that starts `offset` bytes past the read position (cut at the write position;
  // pass kWholeRest to search to the end). Null when there is none, when the pattern is empty or
  // longer than the unread bytes, when offset is not below Size() or when length is 0. Subtract
  // ReadPointer() to get an offset.
  const char *Find(const std::string &pattern, std::uint64_t offset, std::uint64_t length) const;
  // Consumes up to `count` unread bytes (as a read would, without copying them).
  void Consume(std::uint64_t count);
  // Keeps the first `keepCount` unread bytes and moves every unread byte after them to the end of
  // `tail`; the write position steps back accordingly. Nothing happens when no byte follows them.
  void MoveTailTo(std::uint64_t keepCount, KXStringBuf &tail);
  // Like MoveTailTo, but without keeping the bytes before the read position: an empty `tail`
  // (nothing ever written to it) takes this buffer's storage, and only the kept bytes are copied,
  // so splitting a small request off a long backlog costs the request's size.
  void SplitTailTo(std::uint64_t keepCount, KXStringBuf &tail);
  // Exchanges content, positions and storage with another plain buffer; nothing is copied.
  void Swap(KXStringBuf &other);
  // Gives up the bytes before the read position once they are at least as many as the unread
  // ones (and more than a little), moving the unread bytes to the front: a buffer that is read
  // and written on and on keeps a storage within a small multiple of its unread bytes.
  void Compact();
  // Room for `count` bytes at the write position, for a read straight into the buffer; CommitWrite
  // then makes the first `count` of them part of the content. Nothing else may write in between.
  char *PrepareWrite(std::size_t count);
  void CommitWrite(std::size_t count);
  // The buffer becomes empty, as if newly made, and stays open for reading and writing. Small
  // storage is kept for reuse; large storage is given back.
  void Clear();

  // A buffer that fills itself piece by piece (a file being sent) has bytes to come after its
  // unread ones. Refill, called once it is drained, loads the next piece; false when nothing more
  // could be loaded although more was to come (the source ended early). Plain buffers have none.
  virtual bool MoreToCome() const { return false; }
  virtual bool Refill() { return false; }
  // A buffer whose bytes to come go from their source to the socket without being loaded
  // (SendTo); such a buffer is never refilled.
  virtual bool SendsDirectly() const { return false; }
  // Sends what the socket takes of the bytes to come; `sent` tells how many. False when the
  // source ended early or failed: nothing more comes.
  virtual bool SendTo(int, std::uint64_t &sent) {
    sent = 0;
    return false;
  }

  // A search length that means "to the end of the unread bytes".
  static constexpr std::uint64_t kWholeRest = static_cast<std::uint64_t>(-1);

protected:
  int_type overflow(int_type character) override;
  std::streamsize xsputn(const char *bytes, std::streamsize count) override;
  int_type underflow() override;
  std::streamsize xsgetn(char *bytes, std::streamsize count) override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
  // Makes room for `extra` more bytes after the write position, keeping both positions.
  void _reserve(std::size_t extra);
  // Lets the get area reach the write position, so that everything written is readable.
  void _syncReadEnd();
  // Sets the three get pointers and the put pointer from offsets into the storage.
  void _setPositions(std::size_t readOffset, std::size_t writeOffset);

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
};

// The content of a regular file, loaded one piece at a time as the bytes before it leave, so that
// sending a large file never holds it in memory whole. The descriptor stays open until the last
// piece is loaded or the buffer goes.
class KXFileStringBuf : public KXStringBuf {
public:
  static constexpr std::size_t kPieceBytes = 262144;

  KXFileStringBuf() = default;
  ~KXFileStringBuf() override;

  // Opens the file and loads its first piece. False when it does not open or is no regular file;
  // otherwise `size` is the number of bytes the buffer delivers in all (the file's size now).
  bool Open(const std::string &path, std::uint64_t &size);
  // Takes over a descriptor already opened and found to be a regular file of `size` bytes; the
  // buffer closes it. Nothing is loaded yet: Refill loads the first piece.
  void Adopt(int descriptor, std::uint64_t size);
  // From now on the file goes straight from its descriptor to the socket (sendfile); only while
  // no piece is loaded.
  void SendDirectly() { direct_ = Size() == 0 && remaining_ > 0; }
  bool MoreToCome() const override { return remaining_ > 0; }
  bool Refill() override;
  bool SendsDirectly() const override { return direct_; }
  bool SendTo(int socketDescriptor, std::uint64_t &sent) override;

private:
  void _close();

  int descriptor_ = -1;
  std::uint64_t remaining_ = 0; // bytes of the file not loaded (or not sent) yet
  bool direct_ = false;
};
