// Tests of KXLogChannels: numbering, re-pointing, the sink and whole lines from several threads.
#include "core/kxlogchannels.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Checks how numbered channels map to output streams and how whole lines reach them. The first
// test reads the process-wide object that logChannels() returns on each call; the others build
// their own object, so no re-pointing leaks from one test into another. Streams are attached with
// SetChannel and compared by address, because the rule under test is which stream a number leads
// to, not what is in it. Content is checked only for the sink file and for the lines that several
// threads write.
TEST(KXLogChannelsTest, ProcessChannelsStartOnTheDevNullSink) {
  KXLogChannels &channels = logChannels();
  EXPECT_EQ(&channels, &logChannels());
  std::ostream &sink = channels.GetChannel(0);
  // Channels that nobody re-pointed share the sink; writing to it is harmless.
  EXPECT_EQ(&channels.GetChannel(1), &sink);
  EXPECT_EQ(&channels.GetChannel(8), &sink);
  channels.GetChannel(1) << "discarded" << std::endl;
  EXPECT_TRUE(sink.good());
}

TEST(KXLogChannelsTest, NumbersZeroAndAboveEightFallBackToChannelZero) {
  KXLogChannels channels("/dev/null");
  std::ostringstream streams[KXLogChannels::channelCount];
  for (std::uint32_t channel = 0; channel < KXLogChannels::channelCount; ++channel)
    channels.SetChannel(channel, streams[channel]);
  for (std::uint32_t channel = 0; channel < KXLogChannels::channelCount; ++channel) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(&channels.GetChannel(channel), &streams[channel]);
  }
  // 9 is the first number expected to fall back and 0xffffffff the largest 32-bit value, so an
  // off-by-one bound or a signed comparison would show here.
  for (const std::uint32_t channel : {9u, 10u, 100u, 0xffffffffu}) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(&channels.GetChannel(channel), &streams[0]);
  }

  std::ostringstream other;
  // Writing does not fall back the way reading does: setting 9 or 100 must leave channel 0 alone,
  // or the loop below would meet this stream at 0 and at 9.
  channels.SetChannel(9, other);
  channels.SetChannel(100, other);
  for (std::uint32_t channel = 0; channel < 20; ++channel)
    EXPECT_NE(&channels.GetChannel(channel), &other);

  std::ostringstream zero;
  channels.SetChannel(0, zero);
  EXPECT_EQ(&channels.GetChannel(0), &zero);
  // The fallback follows the stream channel 0 has now, not the one it had earlier, while channel 4
  // keeps its own.
  EXPECT_EQ(&channels.GetChannel(9), &zero);
  EXPECT_EQ(&channels.GetChannel(12345), &zero);
  EXPECT_EQ(&channels.GetChannel(4), &streams[4]);
}

TEST(KXLogChannelsTest, SinkFileIsTruncatedAndWrittenUntilClosed) {
  char pathTemplate[] = "/tmp/kxlogchannels_XXXXXX";
  const int fd = ::mkstemp(pathTemplate);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "old content\n", 12), 12);
  ::close(fd);
  {
    // The inner block destroys the object before the file is read back, so buffered text has
    // reached the file by then.
    KXLogChannels channels(pathTemplate);
    channels.WriteLine(3, "first");
    channels.GetChannel(0) << "second\n";
  }
  std::ifstream in(pathTemplate);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\nsecond\n");
  std::remove(pathTemplate);

  // A sink that cannot be opened swallows what is written.
  KXLogChannels broken("/nonexistent-directory/log");
  broken.WriteLine(1, "lost");
  EXPECT_FALSE(broken.GetChannel(1).good());
}

TEST(KXLogChannelsTest, LinesFromSeveralThreadsNeverInterleave) {
  KXLogChannels channels("/dev/null");
  std::ostringstream collected;
  channels.SetChannel(2, collected);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kThreads; ++writer)
    writers.emplace_back([&channels, writer] {
      // Writer 0 repeats 'a', writer 7 repeats 'h', so a line mixed from two writers would differ
      // from all eight expected texts.
      const std::string line =
          "writer " + std::to_string(writer) + " " + std::string(200, 'a' + writer);
      for (int index = 0; index < kLines; ++index)
        channels.WriteLine(2, line);
    });
  // Re-pointing another channel meanwhile is no data race.
  std::ostringstream spare;
  for (int index = 0; index < 1000; ++index)
    channels.SetChannel(5, index % 2 == 0 ? static_cast<std::ostream &>(spare) : collected);
  // The string stream has no lock of its own, so it may be read only after the last writer has
  // ended.
  for (std::thread &writer : writers)
    writer.join();

  std::istringstream lines(collected.str());
  std::string line;
  int count = 0;
  std::set<std::string> distinct;
  while (std::getline(lines, line)) {
    ++count;
    distinct.insert(line);
  }
  // 8 writers times 500 lines make 4000 lines but only 8 different texts; a torn line would change
  // one of the two numbers.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
}
