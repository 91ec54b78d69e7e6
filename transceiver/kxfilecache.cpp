// KXFileCache: small file contents kept while their files stay unchanged.
#include "transceiver/kxfilecache.h"

#include <cstring>
#include <mutex>

#include "transceiver/kxfiletimes.h"
#include "transceiver/kxstringbuf.h"

namespace {
bool sameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

bool KXFileCache::Entry::describes(const struct stat &status) const {
  return device == status.st_dev && inode == status.st_ino && size == status.st_size &&
         sameTime(changed, status.st_ctim) && sameTime(modified, status.st_mtim);
}

bool KXFileCache::copyTo(const std::string &path, const struct stat &status, KXStringBuf &target) {
  if (!fits(status))
    return false;
  // Room is made before the lock, so only the copy is done under it.
  const auto size = static_cast<std::size_t>(status.st_size);
  char *space = target.PrepareWrite(size);
  std::lock_guard<KXBriefMutex> lock(mutex_);
  auto found = entries_.find(path);
  if (found == entries_.end() || !found->second.describes(status))
    return false;
  std::memcpy(space, found->second.bytes.data(), size);
  target.CommitWrite(size);
  return true;
}

void KXFileCache::keep(const std::string &path, const struct stat &status, const char *bytes,
                       std::size_t count, const struct timespec &lookedAt) {
  if (!fits(status) || count != static_cast<std::size_t>(status.st_size))
    return;
  if (!SettledBefore(status.st_ctim, lookedAt) || !SettledBefore(status.st_mtim, lookedAt))
    return;
  Entry entry;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  entry.size = status.st_size;
  entry.changed = status.st_ctim;
  entry.modified = status.st_mtim;
  entry.bytes.assign(bytes, count);
  std::lock_guard<KXBriefMutex> lock(mutex_);
  auto found = entries_.find(path);
  if (found != entries_.end()) {
    bytes_ -= found->second.bytes.size();
    entries_.erase(found);
  }
  // A full cache gives up entries in no particular order: which files are asked for most is not
  // known, and any entry comes back with its next request.
  while (!entries_.empty() && (entries_.size() >= kMostEntries || bytes_ + count > kMostBytes)) {
    bytes_ -= entries_.begin()->second.bytes.size();
    entries_.erase(entries_.begin());
  }
  bytes_ += count;
  entries_.emplace(path, std::move(entry));
}

std::size_t KXFileCache::entryCount() {
  std::lock_guard<KXBriefMutex> lock(mutex_);
  return entries_.size();
}
