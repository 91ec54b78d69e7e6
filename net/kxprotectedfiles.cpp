// The files that are never served.
#include "net/kxprotectedfiles.h"

#include "net/kxfiletimes.h"

void KXProtectedFiles::add(const std::string &path) {
  if (path.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Look &look : looks_)
    if (look.path == path)
      return;
  looks_.push_back(Look{path});
}

std::size_t KXProtectedFiles::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return looks_.size();
}

bool KXProtectedFiles::Look::stillAnswers(const struct stat &status,
                                          const struct timespec &now) const {
  // A clock that went back, or a look of more than a second ago, is taken again.
  return looked && !TimeBefore(now, lookedAt) && now.tv_sec - lookedAt.tv_sec <= 1 &&
         SettledBefore(status.st_ctim, lookedAt);
}

bool KXProtectedFiles::names(const struct stat &status, const struct timespec &now) {
  for (std::size_t index = 0;; ++index) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (index >= looks_.size())
        return false;
      const Look &look = looks_[index];
      if (look.stillAnswers(status, now)) {
        if (look.exists && look.device == status.st_dev && look.inode == status.st_ino)
          return true;
        continue;
      }
      path = look.path;
    }
    // The path is looked at without the lock, so the looks of several requests go on at once.
    struct stat keyStatus {};
    const bool exists = ::stat(path.c_str(), &keyStatus) == 0;
    {
      // Any look may be kept, even one older than the kept one: what it saw holds for every file
      // whose times were settled before its own start.
      std::lock_guard<std::mutex> lock(mutex_);
      Look &look = looks_[index];
      look.looked = true;
      look.lookedAt = now;
      look.exists = exists;
      look.device = keyStatus.st_dev;
      look.inode = keyStatus.st_ino;
    }
    if (exists && keyStatus.st_dev == status.st_dev && keyStatus.st_ino == status.st_ino)
      return true;
  }
}
