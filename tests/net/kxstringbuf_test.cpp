// Tests of KXStringBuf: unread bytes in place, searching, consuming, moving tails, clearing.
#include "net/kxstringbuf.h"

#include <unistd.h>

#include "common/kxtransceiver_testing.h"

#include <gtest/gtest.h>

#include <istream>
#include <ostream>
#include <string>

TEST(KXStringBufTest, NewBufferIsEmpty) {
  KXStringBuf buffer;
  std::string text;
  // Asking for 10 bytes of an empty buffer is allowed and yields an empty text.
  buffer.CopyTo(text, 0, 10);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(text, "");
  EXPECT_EQ(buffer.Find("a", 0, KXStringBuf::kWholeRest), nullptr);
  // Before anything is written there is no storage to point to, so a caller must check Size before
  // using the pointer.
  EXPECT_EQ(buffer.ReadPointer(), nullptr);
}

TEST(KXStringBufTest, ReadingConsumesFromTheFrontAndKeepsTheStoredBytes) {
  KXStringBuf buffer;
  std::ostream out(&buffer);
  out << "abc";
  std::istream in(&buffer);
  EXPECT_EQ(in.get(), 'a');
  EXPECT_EQ(buffer.Size(), 2u);
  std::string text;
  buffer.CopyTo(text, 0, 10);
  EXPECT_EQ(text, "bc");
  // DataAt counts from the first stored byte and not from the read position, so the consumed 'a'
  // is still found at 0.
  EXPECT_EQ(*buffer.DataAt(0), 'a');
  EXPECT_EQ(buffer.StoredText(), "abc");
  // Bytes written after a read are readable at once.
  out << "de";
  EXPECT_EQ(buffer.UnreadText(), "bcde");
  char rest[8] = {};
  // Asking for 8 bytes when 4 are unread delivers those 4.
  EXPECT_EQ(in.read(rest, 8).gcount(), 4);
  EXPECT_EQ(std::string(rest, 4), "bcde");
}

TEST(KXStringBufTest, FindLooksForWholeOccurrencesInsideTheWindow) {
  struct Case {
    std::string content;
    std::string pattern;
    std::uint64_t offset;
    std::uint64_t length;
    long expected; // offset from the read position, -1 for none
  };
  // The window starts at `offset` and a match must lie wholly inside it. In "abcabc" from offset
  // 1, length 4 covers positions 1 to 4 and cuts off the match at 3 to 5, while length 5 just
  // holds it. The answer is 3 and not 2, because it counts from the read position. An empty
  // pattern matches nothing.
  const Case cases[] = {
      {"x\r\n\r\ny", "\r\n\r\n", 0, KXStringBuf::kWholeRest, 1},
      {"x\r\n\r", "\r\n\r\n", 0, KXStringBuf::kWholeRest, -1},
      {"aab", "ab", 0, KXStringBuf::kWholeRest, 1},
      {"abcabc", "abc", 1, KXStringBuf::kWholeRest, 3},
      {"abcabc", "abc", 6, KXStringBuf::kWholeRest, -1},
      {"abcabc", "abc", 1, 4, -1}, // the second occurrence runs past the window
      {"abcabc", "abc", 1, 5, 3},
      {"ab", "abc", 0, KXStringBuf::kWholeRest, -1},
      {"abc", "", 0, KXStringBuf::kWholeRest, -1},
      {"abc", "b", 0, 0, -1},
      {"a-b", std::string("-\0x", 3), 0, KXStringBuf::kWholeRest, 1}, // up to the zero byte
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.content + " / " + testCase.pattern);
    KXStringBuf buffer(testCase.content);
    const char *found = buffer.Find(testCase.pattern, testCase.offset, testCase.length);
    if (testCase.expected < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found - buffer.ReadPointer(), testCase.expected);
  }
}

TEST(KXStringBufTest, ClearOnAHalfReadBufferStartsAfresh) {
  KXStringBuf buffer("hello");
  // Moves the read position off the start, so the checks below show that Clear resets both
  // positions: new text is stored from 0 and read from its first byte.
  buffer.Consume(2);
  buffer.Clear();
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.WrittenSize(), 0u);
  buffer.Append("xy");
  EXPECT_EQ(buffer.UnreadText(), "xy");
  EXPECT_EQ(*buffer.DataAt(0), 'x');
}

TEST(KXStringBufTest, MoveTailToKeepsTheFrontAndHandsOverTheRest) {
  KXStringBuf buffer("HEADbodyNEXT");
  buffer.Consume(4);
  KXStringBuf tail("old:");
  // The count is in unread bytes. With HEAD consumed, keeping 4 leaves "body" and appends "NEXT"
  // behind what the target already holds.
  buffer.MoveTailTo(4, tail);
  EXPECT_EQ(buffer.UnreadText(), "body");
  EXPECT_EQ(tail.UnreadText(), "old:NEXT");
  // Writing goes on after the kept bytes, reading sees them in order.
  buffer.Append("!");
  EXPECT_EQ(buffer.UnreadText(), "body!");
  std::istream in(&buffer);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "body!");
  buffer.MoveTailTo(10, tail); // nothing after the kept bytes
  EXPECT_EQ(tail.UnreadText(), "old:NEXT");
}

TEST(KXStringBufTest, GrowsAcrossManyWritesAndReadsIntoPreparedSpace) {
  KXStringBuf buffer;
  std::ostream out(&buffer);
  std::string expected;
  // Adds 23890 bytes in small pieces, so that growing the storage repeatedly must preserve the
  // earlier ones.
  for (int round = 0; round < 5000; ++round) {
    const std::string piece = std::to_string(round) + ",";
    out << piece;
    expected += piece;
  }
  // The prepared room does not count as content until CommitWrite says how many bytes were filled
  // in.
  char *space = buffer.PrepareWrite(3);
  space[0] = 'e';
  space[1] = 'n';
  space[2] = 'd';
  buffer.CommitWrite(3);
  expected += "end";
  EXPECT_EQ(buffer.Size(), expected.size());
  EXPECT_EQ(buffer.UnreadText(), expected);
  buffer.Consume(expected.size() - 3);
  EXPECT_EQ(buffer.UnreadText(), "end");
  // Only 3 bytes are left. Consuming more than that empties the buffer instead of wrapping the
  // size below zero.
  buffer.Consume(100);
  EXPECT_EQ(buffer.Size(), 0u);
}

namespace {

// A text of `size` bytes that differs in every position of a piece, so misplaced pieces show.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  // The step of 7 runs through all 26 letters, and index / 4096 shifts the sequence by one letter
  // per block. Index 0 gives 'a', while index 4096 gives 'v' where the plain step would give 'u'.
  for (std::size_t index = 0; index < size; ++index)
    text[index] = static_cast<char>('a' + (index * 7 + index / 4096) % 26);
  return text;
}

// Drains the buffer piece by piece as a sender would.
std::string drain(KXStringBuf &buffer) {
  std::string text;
  // Open has already loaded the first piece, so the body runs before any Refill. Each piece is
  // consumed whole before the next is loaded, which keeps Size within one piece. A failed Refill
  // also ends the loop and leaves the text short.
  do {
    EXPECT_LE(buffer.Size(), KXFileStringBuf::kPieceBytes);
    text += buffer.UnreadText();
    buffer.Consume(buffer.Size());
  } while (buffer.MoreToCome() && buffer.Refill());
  return text;
}

} // namespace

TEST(KXFileStringBufTest, LoadsAFileOnePieceAtATime) {
  kxtest::TempDirectory directory;
  // The sizes surround the piece limit: exactly one piece is complete after Open, and one byte
  // more already needs a Refill.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{5}, KXFileStringBuf::kPieceBytes,
        KXFileStringBuf::kPieceBytes + 1, 3 * KXFileStringBuf::kPieceBytes + 123}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    directory.write("file.bin", content);
    KXFileStringBuf buffer;
    // Starts at 1 so that the empty file proves Open writes the size.
    std::uint64_t announced = 1;
    ASSERT_TRUE(buffer.Open(directory.file("file.bin"), announced));
    EXPECT_EQ(announced, size);
    EXPECT_EQ(buffer.MoreToCome(), size > KXFileStringBuf::kPieceBytes);
    // Compared inside EXPECT_TRUE so that a mismatch does not print several pieces of content.
    EXPECT_TRUE(drain(buffer) == content);
    EXPECT_FALSE(buffer.MoreToCome());
  }
}

TEST(KXFileStringBufTest, RefusesWhatIsNoReadableFileAndReportsAFileThatShrank) {
  kxtest::TempDirectory directory;
  KXFileStringBuf buffer;
  std::uint64_t announced = 7;
  EXPECT_FALSE(buffer.Open(directory.file("missing"), announced));
  EXPECT_EQ(announced, 0u);
  EXPECT_FALSE(buffer.Open(directory.path(), announced)); // a directory
  EXPECT_EQ(buffer.Size(), 0u);

  directory.write("shrinks.bin", patterned(2 * KXFileStringBuf::kPieceBytes));
  ASSERT_TRUE(buffer.Open(directory.file("shrinks.bin"), announced));
  // The first piece is already in memory, but the second would begin far beyond the 10 bytes that
  // remain.
  ASSERT_EQ(::truncate(directory.file("shrinks.bin").c_str(), 10), 0);
  buffer.Consume(buffer.Size());
  EXPECT_TRUE(buffer.MoreToCome());
  EXPECT_FALSE(buffer.Refill()); // what was announced can no longer be loaded
  // After the failure nothing more is promised, so a loop that asks MoreToCome comes to an end.
  EXPECT_FALSE(buffer.MoreToCome());
}
