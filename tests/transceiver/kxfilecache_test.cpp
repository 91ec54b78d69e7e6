// Tests of KXFileCache: a kept file comes back only while it is unchanged, recent changes and
// large files are not kept, and the cache stays within its bounds.
#include "transceiver/kxfilecache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "kxtransceiver_testing.h"
#include "transceiver/kxstringbuf.h"

namespace {

struct stat statusOf(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

// A time `seconds` and `nanoseconds` after the file's last change.
struct timespec after(const struct stat &status, std::time_t seconds, long nanoseconds = 0) {
  // Counts from the change time, not the modification time. One carry is enough as long as less
  // than a second of nanoseconds is added: 990000000 + 70000000 becomes one second more and
  // 60000000.
  struct timespec time = status.st_ctim;
  time.tv_sec += seconds;
  time.tv_nsec += nanoseconds;
  if (time.tv_nsec >= 1000000000) {
    time.tv_nsec -= 1000000000;
    ++time.tv_sec;
  }
  return time;
}

// A time well after the file's last change, so that the cache takes it.
struct timespec settledNow(const struct stat &status) {
  // Three seconds pass both waiting rules, the 50 ms for fine times and the two seconds for whole
  // ones.
  return after(status, 3);
}

void keepFile(KXFileCache &cache, const std::string &path, const std::string &content) {
  const struct stat status = statusOf(path);
  // The status comes from the real file, so the content given must have the file's size, or the
  // cache refuses it as a short read.
  cache.keep(path, status, content.data(), content.size(), settledNow(status));
}

std::string copied(KXFileCache &cache, const std::string &path, const struct stat &status,
                   bool &found) {
  KXStringBuf target;
  found = cache.copyTo(path, status, target);
  return target.UnreadText();
}

} // namespace

TEST(KXFileCacheTest, GivesBackAKeptFileOnlyWhileItsStatusIsUnchanged) {
  kxtest::TempDirectory folder;
  folder.write("a.txt", "first");
  const std::string path = folder.file("a.txt");
  KXFileCache cache;
  keepFile(cache, path, "first");
  const struct stat kept = statusOf(path);
  bool found = false;
  EXPECT_EQ(copied(cache, path, kept, found), "first");
  EXPECT_TRUE(found);

  struct Case {
    const char *name;
    void (*change)(struct stat &);
  };
  // Each entry alters one field and leaves the rest equal, so a comparison that skipped that field
  // would fail its own case. Flipping the lowest bit of the nanoseconds always gives a different
  // value.
  const Case cases[] = {
      {"size", [](struct stat &s) { s.st_size += 1; }},
      {"inode", [](struct stat &s) { s.st_ino += 1; }},
      {"device", [](struct stat &s) { s.st_dev += 1; }},
      {"change time", [](struct stat &s) { s.st_ctim.tv_nsec ^= 1; }},
      {"modification time", [](struct stat &s) { s.st_mtim.tv_sec += 1; }},
  };
  for (const Case &change : cases) {
    SCOPED_TRACE(change.name);
    // Starts again from the kept status, so that changes do not add up over the cases.
    struct stat other = kept;
    change.change(other);
    EXPECT_EQ(copied(cache, path, other, found), "");
    EXPECT_FALSE(found);
  }
  // The status matches here but the path was never kept: a hit needs both.
  EXPECT_FALSE(copied(cache, folder.file("other.txt"), kept, found).size());
  EXPECT_FALSE(found);

  // Rewritten with the same size: its change time moves on, so the old content is not served.
  folder.write("a.txt", "secnd");
  // "secnd" has five bytes like "first", so the size cannot give the change away and the times
  // have to.
  struct stat rewritten = statusOf(path);
  if (rewritten.st_ctim.tv_sec == kept.st_ctim.tv_sec &&
      rewritten.st_ctim.tv_nsec == kept.st_ctim.tv_nsec)
    rewritten.st_ctim.tv_nsec ^= 1; // same clock tick: what a later look would see
  EXPECT_EQ(copied(cache, path, rewritten, found), "");
  EXPECT_FALSE(found);
}

TEST(KXFileCacheTest, KeepsNeitherARecentChangeNorALargeFileNorAShortRead) {
  kxtest::TempDirectory folder;
  folder.write("fresh.txt", "fresh");
  // One byte above the limit, the smallest size that must be refused.
  const std::string large(KXFileCache::kMostFileBytes + 1, 'x');
  folder.write("large.txt", large);
  const std::string path = folder.file("fresh.txt");
  struct stat fresh = statusOf(path);
  // Both times are made equal so that the age alone decides each case. A later modification time
  // would also hold the file back.
  fresh.st_mtim = fresh.st_ctim;

  // A write just after the look must move the file's times on: times below the second are kept
  // 50 ms after they were taken, whole seconds (a file system of coarse times) two seconds after.
  struct Case {
    const char *name;
    long changeNanoseconds;
    std::time_t laterSeconds;
    long laterNanoseconds;
    bool kept;
  };
  // The nanoseconds choose the rule: 500000000 has a part below the second and needs 50 ms, so 10
  // ms is too early and 60 ms is enough. Zero is taken as a coarse time and needs two full
  // seconds. From 0.99 s, 70 ms later is 1.06 s, which shows that the difference is measured and
  // not just the fraction.
  const Case cases[] = {
      {"fine, 10 ms later", 500000000, 0, 10000000, false},
      {"fine, 60 ms later", 500000000, 0, 60000000, true},
      {"fine, across a second", 990000000, 0, 70000000, true},
      {"whole seconds, 1 s later", 0, 1, 0, false},
      {"whole seconds, 2 s later", 0, 2, 0, true},
  };
  for (const Case &recent : cases) {
    SCOPED_TRACE(recent.name);
    struct stat status = fresh;
    status.st_ctim.tv_nsec = status.st_mtim.tv_nsec = recent.changeNanoseconds;
    KXFileCache cache;
    cache.keep(path, status, "fresh", 5,
               after(status, recent.laterSeconds, recent.laterNanoseconds));
    EXPECT_EQ(cache.entryCount(), recent.kept ? 1u : 0u);
  }
  // A modification time later than the change time counts too.
  struct stat touched = fresh;
  // The look is three seconds after the change time but seven before this modification time, so
  // the file still counts as recent.
  touched.st_mtim.tv_sec += 10;
  KXFileCache cache;
  cache.keep(path, touched, "fresh", 5, settledNow(fresh));
  // Fewer bytes than the file has (it shrank while it was read).
  cache.keep(path, fresh, "fre", 3, settledNow(fresh));
  keepFile(cache, folder.file("large.txt"), large);
  EXPECT_EQ(cache.entryCount(), 0u);
  // Starts as true, so that the false checked below must come from the call.
  bool found = true;
  copied(cache, path, fresh, found);
  EXPECT_FALSE(found);
}

TEST(KXFileCacheTest, StaysWithinItsEntryAndByteBounds) {
  kxtest::TempDirectory folder;
  folder.write("small.txt", "s");
  const struct stat small = statusOf(folder.file("small.txt"));
  KXFileCache cache;
  // The numbered paths name no real files. The cache goes by the path and status it is given, and
  // each new path is a further entry, 20 more than may stay.
  for (std::size_t index = 0; index < KXFileCache::kMostEntries + 20; ++index)
    cache.keep(folder.file("small.txt") + std::to_string(index), small, "s", 1, settledNow(small));
  EXPECT_EQ(cache.entryCount(), KXFileCache::kMostEntries);

  const std::string content(KXFileCache::kMostFileBytes, 'y');
  folder.write("big.txt", content);
  const struct stat big = statusOf(folder.file("big.txt"));
  KXFileCache full;
  // How many files of the largest size fill the byte bound. The count expected below also relies
  // on this not being above kMostEntries, or the entry bound would apply first.
  const std::size_t fitting = KXFileCache::kMostBytes / KXFileCache::kMostFileBytes;
  for (std::size_t index = 0; index < fitting + 20; ++index)
    full.keep(folder.file("big.txt") + std::to_string(index), big, content.data(), content.size(),
              settledNow(big));
  EXPECT_EQ(full.entryCount(), fitting);
  // The newest entry is always kept.
  bool found = false;
  // The index fitting + 19 is the last one added by the loop, so making room must push out older
  // entries.
  EXPECT_EQ(copied(full, folder.file("big.txt") + std::to_string(fitting + 19), big, found),
            content);
  EXPECT_TRUE(found);
}
