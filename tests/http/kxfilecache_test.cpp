// Tests of KXFileCache: a kept file comes back only while it is unchanged, with a look at it or,
// while its path is watched, without one; recent changes and large files are not kept, and the
// cache stays within its bounds.
#include "http/kxfilecache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/kxtransceiver_testing.h"
#include "net/kxfiletimes.h"
#include "net/kxstringbuf.h"

namespace {

using kxtest::statusOf;

// A time `seconds` and `nanoseconds` after the file's last change.
struct timespec after(const struct stat &status, std::time_t seconds, long nanoseconds = 0) {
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
  return after(status, 3);
}

void keepFile(KXFileCache &cache, const std::string &path, const std::string &content) {
  const struct stat status = statusOf(path);
  cache.keep(path, status, content.data(), content.size(), settledNow(status));
}

std::string copied(KXFileCache &cache, const std::string &path, const struct stat &status,
                   bool &found) {
  KXStringBuf target;
  found = cache.copyTo(path, status, target, FileClockNow());
  return target.UnreadText();
}

// The clock of the caches that watch: set by the tests.
struct timespec testNow {};
struct timespec testClock() {
  return testNow;
}

// A cache on the test clock that keeps the file as it is now, looked at well after its last
// change.
void keepWatched(KXFileCache &cache, const std::string &path) {
  const struct stat status = statusOf(path);
  std::string content(static_cast<std::size_t>(status.st_size), '\0');
  const int descriptor = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::read(descriptor, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ::close(descriptor);
  testNow = settledNow(status);
  cache.keep(path, status, content.data(), content.size(), testNow);
}

// What copyWatched gives back ("" when it gives nothing).
std::string watched(KXFileCache &cache, const std::string &path) {
  KXStringBuf target;
  struct stat status {};
  if (!cache.copyWatched(path, status, target))
    return "";
  EXPECT_EQ(static_cast<std::size_t>(status.st_size), target.UnreadText().size());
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
  const Case cases[] = {
      {"size", [](struct stat &s) { s.st_size += 1; }},
      {"inode", [](struct stat &s) { s.st_ino += 1; }},
      {"device", [](struct stat &s) { s.st_dev += 1; }},
      {"change time", [](struct stat &s) { s.st_ctim.tv_nsec ^= 1; }},
      {"modification time", [](struct stat &s) { s.st_mtim.tv_sec += 1; }},
  };
  for (const Case &change : cases) {
    SCOPED_TRACE(change.name);
    struct stat other = kept;
    change.change(other);
    EXPECT_EQ(copied(cache, path, other, found), "");
    EXPECT_FALSE(found);
  }
  EXPECT_FALSE(copied(cache, folder.file("other.txt"), kept, found).size());
  EXPECT_FALSE(found);

  // Rewritten with the same size: its change time moves on, so the old content is not served.
  folder.write("a.txt", "secnd");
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
  const std::string large(KXFileCache::kMostFileBytes + 1, 'x');
  folder.write("large.txt", large);
  const std::string path = folder.file("fresh.txt");
  struct stat fresh = statusOf(path);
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
  touched.st_mtim.tv_sec += 10;
  KXFileCache cache;
  cache.keep(path, touched, "fresh", 5, settledNow(fresh));
  // Fewer bytes than the file has (it shrank while it was read).
  cache.keep(path, fresh, "fre", 3, settledNow(fresh));
  keepFile(cache, folder.file("large.txt"), large);
  EXPECT_EQ(cache.entryCount(), 0u);
  bool found = true;
  copied(cache, path, fresh, found);
  EXPECT_FALSE(found);
}

TEST(KXFileCacheTest, StaysWithinItsEntryAndByteBounds) {
  kxtest::TempDirectory folder;
  folder.write("small.txt", "s");
  const struct stat small = statusOf(folder.file("small.txt"));
  KXFileCache cache;
  for (std::size_t index = 0; index < KXFileCache::kMostEntries + 20; ++index)
    cache.keep(folder.file("small.txt") + std::to_string(index), small, "s", 1, settledNow(small));
  EXPECT_EQ(cache.entryCount(), KXFileCache::kMostEntries);

  const std::string content(KXFileCache::kMostFileBytes, 'y');
  folder.write("big.txt", content);
  const struct stat big = statusOf(folder.file("big.txt"));
  KXFileCache full;
  const std::size_t fitting = KXFileCache::kMostBytes / KXFileCache::kMostFileBytes;
  for (std::size_t index = 0; index < fitting + 20; ++index)
    full.keep(folder.file("big.txt") + std::to_string(index), big, content.data(), content.size(),
              settledNow(big));
  EXPECT_EQ(full.entryCount(), fitting);
  // The newest entry is always kept.
  bool found = false;
  EXPECT_EQ(copied(full, folder.file("big.txt") + std::to_string(fitting + 19), big, found),
            content);
  EXPECT_TRUE(found);
}

TEST(KXFileCacheTest, GivesBackAWatchedFileWithoutALookUntilAChangeOnItsPath) {
  namespace fs = std::filesystem;
  struct Case {
    const char *name;
    void (*change)(const kxtest::TempDirectory &);
    bool lost;
  };
  const Case cases[] = {
      {"rewritten", [](const kxtest::TempDirectory &d) { d.write("sub/a.txt", "other"); }, true},
      {"touched",
       [](const kxtest::TempDirectory &d) {
         ::utimensat(AT_FDCWD, d.file("sub/a.txt").c_str(), nullptr, 0);
       },
       true},
      {"made read-only",
       [](const kxtest::TempDirectory &d) { ::chmod(d.file("sub/a.txt").c_str(), 0400); }, true},
      {"linked under another name",
       [](const kxtest::TempDirectory &d) {
         fs::create_hard_link(d.file("sub/a.txt"), d.file("sub/b.txt"));
       },
       true},
      {"renamed away",
       [](const kxtest::TempDirectory &d) { fs::rename(d.file("sub/a.txt"), d.file("b.txt")); },
       true},
      {"replaced by a file moved over it",
       [](const kxtest::TempDirectory &d) {
         d.write("b.txt", "first");
         fs::rename(d.file("b.txt"), d.file("sub/a.txt"));
       },
       true},
      {"removed", [](const kxtest::TempDirectory &d) { d.remove("sub/a.txt"); }, true},
      {"its directory replaced",
       [](const kxtest::TempDirectory &d) {
         fs::rename(d.file("sub"), d.file("old"));
         d.write("sub/a.txt", "first");
       },
       true},
      {"its directory closed",
       [](const kxtest::TempDirectory &d) { ::chmod(d.file("sub").c_str(), 0); }, true},
      {"another file written beside it",
       [](const kxtest::TempDirectory &d) { d.write("sub/b.txt", "b"); }, false},
      {"another directory made above it",
       [](const kxtest::TempDirectory &d) { fs::create_directory(d.file("other")); }, false},
  };
  for (const Case &change : cases) {
    SCOPED_TRACE(change.name);
    kxtest::TempDirectory folder;
    folder.write("sub/a.txt", "first");
    const std::string path = folder.file("sub/a.txt");
    KXFileCache cache(&testClock);
    keepWatched(cache, path);
    EXPECT_EQ(cache.watchedCount(), 1u);
    EXPECT_EQ(watched(cache, path), "first");
    change.change(folder);
    EXPECT_EQ(watched(cache, path), change.lost ? "" : "first");
    EXPECT_EQ(cache.watchedCount(), change.lost ? 0u : 1u);
    ::chmod(folder.file("sub").c_str(), 0700);
  }
}

TEST(KXFileCacheTest, LooksAgainAtAWatchedFileOnceASecondHasPassed) {
  kxtest::TempDirectory folder;
  folder.write("a.txt", "first");
  const std::string path = folder.file("a.txt");
  KXFileCache cache(&testClock);
  keepWatched(cache, path);
  const struct timespec kept = testNow;
  const auto at = [&kept](long milliseconds) {
    struct timespec time = kept;
    time.tv_sec += milliseconds / 1000;
    time.tv_nsec += (milliseconds % 1000) * 1000000;
    if (time.tv_nsec >= 1000000000) {
      time.tv_nsec -= 1000000000;
      ++time.tv_sec;
    }
    return time;
  };
  testNow = at(999);
  EXPECT_EQ(watched(cache, path), "first");
  testNow = at(1000);
  EXPECT_EQ(watched(cache, path), "");
  // A look renews it; an earlier look does not.
  const struct stat status = statusOf(path);
  KXStringBuf target;
  EXPECT_TRUE(cache.copyTo(path, status, target, at(900)));
  EXPECT_TRUE(cache.copyTo(path, status, target, at(700)));
  testNow = at(1899);
  EXPECT_EQ(watched(cache, path), "first");
  testNow = at(1900);
  EXPECT_EQ(watched(cache, path), "");
  // A clock that went back.
  testNow = at(-1);
  EXPECT_EQ(watched(cache, path), "");
}

TEST(KXFileCacheTest, WatchesNoPathThroughALinkNorAFileThatChangedSinceItsLook) {
  kxtest::TempDirectory folder;
  folder.write("real/a.txt", "first");
  std::filesystem::create_directory_symlink(folder.file("real"), folder.file("link"));
  std::filesystem::create_symlink(folder.file("real/a.txt"), folder.file("a-link.txt"));
  for (const std::string &path :
       {folder.file("link/a.txt"), folder.file("a-link.txt"), folder.file("real/../real/a.txt")}) {
    SCOPED_TRACE(path);
    KXFileCache cache(&testClock);
    keepWatched(cache, path);
    EXPECT_EQ(cache.entryCount(), 1u);
    EXPECT_EQ(cache.watchedCount(), 0u);
    EXPECT_EQ(watched(cache, path), "");
  }
  // Kept with a status the file no longer has (it changed after it was read).
  KXFileCache cache(&testClock);
  struct stat earlier = statusOf(folder.file("real/a.txt"));
  earlier.st_mtim.tv_sec -= 10;
  testNow = settledNow(earlier);
  cache.keep(folder.file("real/a.txt"), earlier, "first", 5, testNow);
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_EQ(cache.watchedCount(), 0u);
  EXPECT_EQ(watched(cache, folder.file("real/a.txt")), "");
}

TEST(KXFileCacheTest, WatchesAPathFromTheWorkingDirectory) {
  kxtest::TempDirectory folder;
  folder.write("sub/a.txt", "first");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  for (const std::string &path : {std::string("sub/a.txt"), std::string("./sub//a.txt")}) {
    SCOPED_TRACE(path);
    KXFileCache cache(&testClock);
    keepWatched(cache, path);
    EXPECT_EQ(watched(cache, path), "first");
    folder.write("sub/b.txt", "b");
    EXPECT_EQ(watched(cache, path), "first");
    std::filesystem::rename(folder.file("sub"), folder.file("old"));
    EXPECT_EQ(watched(cache, path), "");
    std::filesystem::rename(folder.file("old"), folder.file("sub"));
  }
  std::filesystem::current_path(before);
}
