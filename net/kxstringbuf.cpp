// KXStringBuf: a growable stream buffer with in-place views of its unread bytes.
#include "net/kxstringbuf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Storage up to this size survives Clear, so a connection's input buffer is not reallocated on
// every arrival; larger storage is given back.
constexpr std::size_t kKeptCapacity = 16 * 1024;
constexpr std::size_t kFirstCapacity = 256;

} // namespace

KXStringBuf::KXStringBuf() = default;

KXStringBuf::KXStringBuf(const std::string &text) { Append(text); }

KXStringBuf::~KXStringBuf() = default;

void KXStringBuf::_setPositions(std::size_t readOffset, std::size_t writeOffset) {
  char *base = storage_.get();
  setg(base, base + readOffset, base + writeOffset);
  // pbump takes an int; setting the put area from the write offset avoids it for large buffers.
  setp(base + writeOffset, base + capacity_);
}

void KXStringBuf::_syncReadEnd() {
  if (egptr() != pptr())
    setg(eback(), gptr(), pptr());
}

void KXStringBuf::_reserve(std::size_t extra) {
  const std::size_t writeOffset = storage_ ? static_cast<std::size_t>(pptr() - storage_.get()) : 0;
  if (capacity_ - writeOffset >= extra && storage_)
    return;
  const std::size_t readOffset = storage_ ? static_cast<std::size_t>(gptr() - storage_.get()) : 0;
  std::size_t newCapacity = std::max(capacity_ * 2, kFirstCapacity);
  if (newCapacity - writeOffset < extra)
    newCapacity = writeOffset + extra;
  std::unique_ptr<char[]> grown(new char[newCapacity]);
  if (writeOffset > 0)
    std::memcpy(grown.get(), storage_.get(), writeOffset);
  storage_ = std::move(grown);
  capacity_ = newCapacity;
  _setPositions(readOffset, writeOffset);
}

void KXStringBuf::Append(const std::string &text) { Append(text.data(), text.size()); }

void KXStringBuf::Append(const char *bytes, std::size_t count) {
  if (count == 0)
    return;
  _reserve(count);
  std::memcpy(pptr(), bytes, count);
  setp(pptr() + count, epptr());
}

char *KXStringBuf::PrepareWrite(std::size_t count) {
  _reserve(count);
  return pptr();
}

void KXStringBuf::CommitWrite(std::size_t count) {
  count = std::min<std::size_t>(count, static_cast<std::size_t>(epptr() - pptr()));
  setp(pptr() + count, epptr());
}

std::uint64_t KXStringBuf::Size() const {
  return storage_ ? static_cast<std::uint64_t>(pptr() - gptr()) : 0;
}

std::uint64_t KXStringBuf::WrittenSize() const {
  return storage_ ? static_cast<std::uint64_t>(pptr() - storage_.get()) : 0;
}

const char *KXStringBuf::ReadPointer() const { return storage_ ? gptr() : nullptr; }

const char *KXStringBuf::DataAt(std::uint64_t offset) const {
  return storage_ ? storage_.get() + offset : nullptr;
}

void KXStringBuf::CopyTo(std::string &text, std::uint64_t offset, std::uint64_t count) const {
  const std::uint64_t unread = Size();
  if (offset >= unread || count == 0)
    return;
  text.append(gptr() + offset, static_cast<std::size_t>(std::min(count, unread - offset)));
}

std::string KXStringBuf::UnreadText() const {
  return storage_ ? std::string(gptr(), static_cast<std::size_t>(Size())) : std::string();
}

std::string KXStringBuf::StoredText() const {
  return storage_ ? std::string(storage_.get(), static_cast<std::size_t>(WrittenSize()))
                  : std::string();
}

const char *KXStringBuf::Find(const std::string &pattern, std::uint64_t offset,
                              std::uint64_t length) const {
  const std::uint64_t unread = Size();
  const std::string_view needle(pattern.c_str()); // up to the first zero byte
  if (needle.empty() || offset >= unread || needle.size() > unread || length == 0)
    return nullptr;
  const std::uint64_t windowSize = std::min(length, unread - offset);
  const std::string_view window(gptr() + offset, static_cast<std::size_t>(windowSize));
  const std::size_t found = window.find(needle);
  return found == std::string_view::npos ? nullptr : window.data() + found;
}

void KXStringBuf::Consume(std::uint64_t count) {
  if (!storage_)
    return;
  const std::uint64_t taken = std::min(count, Size());
  setg(eback(), gptr() + taken, pptr());
}

void KXStringBuf::MoveTailTo(std::uint64_t keepCount, KXStringBuf &tail) {
  const std::uint64_t unread = Size();
  if (keepCount >= unread)
    return;
  const char *tailStart = gptr() + keepCount;
  tail.Append(tailStart, static_cast<std::size_t>(unread - keepCount));
  const std::size_t readOffset = static_cast<std::size_t>(gptr() - storage_.get());
  _setPositions(readOffset, readOffset + static_cast<std::size_t>(keepCount));
}

void KXStringBuf::SplitTailTo(std::uint64_t keepCount, KXStringBuf &tail) {
  const std::uint64_t unread = Size();
  if (keepCount >= unread)
    return;
  if (tail.WrittenSize() != 0 || keepCount > unread - keepCount) {
    MoveTailTo(keepCount, tail);
    return;
  }
  Swap(tail);
  Clear();
  Append(tail.ReadPointer(), static_cast<std::size_t>(keepCount));
  tail.Consume(keepCount);
}

void KXStringBuf::Swap(KXStringBuf &other) {
  if (&other == this)
    return;
  std::streambuf::swap(other);
  std::swap(storage_, other.storage_);
  std::swap(capacity_, other.capacity_);
}

void KXStringBuf::Compact() {
  if (!storage_)
    return;
  const std::size_t readOffset = static_cast<std::size_t>(gptr() - storage_.get());
  const std::size_t unread = static_cast<std::size_t>(Size());
  if (readOffset < kKeptCapacity || readOffset < unread)
    return;
  std::memmove(storage_.get(), gptr(), unread);
  _setPositions(0, unread);
}

void KXStringBuf::Clear() {
  if (capacity_ > kKeptCapacity) {
    storage_.reset();
    capacity_ = 0;
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    return;
  }
  if (storage_)
    _setPositions(0, 0);
}

KXStringBuf::int_type KXStringBuf::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof()))
    return traits_type::not_eof(character);
  _reserve(1);
  *pptr() = traits_type::to_char_type(character);
  setp(pptr() + 1, epptr());
  return character;
}

std::streamsize KXStringBuf::xsputn(const char *bytes, std::streamsize count) {
  if (count <= 0)
    return 0;
  Append(bytes, static_cast<std::size_t>(count));
  return count;
}

KXStringBuf::int_type KXStringBuf::underflow() {
  if (!storage_)
    return traits_type::eof();
  _syncReadEnd();
  if (gptr() < egptr())
    return traits_type::to_int_type(*gptr());
  return traits_type::eof();
}

std::streamsize KXStringBuf::xsgetn(char *bytes, std::streamsize count) {
  if (!storage_ || count <= 0)
    return 0;
  _syncReadEnd();
  const std::streamsize taken =
      std::min<std::streamsize>(count, static_cast<std::streamsize>(egptr() - gptr()));
  std::memcpy(bytes, gptr(), static_cast<std::size_t>(taken));
  setg(eback(), gptr() + taken, egptr());
  return taken;
}

std::streamsize KXStringBuf::showmanyc() {
  const std::uint64_t unread = Size();
  return unread == 0 ? -1 : static_cast<std::streamsize>(unread);
}

KXStringBuf::pos_type KXStringBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                           std::ios_base::openmode which) {
  // Only telling the positions is supported (tellg/tellp): the content never moves back.
  if (offset != 0 || direction != std::ios_base::cur)
    return pos_type(off_type(-1));
  if (which & std::ios_base::in)
    return pos_type(off_type(storage_ ? gptr() - storage_.get() : 0));
  return pos_type(off_type(WrittenSize()));
}

KXStringBuf::pos_type KXStringBuf::seekpos(pos_type, std::ios_base::openmode) {
  return pos_type(off_type(-1));
}

KXFileStringBuf::~KXFileStringBuf() { _close(); }

void KXFileStringBuf::_close() {
  if (descriptor_ >= 0)
    ::close(descriptor_);
  descriptor_ = -1;
}

bool KXFileStringBuf::Open(const std::string &path, std::uint64_t &size) {
  _close();
  Clear();
  remaining_ = 0;
  direct_ = false;
  size = 0;
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0)
    return false;
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
    _close();
    return false;
  }
  size = static_cast<std::uint64_t>(status.st_size);
  remaining_ = size;
  Refill();
  return true;
}

void KXFileStringBuf::Adopt(int descriptor, std::uint64_t size) {
  _close();
  Clear();
  descriptor_ = descriptor;
  remaining_ = size;
  direct_ = false;
}

bool KXFileStringBuf::SendTo(int socketDescriptor, std::uint64_t &sent) {
  sent = 0;
  if (remaining_ == 0 || descriptor_ < 0)
    return false;
  ssize_t result = -1;
  do {
    result =
        ::sendfile(socketDescriptor, descriptor_, nullptr, static_cast<std::size_t>(remaining_));
  } while (result < 0 && errno == EINTR);
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return true;
  if (result <= 0) {
    // The file ended before the size it had when it was opened (or could not be read, or the
    // socket failed): what was announced cannot be sent.
    remaining_ = 0;
    _close();
    return false;
  }
  sent = static_cast<std::uint64_t>(result);
  remaining_ -= sent;
  if (remaining_ == 0)
    _close();
  return true;
}

bool KXFileStringBuf::Refill() {
  if (remaining_ == 0 || descriptor_ < 0 || direct_)
    return false;
  Clear();
  const std::size_t piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPieceBytes));
  char *space = PrepareWrite(piece);
  std::size_t loaded = 0;
  while (loaded < piece) {
    const ssize_t bytesRead = ::read(descriptor_, space + loaded, piece - loaded);
    if (bytesRead < 0 && errno == EINTR)
      continue;
    if (bytesRead <= 0)
      break;
    loaded += static_cast<std::size_t>(bytesRead);
  }
  CommitWrite(loaded);
  if (loaded < piece) {
    // The file ended before the size it had when it was opened: what was announced cannot be
    // sent. Nothing more comes; false tells the sender.
    remaining_ = 0;
    _close();
    return false;
  }
  remaining_ -= loaded;
  if (remaining_ == 0)
    _close();
  return true;
}
