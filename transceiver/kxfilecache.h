// KXFileCache: the contents of small files served often, kept while the files stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

#include "core/kxbriefmutex.h"

class KXStringBuf;

// A file is known by its device, inode, size and its times of change and modification as one stat
// tells them; a lookup with the stat of the file as it is now finds the content only while all of
// them are unchanged. A file is kept only once its times lie far enough before the look at it that
// any later write moves them on (SettledBefore), so a write just after the kept state is always
// seen. The cache holds at most kMostEntries files and kMostBytes bytes; a full cache gives up an
// entry for a new one. All operations may be called from several threads at once.
class KXFileCache {
public:
  static constexpr std::uint64_t kMostFileBytes = 16384;
  static constexpr std::size_t kMostEntries = 512;
  static constexpr std::uint64_t kMostBytes = 4u << 20;

  // A regular file of at most kMostFileBytes: only such a file is kept.
  static bool fits(const struct stat &status) {
    return S_ISREG(status.st_mode) && status.st_size >= 0 &&
           static_cast<std::uint64_t>(status.st_size) <= kMostFileBytes;
  }
  // Appends the kept content of `path` to `target` when the file that `status` describes is the
  // one kept; false, with `target` unchanged, otherwise.
  bool copyTo(const std::string &path, const struct stat &status, KXStringBuf &target);
  // Keeps the bytes as the content of the regular file `path` that `status` describes, which was
  // read after that stat; `lookedAt` is a FileClockNow taken before the stat. Nothing happens for
  // a file that is too large or changed too recently, or for bytes of another size than the file's.
  void keep(const std::string &path, const struct stat &status, const char *bytes,
            std::size_t count, const struct timespec &lookedAt);
  std::size_t entryCount();

private:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec changed {};
    struct timespec modified {};
    std::string bytes;

    bool describes(const struct stat &status) const;
  };

  KXBriefMutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t bytes_ = 0;
};
