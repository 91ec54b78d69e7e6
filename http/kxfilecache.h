// KXFileCache: the contents of small files served often, kept while the files stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

#include "core/kxbriefmutex.h"
#include "http/kxfilewatch.h"

class KXStringBuf;

// A file is known by its device, inode, size and its times of change and modification as one stat
// tells them; a lookup with the stat of the file as it is now finds the content only while all of
// them are unchanged. A file is kept only once its times lie far enough before the look at it that
// any later write moves them on (SettledBefore), so a write just after the kept state is always
// seen. The cache holds at most kMostEntries files and kMostBytes bytes; a full cache gives up an
// entry for a new one. All operations may be called from several threads at once.
//
// A kept file whose path can be watched (KXFileWatch) is also given back without a look at it
// (copyWatched) while no change notice concerns its path and the last look at it is less than
// kWatchedLookSeconds old; the look renews that (copyTo), so a change that raises no notice, such
// as a write through a shared mapping or a file system mounted over a directory, is seen within
// that time.
class KXFileCache {
public:
  using Clock = struct timespec (*)();
  static constexpr std::time_t kWatchedLookSeconds = 1;
  static constexpr std::uint64_t kMostFileBytes = 16384;
  static constexpr std::size_t kMostEntries = 512;
  static constexpr std::uint64_t kMostBytes = 4u << 20;

  // Reads the time of looks from `clock` (FileClockNow unless a test sets another).
  explicit KXFileCache(Clock clock = nullptr);

  // A regular file of at most kMostFileBytes: only such a file is kept.
  static bool fits(const struct stat &status) {
    return S_ISREG(status.st_mode) && status.st_size >= 0 &&
           static_cast<std::uint64_t>(status.st_size) <= kMostFileBytes;
  }
  // Appends the kept content of `path` to `target` when the file that `status` describes is the
  // one kept; false, with `target` unchanged, otherwise.
  // `lookedAt` is a FileClockNow taken before that stat: a watched file's look is renewed.
  bool copyTo(const std::string &path, const struct stat &status, KXStringBuf &target,
              const struct timespec &lookedAt);
  // Appends the kept content of `path` to `target`, and gives the status it was kept with, when
  // the path is watched, no change notice concerns it and its last look is recent enough; false,
  // with `target` unchanged, otherwise. One system call, no look at the file.
  bool copyWatched(const std::string &path, struct stat &status, KXStringBuf &target);
  // Keeps the bytes as the content of the regular file `path` that `status` describes, which was
  // read after that stat; `lookedAt` is a FileClockNow taken before the stat. Nothing happens for
  // a file that is too large or changed too recently, or for bytes of another size than the file's.
  void keep(const std::string &path, const struct stat &status, const char *bytes,
            std::size_t count, const struct timespec &lookedAt);
  std::size_t entryCount();
  std::size_t watchedCount();

private:
  struct Entry {
    struct stat status {};
    std::string bytes;
    bool watched = false;
    struct timespec lookedAt {};

    bool describes(const struct stat &status) const;
  };

  // Under the lock: the entries whose paths change notices concern are given up.
  void _takeNoticesNL();
  void _eraseNL(std::unordered_map<std::string, Entry>::iterator entry);

  Clock clock_;
  KXBriefMutex mutex_;
  KXFileWatch watch_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t bytes_ = 0;
};
