// Tests of KXByteBuffer: growth, shrinking, consumption from the front, search and reading.
#include "core/kxbytebuffer.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// Checks the content, free room and closing zero byte of KXByteBuffer after appends, drops,
// clears, reads and moves. Content is copied by its length, not up to the first zero, so zero
// bytes inside the data are compared too. Many expected rooms follow from the step given at
// construction: when n bytes are missing, the buffer grows by step * (n / step + 2) in
// whole-number division, and a large free room is cut back to two steps. A pipe serves as the
// source for the reading test.
std::string contentOf(const KXByteBuffer &buffer) {
  return std::string(buffer.Data(), static_cast<std::size_t>(buffer.Size()));
}

// The zero lies just behind the content and is not counted in Size() or Room(), so it must be
// there even when the room is 0.
void expectTerminated(const KXByteBuffer &buffer) { EXPECT_EQ(buffer.Data()[buffer.Size()], '\0'); }

} // namespace

TEST(KXByteBufferTest, StepZeroBehavesAsOneAndPushByteGrowsByThree) {
  KXByteBuffer buffer(0);
  EXPECT_EQ(buffer.Step(), 1u);
  EXPECT_EQ(buffer.Room(), 1u);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_STREQ(buffer.Data(), "");

  buffer.PushByte('a');
  EXPECT_EQ(buffer.Room(), 0u);
  const char *beforeGrowth = buffer.Data();
  // The room is used up and one byte is missing, so with step 1 the growth is 1 * (1 / 1 + 2) = 3.
  buffer.PushByte('b');
  EXPECT_EQ(buffer.Room(), 2u); // grew by 3, took 1
  const char *afterGrowth = buffer.Data();
  EXPECT_NE(beforeGrowth, afterGrowth);
  buffer.PushByte('c');
  EXPECT_EQ(buffer.Room(), 1u);
  EXPECT_EQ(buffer.Data(), afterGrowth); // no second growth
  EXPECT_STREQ(buffer.Data(), "abc");
}

TEST(KXByteBufferTest, GrowsByStepAndStaysZeroTerminated) {
  struct Case {
    std::uint64_t step, append, size, room;
  };
  // In the third row the first 4 bytes of room are one short, so 8 are added: 4 + 8 - 5 leaves 7.
  // The comments in the rows give the growth, not the total.
  const Case cases[] = {
      {4, 10, 10, 6},             // 4 * ((10 - 4) / 4 + 2) = 12
      {4, 4, 4, 0},               // fits exactly, no growth
      {4, 5, 5, 7},               // 4 * (1 / 4 + 2) = 8
      {2048, 10000, 10000, 2288}, // 2048 * ((10000 - 2048) / 2048 + 2) = 10240
      {1, 1, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + " append " + std::to_string(c.append));
    KXByteBuffer buffer(c.step);
    const std::string bytes(c.append, 'q');
    EXPECT_EQ(buffer.Append(bytes.data(), bytes.size()), c.append);
    EXPECT_EQ(buffer.Size(), c.size);
    EXPECT_EQ(buffer.Room(), c.room);
    EXPECT_EQ(contentOf(buffer), bytes);
    expectTerminated(buffer);
  }
}

TEST(KXByteBufferTest, AppendsZeroBytesAndItsOwnContent) {
  KXByteBuffer buffer(3);
  // The explicit length 3 keeps the zero byte and the b; a view made from the bare literal would
  // end before the zero.
  EXPECT_EQ(buffer.Append(std::string_view("a\0b", 3)), 3u);
  EXPECT_EQ(buffer.Append("", 0), 0u);
  EXPECT_EQ(buffer.Size(), 3u);
  // Appending the buffer's own bytes stays correct when the append makes it grow.
  buffer.Append(buffer.Data(), buffer.Size());
  // Now 6 bytes meet a room of exactly 6, so this append copies within the same array.
  buffer.Append(buffer.Data(), buffer.Size());
  EXPECT_EQ(contentOf(buffer), std::string("a\0ba\0ba\0ba\0b", 12));
  expectTerminated(buffer);
}

TEST(KXByteBufferTest, ClearShrinksOnlyLargeBuffers) {
  KXByteBuffer large(2048);
  large.Append(std::string(10000, 'x'));
  large.Clear();
  EXPECT_EQ(large.Size(), 0u);
  // Two steps of 2048 remain of the 12288 bytes that the append had grown to.
  EXPECT_EQ(large.Room(), 4096u);
  EXPECT_EQ(large.Data()[0], '\0');

  KXByteBuffer small(2048);
  small.Append(std::string(100, 'x'));
  const char *array = small.Data();
  small.Clear();
  // An array that has not grown is kept, so the pointer stays the same and its whole room is free
  // again.
  EXPECT_EQ(small.Data(), array);
  EXPECT_EQ(small.Room(), 2048u);
  EXPECT_EQ(small.Data()[0], '\0');

  KXByteBuffer empty(8);
  empty.Clear();
  EXPECT_EQ(empty.Room(), 8u);
}

TEST(KXByteBufferTest, DropsFromBothEnds) {
  KXByteBuffer buffer(4);
  buffer.Append(std::string_view("abcdef"));
  const std::uint64_t room = buffer.Room();
  EXPECT_EQ(buffer.DropFront(0), 0u);
  EXPECT_EQ(buffer.DropFront(2), 2u);
  EXPECT_EQ(contentOf(buffer), "cdef");
  // The bytes dropped in front come back as room, here 2 on top of what was free.
  EXPECT_EQ(buffer.Room(), room + 2);
  expectTerminated(buffer);
  EXPECT_EQ(buffer.DropBack(1), 1u);
  EXPECT_EQ(contentOf(buffer), "cde");
  expectTerminated(buffer);
  EXPECT_EQ(buffer.DropBack(0), 0u);

  KXByteBuffer three(8);
  three.Append(std::string_view("xyz"));
  // Asking for more than there is drops what is left and answers that number, 3 and not 5.
  EXPECT_EQ(three.DropBack(5), 3u);
  EXPECT_EQ(three.Size(), 0u);
  EXPECT_STREQ(three.Data(), "");
  three.Append(std::string_view("abc"));
  EXPECT_EQ(three.DropFront(10), 3u);
  EXPECT_STREQ(three.Data(), "");
}

TEST(KXByteBufferTest, DropFrontBringsLargeRoomBackToTwoSteps) {
  KXByteBuffer buffer(16);
  buffer.Append(std::string(200, 'a'));
  buffer.Append(std::string(100, 'b'));
  // This is 20 here: the first append grows 16 by 208 and leaves 24, the second adds 96 and takes
  // 100.
  const std::uint64_t room = buffer.Room();
  ASSERT_LE(room + 40, 4u * 16); // a small drop keeps the room it frees
  EXPECT_EQ(buffer.DropFront(40), 40u);
  EXPECT_EQ(buffer.Room(), room + 40);
  // The freed room would be 60 + 100 = 160, above the limit of 4 * 16 = 64, so it is cut to two
  // steps.
  EXPECT_EQ(buffer.DropFront(100), 100u);
  EXPECT_EQ(buffer.Room(), 32u); // more than four steps free: two steps remain
  EXPECT_EQ(contentOf(buffer), std::string(60, 'a') + std::string(100, 'b'));
  expectTerminated(buffer);
  // Appending after the shrink works from the reported room.
  buffer.Append(std::string(32, 'c'));
  // Filling the reported 32 bytes exactly shows that the array really is that large; the next byte
  // has to make it grow.
  EXPECT_EQ(buffer.Room(), 0u);
  buffer.PushByte('d');
  EXPECT_EQ(contentOf(buffer),
            std::string(60, 'a') + std::string(100, 'b') + std::string(32, 'c') + "d");
}

TEST(KXByteBufferTest, ConsumingInSmallPiecesKeepsContentAndSizes) {
  // A large buffer read piece by piece, with new input arriving in between, must give back every
  // byte in order.
  KXByteBuffer buffer(64);
  std::string expected;
  for (int index = 0; index < 300000; ++index)
    expected += static_cast<char>('a' + index % 23);
  buffer.Append(expected);
  std::string consumed;
  std::uint64_t appended = 0;
  while (buffer.Size() > 0) {
    // The last piece may be shorter than 7.
    const std::uint64_t piece = std::min<std::uint64_t>(7, buffer.Size());
    consumed.append(buffer.Data(), static_cast<std::size_t>(piece));
    const std::uint64_t sizeBefore = buffer.Size();
    ASSERT_EQ(buffer.DropFront(piece), piece);
    ASSERT_EQ(buffer.Size(), sizeBefore - piece);
    ASSERT_EQ(buffer.Data()[buffer.Size()], '\0');
    // Room may reach four steps before it is cut back; without a bound, a long-lived buffer would
    // keep the space of all it had consumed.
    ASSERT_LE(buffer.Room(), 4u * 64 + piece);
    // New input stops after 20001 bytes. Each round takes up to 7 and adds at most 3, so the
    // buffer does run empty.
    if (appended < 20000) {
      const std::string more(3, static_cast<char>('A' + appended % 26));
      buffer.Append(more);
      expected += more;
      appended += 3;
    }
  }
  EXPECT_EQ(consumed, expected);
}

TEST(KXByteBufferTest, FindsOnlyWholeMatchesUpToTheLastByte) {
  KXByteBuffer buffer(8);
  // Ten bytes, with the two line ends at 6 to 9. Starts 10 and 11 in the table therefore lie at
  // and behind the end.
  buffer.Append(std::string_view("abcabd\r\n\r\n"));
  struct Case {
    std::string pattern;
    std::int64_t start, expected;
  };
  const Case cases[] = {
      {"abd", 0, 3},         {"ab", 1, 3},         {"\r\n\r\n", 0, 6}, // ends on the last byte
      {"\r\n\r\n", 6, 6},                          // start + length equals the size
      {"\n", 9, 9},          {"\r\n\r\nx", 0, -1}, // only the beginning matches at the end
      {"d\r\n\r\n!", 0, -1}, {"abc", 1, -1},       {"zz", 0, -1},      {"a", -1, -1},
      {"", 0, -1},           {"a", 10, -1},        {"a", 11, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("pattern '" + c.pattern + "' from " + std::to_string(c.start));
    EXPECT_EQ(buffer.Find(c.pattern.data(), c.pattern.size(), c.start), c.expected);
  }
  EXPECT_EQ(KXByteBuffer::notFound, -1);
}

TEST(KXByteBufferTest, EndsWithLooksAtTheLastByte) {
  KXByteBuffer buffer(4);
  // An empty buffer has no last byte; the closing zero must not be taken for one.
  EXPECT_FALSE(buffer.EndsWith('\0'));
  buffer.Append(std::string_view("ab\n"));
  EXPECT_TRUE(buffer.EndsWith('\n'));
  EXPECT_FALSE(buffer.EndsWith('b'));
}

TEST(KXByteBufferTest, AssignCopiesContent) {
  KXByteBuffer source(4);
  source.Append(std::string_view("hello\0!", 7));
  KXByteBuffer target(2);
  target.Append(std::string_view("old"));
  target.Assign(source);
  EXPECT_EQ(contentOf(target), contentOf(source));
  // Assigning a buffer to itself must not clear the content before copying it.
  target.Assign(target);
  EXPECT_EQ(contentOf(target), std::string("hello\0!", 7));
}

TEST(KXByteBufferTest, ReadsIntoAllFreeRoom) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const std::string sent(5000, 'p');
  // All 5000 bytes are in the pipe before the first read, so the counts below depend only on the
  // room offered.
  ASSERT_EQ(::write(pipeEnds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  KXByteBuffer buffer(1024);
  buffer.Append(std::string_view("head:"));
  // Room for 100 bytes is made, but the read asks for all the free room (1019 bytes).
  EXPECT_EQ(buffer.ReadFrom(pipeEnds[0], 100), 1019);
  EXPECT_EQ(buffer.Size(), 1024u);
  EXPECT_EQ(buffer.Room(), 0u);
  // 2048 asked with no room: a growth of 1024 * (2048 / 1024 + 2) = 4096, all of it offered.
  EXPECT_EQ(buffer.ReadFrom(pipeEnds[0], 2048), 3981);
  EXPECT_EQ(contentOf(buffer), "head:" + sent);
  expectTerminated(buffer);

  ::close(pipeEnds[1]);
  const std::uint64_t size = buffer.Size();
  // With the writing end closed and the pipe empty, the read answers 0 for end of input and leaves
  // the size alone.
  EXPECT_EQ(buffer.ReadFrom(pipeEnds[0], 10), 0);
  EXPECT_EQ(buffer.Size(), size);
  ::close(pipeEnds[0]);
  // Reading from a closed descriptor fails with -1 and must keep the content.
  EXPECT_EQ(buffer.ReadFrom(pipeEnds[0], 10), -1);
  EXPECT_EQ(contentOf(buffer), "head:" + sent);
}

TEST(KXByteBufferTest, InitFreeAndMoveLeaveUsableBuffers) {
  KXByteBuffer buffer(4);
  buffer.Append(std::string_view("abc"));
  buffer.Free();
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_STREQ(buffer.Data(), "");
  buffer.PushByte('z');
  EXPECT_STREQ(buffer.Data(), "z");

  // Init starts over with a new step and treats 0 as 1, just as the constructor does.
  buffer.Init(0);
  EXPECT_EQ(buffer.Step(), 1u);
  EXPECT_EQ(buffer.Room(), 1u);
  EXPECT_EQ(buffer.Size(), 0u);

  buffer.Append(std::string_view("moved"));
  KXByteBuffer moved(std::move(buffer));
  EXPECT_STREQ(moved.Data(), "moved");
  EXPECT_STREQ(buffer.Data(), ""); // NOLINT(bugprone-use-after-move): the source stays usable
  buffer.Append(std::string_view("again"));
  EXPECT_STREQ(buffer.Data(), "again");
}
