// KXByteBuffer: a growable byte buffer whose content is always followed by a zero byte.
#include "core/kxbytebuffer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// The limit is 2^61 - 1, which leaves headroom: sums of a few checked sizes, such as size_ + room_
// + 1, and 4 * step_ cannot wrap.
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() / 8;

std::uint64_t checkedSum(std::uint64_t left, std::uint64_t right) {
  // Tests by subtraction before adding, so the check itself cannot overflow.
  if (left > kLargest || right > kLargest - left)
    throw std::length_error("KXByteBuffer: size too large");
  return left + right;
}

} // namespace

KXByteBuffer::KXByteBuffer(std::uint64_t step) { Init(step); }

KXByteBuffer::~KXByteBuffer() { delete[] data_; }

// The source is left without storage but keeps its step, so it can be filled again: the next
// append allocates anew.
KXByteBuffer::KXByteBuffer(KXByteBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)), step_(other.step_),
      front_(std::exchange(other.front_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}

KXByteBuffer &KXByteBuffer::operator=(KXByteBuffer &&other) noexcept {
  if (this == &other)
    return *this;
  delete[] data_;
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  room_ = std::exchange(other.room_, 0);
  step_ = other.step_;
  front_ = std::exchange(other.front_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

// Discards the content. A step of 0 becomes 1 because _growRoom divides by it; the extra byte of
// storage is for the closing zero.
void KXByteBuffer::Init(std::uint64_t step) {
  Free();
  step_ = step == 0 ? 1 : step;
  _reallocate(checkedSum(step_, 1));
  room_ = step_;
}

void KXByteBuffer::Free() {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  room_ = 0;
  front_ = 0;
  capacity_ = 0;
  emptyByte_ = 0;
}

// Needs a capacity of at least size_ + 1. The new block is allocated before the old one is
// deleted, so the content survives when new throws. The content moves to the start of the block,
// while room_ is left to the caller.
void KXByteBuffer::_reallocate(std::uint64_t capacity) {
  char *fresh = new char[capacity];
  if (size_ > 0)
    std::memcpy(fresh, data_ + front_, size_);
  fresh[size_] = 0;
  delete[] data_;
  data_ = fresh;
  capacity_ = capacity;
  front_ = 0;
}

// Call only with count above room_, or the subtraction wraps. With a step of 100, room 30 and
// count 250, 220 bytes are missing; that gives 2 + 2 steps and a room of 430. Only the reported
// room changes here; _ensureTail provides the storage.
void KXByteBuffer::_growRoom(std::uint64_t count) {
  // Whole steps, with at least one more step of slack than the bytes that did not fit.
  const std::uint64_t missing = count - room_;
  const std::uint64_t steps = checkedSum(missing / step_, 2);
  if (steps > kLargest / step_)
    throw std::length_error("KXByteBuffer: size too large");
  room_ = checkedSum(room_, step_ * steps);
  // The sum is not needed; the call is there to throw when content and room together exceed the
  // limit.
  checkedSum(size_, room_);
}

// Makes `count` bytes writable behind the content and its zero byte, by the cheapest of three
// ways: nothing, moving down, or new storage. With size 1000, room 200 and count 50, new storage
// takes 1000 + 1000 + 1 bytes.
void KXByteBuffer::_ensureTail(std::uint64_t count) {
  const std::uint64_t used = front_ + size_ + 1;
  if (data_ != nullptr && capacity_ - used >= count)
    return;
  // Moving the content down costs its size, which the bytes dropped in front of it have paid for.
  if (data_ != nullptr && front_ >= size_ && capacity_ - size_ - 1 >= count) {
    // The extra byte takes the closing zero along. When front_ equals size_ the two ranges share
    // one byte, so memcpy would not do.
    std::memmove(data_, data_ + front_, size_ + 1);
    front_ = 0;
    return;
  }
  // Otherwise the new storage holds the whole reported room and at least doubles the content, so
  // repeated small appends stay linear.
  _reallocate(checkedSum(checkedSum(size_, std::max({count, room_, size_})), 1));
}

void KXByteBuffer::_giveBackSlack() {
  // Storage far beyond what the buffer reports is given back, keeping as much again as the content
  // so that the next growth is not due at once.
  const std::uint64_t reported = size_ + room_ + 1;
  // With size 100 and room 99, 200 bytes are reported; a capacity of 804 or more is then cut to
  // 300.
  if (capacity_ / 4 > reported)
    _reallocate(size_ + reported);
}

std::uint64_t KXByteBuffer::Append(const void *bytes, std::uint64_t count) {
  if (count == 0)
    return 0;
  const char *source = static_cast<const char *>(bytes);
  // Bytes that lie in this buffer's own storage may move when it makes room: copy them first.
  std::string ownBytes;
  // std::less orders unrelated pointers too, where the built-in comparison gives no specified
  // result.
  if (data_ != nullptr && std::less_equal<const char *>()(data_, source) &&
      std::less<const char *>()(source, data_ + capacity_)) {
    ownBytes.assign(source, static_cast<std::size_t>(count));
    source = ownBytes.data();
  }
  if (room_ < count)
    _growRoom(count);
  _ensureTail(count);
  std::memcpy(data_ + front_ + size_, source, count);
  size_ += count;
  room_ -= count;
  data_[front_ + size_] = 0;
  return count;
}

std::uint64_t KXByteBuffer::Append(std::string_view bytes) {
  return Append(bytes.data(), bytes.size());
}

// The byte arrives by value, so the check for bytes in the buffer's own storage that Append makes
// is not needed.
KXByteBuffer &KXByteBuffer::PushByte(unsigned char byte) {
  if (room_ == 0)
    _growRoom(1);
  _ensureTail(1);
  data_[front_ + size_] = static_cast<char>(byte);
  ++size_;
  --room_;
  data_[front_ + size_] = 0;
  return *this;
}

// Copies the content but keeps this buffer's own step. Without the self check, Clear would empty
// the source before it is read.
KXByteBuffer &KXByteBuffer::Assign(const KXByteBuffer &other) {
  if (this == &other)
    return *this;
  Clear();
  Append(other.Data(), other.Size());
  return *this;
}

// `count` is the least room to provide, not a limit: the read asks for the whole room and may
// return more than `count` bytes.
ssize_t KXByteBuffer::ReadFrom(int fd, std::uint64_t count) {
  if (room_ < count)
    _growRoom(count);
  const std::uint64_t asked = std::min<std::uint64_t>(
      room_, static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max()));
  _ensureTail(asked);
  const ssize_t bytesRead = ::read(fd, data_ + front_ + size_, static_cast<std::size_t>(asked));
  // On an error the content and its closing zero are untouched and errno is still set for the
  // caller. A result of 0, the end of input, passes through below without changing the size.
  if (bytesRead < 0)
    return bytesRead;
  size_ += static_cast<std::uint64_t>(bytesRead);
  room_ -= static_cast<std::uint64_t>(bytesRead);
  data_[front_ + size_] = 0;
  return bytesRead;
}

// Never null: without storage it points to a single zero byte, so the content can still be read as
// an empty C string.
char *KXByteBuffer::Data() { return data_ == nullptr ? &emptyByte_ : data_ + front_; }

const char *KXByteBuffer::Data() const { return data_ == nullptr ? &emptyByte_ : data_ + front_; }

void KXByteBuffer::Clear() {
  if (size_ == 0)
    return;
  room_ += size_;
  size_ = 0;
  front_ = 0;
  // With a step of 100, a room of 500 falls to 200 and the storage to 201 bytes, so one large
  // message does not keep its memory.
  if (room_ > 4 * step_) {
    room_ = 2 * step_;
    _reallocate(room_ + 1);
    return;
  }
  data_[0] = 0;
  _giveBackSlack();
}

// Moves no bytes unless slack is given back; the dropped ones become a gap in front, which
// _ensureTail can reuse later. More than `count` available is not required: the drop stops at the
// content's end.
std::uint64_t KXByteBuffer::DropFront(std::uint64_t count) {
  const std::uint64_t dropped = std::min(count, size_);
  if (dropped == 0)
    return 0;
  size_ -= dropped;
  room_ += dropped;
  front_ += dropped;
  if (room_ > 4 * step_)
    room_ = 2 * step_;
  if (size_ == 0) {
    front_ = 0;
    data_[0] = 0;
  }
  _giveBackSlack();
  return dropped;
}

// Unlike DropFront, keeps all the room it gains and gives back no storage.
std::uint64_t KXByteBuffer::DropBack(std::uint64_t count) {
  const std::uint64_t dropped = std::min(count, size_);
  if (dropped == 0)
    return 0;
  size_ -= dropped;
  room_ += dropped;
  data_[front_ + size_] = 0;
  return dropped;
}

bool KXByteBuffer::EndsWith(unsigned char byte) const {
  return size_ > 0 && static_cast<unsigned char>(data_[front_ + size_ - 1]) == byte;
}

std::int64_t KXByteBuffer::Find(const void *pattern, std::uint64_t length,
                                std::int64_t start) const {
  if (start < 0 || length == 0 || pattern == nullptr)
    return notFound;
  const std::uint64_t from = static_cast<std::uint64_t>(start);
  // The first test keeps size_ - from from wrapping and also returns early for a buffer without
  // storage. A hit is counted from the start of the content, not from `start`.
  if (from >= size_ || length > size_ - from)
    return notFound;
  const std::string_view content(data_ + front_, static_cast<std::size_t>(size_));
  const std::string_view wanted(static_cast<const char *>(pattern),
                                static_cast<std::size_t>(length));
  const std::size_t hit = content.find(wanted, static_cast<std::size_t>(from));
  return hit == std::string_view::npos ? notFound : static_cast<std::int64_t>(hit);
}
