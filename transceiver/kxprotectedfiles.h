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
// unless the last look was taken in the same or the previous second and the file asked about has
// not changed since two seconds before that look: a file can only come to be named by the path
// (renamed or linked there) with a change of its change time, which moves on by clock ticks. The
// change time cannot be set by a user. All operations may be called from several threads at once.
class KXProtectedFiles {
public:
  static constexpr std::time_t kSettleSeconds = 2;

  // Adds a path (made absolute by the caller); a path already known is not added again.
  void add(const std::string &path);
  // True when the file that `status` describes is one of the protected files; `now` is the time
  // of the request.
  bool names(const struct stat &status, std::time_t now);
  std::size_t size();

private:
  struct Look {
    std::string path;
    bool looked = false;
    std::time_t lookedAt = 0;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool stillAnswers(const struct stat &status, std::time_t now) const;
  };

  std::mutex mutex_;
  // Only grows: an index stays valid while the lock is given up for a look.
  std::vector<Look> looks_;
};
