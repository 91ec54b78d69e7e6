// Tests of the reader sources, the pushback and the read cursor.
#include "markup/kxdtdsource.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Everything the reader still delivers, through getChar.
std::string drain(KXDTDElementReader &reader) {
  // The value stays an int until it has been compared with -1, so byte ff, delivered as 255, is
  // kept as text and does not end the loop.
  std::string rest;
  for (int character = reader.getChar(); character != -1; character = reader.getChar())
    rest.push_back(static_cast<char>(character));
  return rest;
}

// Leaves the next `count` characters of the reader waiting in its pushback.
void pullIntoPushback(KXDTDElementReader &reader, std::size_t count) {
  // The characters are really read and then returned by rewind, which is what fills the pushback.
  // The count must not exceed what is left, because get() without its argument reports the end on
  // stderr.
  KXDTDReadCursor cursor(reader);
  for (std::size_t taken = 0; taken < count; ++taken)
    cursor.get();
  cursor.rewind();
}

TEST(KXDTDElementReaderStringTest, AtItsEndDeliversMinusOneWithoutMoving) {
  const std::string text = "ab";
  KXDTDElementReaderString reader(&text, 2);
  EXPECT_TRUE(reader.atEnd());
  EXPECT_FALSE(reader.good());
  EXPECT_EQ(reader.peek(), -1);
  EXPECT_EQ(reader.get(), -1);
  EXPECT_EQ(reader.position(), 2u);
  EXPECT_FALSE(reader.hasMore());
  EXPECT_TRUE(reader.exhausted());
}

TEST(KXDTDElementReaderStringTest, ByteFFIsACharacterFromTextAndFromPushback) {
  const std::string text = "\xff\xff";
  KXDTDElementReaderString reader(&text, 0);
  EXPECT_EQ(reader.peekChar(), 255);
  // Moves the first ff into the pushback, so the two getChar calls below cross from pushback to
  // text. Both places must deliver 255 and not a negative char value, which would look like the
  // end, -1.
  pullIntoPushback(reader, 1);
  EXPECT_EQ(reader.pushbackText(), "\xff");
  EXPECT_EQ(reader.peekChar(), 255);
  EXPECT_EQ(reader.getChar(), 255); // from the pushback
  EXPECT_EQ(reader.getChar(), 255); // from the text
  EXPECT_EQ(reader.getChar(), -1);
}

TEST(KXDTDElementReaderStreamTest, FailedStreamIsNotGoodButNotAtEnd) {
  std::istringstream stream("abc");
  // Only failbit is set, so there is no end of input although nothing can be read. This is the
  // state where hasMore() and exhausted() are both false, so one must not be taken as the negation
  // of the other.
  stream.setstate(std::ios::failbit);
  KXDTDElementReaderStream reader(&stream);
  EXPECT_FALSE(reader.good());
  EXPECT_FALSE(reader.atEnd());
  EXPECT_FALSE(reader.hasMore());
  EXPECT_FALSE(reader.exhausted());
}

TEST(KXDTDElementReaderStreamTest, DeliversBytesAndSeesTheEnd) {
  std::istringstream stream(std::string("a\xfe", 2));
  KXDTDElementReaderStream reader(&stream);
  EXPECT_TRUE(reader.good());
  EXPECT_EQ(drain(reader), "a\xfe");
  EXPECT_TRUE(reader.exhausted());
}

TEST(KXDTDReadCursorTest, FailedLookAheadWaitsInPushbackAndPartialConsumeKeepsTheRest) {
  const std::string text = "<ab";
  KXDTDElementReaderString reader(&text, 0);
  pullIntoPushback(reader, 3);
  EXPECT_EQ(reader.pushbackText(), "<ab");
  EXPECT_EQ(reader.pushbackPosition(), 0u);
  {
    KXDTDReadCursor cursor(reader);
    EXPECT_EQ(cursor.get(), '<');
    EXPECT_EQ(cursor.get(), 'a');
    // Two characters are taken and one goes back, so '<' is consumed. The returned 'a' must stand
    // before the 'b' that was never taken, giving "ab".
    cursor.giveBack(1);
  }
  EXPECT_EQ(reader.pushbackText(), "ab");
  EXPECT_EQ(reader.pushbackPosition(), 0u);
}

TEST(KXDTDReadCursorTest, ConsumedCharactersGoGivenBackOnesComeAgainOnce) {
  const std::string text = "abcdef";
  KXDTDElementReaderString reader(&text, 0);
  pullIntoPushback(reader, 6);
  {
    KXDTDReadCursor cursor(reader);
    cursor.get();
    cursor.get();
    // Gives back by text instead of by count. Of the taken "ab" only 'a' stays consumed, and 'b'
    // must be seen again by peek and then delivered once by the drain.
    cursor.giveBack("b");
    EXPECT_EQ(cursor.peek(), 'b');
  }
  EXPECT_EQ(drain(reader), "bcdef");
}

TEST(KXDTDReadCursorTest, CursorTakingPushbackAndSourceGivesBackInOrder) {
  const std::string text = "abcdefgh";
  KXDTDElementReaderString reader(&text, 0);
  pullIntoPushback(reader, 2);
  {
    KXDTDReadCursor cursor(reader);
    for (int taken = 0; taken < 5; ++taken)
      cursor.get();
    cursor.giveBack(3); // consumes a and b, gives c, d, e back
  }
  EXPECT_EQ(reader.pushbackText(), "cde");
  // The source itself has been read up to offset 5, but the three characters waiting in the
  // pushback do not count as passed: 5 - 3 = 2.
  EXPECT_EQ(reader.inputPosition(), 2u);
  EXPECT_EQ(drain(reader), "cdefgh");
}

TEST(KXDTDReadCursorTest, LineFeedsCountOnceHoweverOftenGivenBack) {
  const std::string text = "a\nb\nc";
  KXDTDElementReaderString reader(&text, 0);
  for (int attempt = 0; attempt < 3; ++attempt)
    pullIntoPushback(reader, text.size());
  EXPECT_EQ(reader.line(), 3u);
  // A round takes two characters and returns one, so it advances by one. At the last character the
  // second get delivers -1; giving one back then would return the 'c' itself and the loop would
  // not end.
  while (!reader.exhausted()) {
    KXDTDReadCursor cursor(reader);
    cursor.get();
    if (cursor.get(true) != -1)
      cursor.giveBack(1);
  }
  EXPECT_EQ(reader.line(), 3u);
}

TEST(KXDTDReadCursorTest, GivingBackMoreThanTakenIsReportedAndChangesNothing) {
  const std::string text = "abcdef";
  KXDTDElementReaderString reader(&text, 0);
  KXDTDReadCursor cursor(reader);
  cursor.get();
  cursor.get();
  cursor.get();
  // Capturing starts after the three reads, so the report holds just what giveBack writes. The
  // refused request leaves the cursor behind "abc", with 'd' next.
  testing::internal::CaptureStderr();
  cursor.giveBack(5);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report,
            "error! can't give more back than read---> will become an exception... 3 vs. 5\n");
  EXPECT_EQ(cursor.position(), 3u);
  EXPECT_EQ(cursor.peek(), 'd');
}

TEST(KXDTDReadCursorTest, TakingTheEndIsReportedUnlessAllowed) {
  const std::string text;
  KXDTDElementReaderString reader(&text, 0);
  KXDTDReadCursor cursor(reader);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor.get(true), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor.get(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "reading EOF is an error! ---> will become an exception\n");
  // Neither attempt at the end adds to the taken characters, so -1 is never something that can be
  // given back.
  EXPECT_TRUE(cursor.taken().empty());
  EXPECT_TRUE(cursor.atEnd());
  EXPECT_FALSE(cursor.good());
}

TEST(KXDTDReadCursorTest, FinishRewindsOnFailure) {
  const std::string text = "xyz";
  KXDTDElementReaderString reader(&text, 0);
  {
    KXDTDReadCursor cursor(reader);
    cursor.get();
    cursor.get();
    EXPECT_EQ(cursor.finish(false, nullptr), nullptr);
    // The rewind happens inside finish and not when the cursor goes out of scope, so the cursor is
    // usable from the start again.
    EXPECT_EQ(cursor.position(), 0u);
    EXPECT_TRUE(cursor.good());
  }
  EXPECT_EQ(drain(reader), "xyz");
}

// A long look-ahead followed by many short tokens: every character arrives once, in order,
// while the consumed front of the pushback is dropped in steps.
TEST(KXDTDReadCursorTest, LongPushbackConsumedInSmallStepsStaysIntact) {
  std::string text;
  for (int index = 0; index < 50000; ++index)
    text.push_back(static_cast<char>('a' + index % 26));
  KXDTDElementReaderString reader(&text, 0);
  pullIntoPushback(reader, text.size());
  std::string delivered;
  while (!reader.exhausted()) {
    KXDTDReadCursor cursor(reader);
    for (int taken = 0; taken < 4; ++taken) {
      // The end is allowed here because the last round runs short: 16666 full rounds keep three
      // characters each, 49998 in all, and the round after them finds two and then -1.
      const int character = cursor.get(true);
      if (character == -1)
        break;
      delivered.push_back(static_cast<char>(character));
    }
    // Keep three, give the fourth back.
    if (cursor.position() == 4) {
      // Returned only after a full round of four. In the short last round both characters are
      // kept, which lets exhausted() become true.
      cursor.giveBack(1);
      // The returned character opens the next round, so it has to leave the collected text or it
      // would appear there twice.
      delivered.pop_back();
    }
  }
  EXPECT_EQ(delivered, text);
  EXPECT_EQ(reader.pushbackPosition(), 0u);
  EXPECT_EQ(reader.inputPosition(), text.size());
}

} // namespace
