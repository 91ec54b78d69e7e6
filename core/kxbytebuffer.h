// KXByteBuffer: a growable byte buffer whose content is always followed by a zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

// Grows in whole multiples of its grow step with at least one step of slack, and gives memory back
// when a large buffer is emptied. The byte after the content is always 0, so Data() is a valid C
// string (the content itself may hold zero bytes). Not thread-safe: one owner at a time.
//
// Room() is the free space before the buffer must grow (bytes dropped from the front count as
// room). Consuming from the front (DropFront) only moves a read position; the content is moved or
// reallocated once enough has been dropped or appended to pay for it, so reading or filling a
// large buffer in small pieces stays linear.
class KXByteBuffer {
public:
  static constexpr std::int64_t notFound = -1; // what Find answers when nothing matches

  // A step of 0 is taken as 1. The buffer starts empty with room for one step.
  explicit KXByteBuffer(std::uint64_t step = 2048);
  ~KXByteBuffer();
  KXByteBuffer(const KXByteBuffer &) = delete;
  KXByteBuffer &operator=(const KXByteBuffer &) = delete;
  // The source is left freed (empty, no storage) and may be Init'ed again.
  KXByteBuffer(KXByteBuffer &&other) noexcept;
  KXByteBuffer &operator=(KXByteBuffer &&other) noexcept;

  // Drops any content and storage and starts again empty with the given step (0 counts as 1).
  void Init(std::uint64_t step);
  // Gives the storage back; the buffer stays usable as an empty one with no room.
  void Free();

  // Appends count bytes and answers count; 0 changes nothing.
  std::uint64_t Append(const void *bytes, std::uint64_t count);
  std::uint64_t Append(std::string_view bytes);
  KXByteBuffer &PushByte(unsigned char byte);
  // Clear, then append the other buffer's content.
  KXByteBuffer &Assign(const KXByteBuffer &other);
  // Makes room for at least count bytes, then reads once into all free room. Answers the read
  // call's result (bytes read, 0 at end of input, -1 on error); on error the content is unchanged.
  ssize_t ReadFrom(int fd, std::uint64_t count);

  char *Data();
  const char *Data() const;
  std::uint64_t Size() const { return size_; }
  std::uint64_t Room() const { return room_; }
  std::uint64_t Step() const { return step_; }

  // Empties the buffer; when more than four steps of room would remain the storage shrinks to two.
  void Clear();
  // Removes min(count, Size()) bytes from the front and answers that number. When more than four
  // steps of room result, Room() becomes two steps.
  std::uint64_t DropFront(std::uint64_t count);
  // Removes min(count, Size()) bytes from the end and answers that number; never shrinks.
  std::uint64_t DropBack(std::uint64_t count);
  // True when the buffer is not empty and its last byte is `byte`.
  bool EndsWith(unsigned char byte) const;
  // Position of the first whole match of the pattern at or after start, or notFound (also for a
  // negative start, an empty pattern or a start at or past the end).
  std::int64_t Find(const void *pattern, std::uint64_t length, std::int64_t start) const;

private:
  void _growRoom(std::uint64_t count);
  void _ensureTail(std::uint64_t count);
  void _reallocate(std::uint64_t capacity);
  void _giveBackSlack();

  // What the buffer reports (Size, Room) follows the grow and shrink rules above exactly. The
  // storage behind it is managed apart from that: the content starts front_ bytes into data_, and
  // the storage is moved or reallocated only when that is amortised by the bytes appended or
  // dropped since the last move.
  char *data_ = nullptr;       // owned storage of capacity_ bytes (null once freed)
  std::uint64_t size_ = 0;     // content bytes
  std::uint64_t room_ = 0;     // free bytes before the buffer must grow
  std::uint64_t step_ = 1;     // grow step, at least 1
  std::uint64_t front_ = 0;    // offset of the content in data_ (bytes dropped, not yet moved)
  std::uint64_t capacity_ = 0; // bytes in data_; at least front_ + size_ + 1
  char emptyByte_ = 0;         // what Data() points at while no storage is held
};
