// Tests of the progress tag class and the labelled progress bar.
#include "html/kxhtml_progress.h"

#include "html/kxhtml_text.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kxtest::printed;

std::string printed(const KXProgress &progress) {
  std::ostringstream out;
  progress.print(out);
  return out.str();
}

// For the id KXProgress_17 the answer is 17. The expectation on the prefix does not stop the test,
// so a wrong id is reported and the rest of it still goes through stoull(), which throws if no
// digits stand there.
std::uint64_t numberOf(KXProgress &progress) {
  const std::string id = progress.bar().id().value();
  const std::string prefix = "KXProgress_";
  EXPECT_EQ(id.compare(0, prefix.size(), prefix), 0) << id;
  return std::stoull(id.substr(prefix.size()));
}

} // namespace

TEST(KXHTML_progress2Test, PrintsOnlyTheNumbersThatAreSet) {
  KXHTML_progress2 bar;
  EXPECT_EQ(printed(bar), "<progress></progress>");
  bar.setMaxAndValue(10, 2.5);
  EXPECT_EQ(printed(bar), "<progress max=\"10\" value=\"2.5\"></progress>");
}

TEST(KXProgressTest, PrintsLabelAndBarOnOneLine) {
  KXProgress progress("Upload", 100, 42);
  const std::string id = "KXProgress_" + std::to_string(numberOf(progress));
  EXPECT_EQ(printed(progress), "<label for=\"" + id + "\">Upload</label><progress id=\"" + id +
                                   "\" max=\"100\" value=\"42\">42.000000/100.000000</progress>");
}

TEST(KXProgressTest, BarTextHasSixDecimalsWhateverTheAttributesPrint) {
  KXProgress progress("", 1, 0.5);
  const std::string id = "KXProgress_" + std::to_string(numberOf(progress));
  EXPECT_EQ(printed(progress.label()), "<label for=\"" + id + "\"></label>");
  EXPECT_EQ(progress.label().childCount(), 0u);
  EXPECT_EQ(printed(progress.bar()),
            "<progress id=\"" + id + "\" max=\"1\" value=\"0.5\">0.500000/1.000000</progress>");

  // 1e300 written out has 301 digits before the point, and the point with six decimals adds 7, so
  // each number takes 308 characters. Two of them and the slash make 617, which a short fixed
  // buffer could not hold.
  KXProgress huge("", 1e300, 1e300);
  ASSERT_EQ(huge.bar().childCount(), 1u);
  const auto *text = dynamic_cast<const KXHTML_text2 *>(huge.bar().childNodes().front().get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text().size(), 2 * (301u + 7u) + 1u);
}

TEST(KXProgressTest, NumbersAreNeverReused) {
  std::uint64_t first = 0;
  {
    KXProgress gone("a", 1, 0);
    first = numberOf(gone);
  }
  // The first object has been destroyed by now, yet its number is not handed out again.
  KXProgress next("b", 1, 0);
  EXPECT_EQ(numberOf(next), first + 1);

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  // There is one inner vector per thread, created before the threads start, so no two threads
  // write to the same vector and no lock is needed.
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&drawn, thread] {
      for (int round = 0; round < kEach; ++round) {
        KXProgress progress("", 1, 0);
        drawn[thread].push_back(numberOf(progress));
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  std::set<std::uint64_t> distinct;
  for (const auto &numbers : drawn)
    distinct.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  // The set is sorted, so its first entry is the smallest of the 200 numbers; first + 1 already
  // belongs to next.
  EXPECT_GT(*distinct.begin(), first + 1);
}
