// KXProtectedFiles: the files that are never served (TLS private keys), known by the file a path
// names.
#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

// A file is protected when it is the file one of the paths names (same device and inode), so a
// link, another name or a replaced key file stays protected. What a path names is looked at again
// unless the last look was taken in the same or the previous second and the times of the file asked
// about were settled before that look (SettledBefore): a file can only come to be named by the path
// (renamed or linked there) with a change of its change time, which a user cannot set. All
// operations may be called from several threads at once.
class KXProtectedFiles {
public:
  // Adds a path (made absolute by the caller); a path already known is not added again.
  void add(const std::string &path);
  // True when the file that `status` describes is one of the protected files; `now` is a
  // FileClockNow taken before the call.
  bool names(const struct stat &status, const struct timespec &now);
  std::size_t size();

private:
  struct Look {
    std::string path;
    bool looked = false;
    struct timespec lookedAt {};
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool stillAnswers(const struct stat &status, const struct timespec &now) const;
  };

  std::mutex mutex_;
  // Only grows: an index stays valid while the lock is given up for a look.
  std::vector<Look> looks_;
};
