// KXFileCache: small file contents kept while their files stay unchanged.
#include "http/kxfilecache.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "net/kxfiletimes.h"
#include "net/kxstringbuf.h"

namespace {
// True when `now` lies from `lookedAt` up to `seconds` later (a clock that went back is no
// later).
bool within(const struct timespec &lookedAt, const struct timespec &now, std::time_t seconds) {
  if (TimeBefore(now, lookedAt))
    return false;
  struct timespec end = lookedAt;
  end.tv_sec += seconds;
  return TimeBefore(now, end);
}
} // namespace

KXFileCache::KXFileCache(Clock clock) : clock_(clock != nullptr ? clock : &FileClockNow) {}

bool KXFileCache::Entry::describes(const struct stat &now) const {
  return SameFileState(status, now);
}

bool KXFileCache::copyTo(const std::string &path, const struct stat &status, KXStringBuf &target,
                         const struct timespec &lookedAt) {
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
  // Only later looks renew: one taken before an earlier renewal says nothing new.
  if (found->second.watched && TimeBefore(found->second.lookedAt, lookedAt))
    found->second.lookedAt = lookedAt;
  return true;
}

bool KXFileCache::copyWatched(const std::string &path, struct stat &status, KXStringBuf &target) {
  const struct timespec now = clock_();
  const auto usable = [this, &path, &now] {
    auto found = entries_.find(path);
    return found != entries_.end() && found->second.watched &&
                   within(found->second.lookedAt, now, kWatchedLookSeconds)
               ? found
               : entries_.end();
  };
  {
    // Most paths asked for that are not watched (large files, missing ones) end here.
    std::lock_guard<KXBriefMutex> lock(mutex_);
    if (usable() == entries_.end())
      return false;
  }
  // Asked after the request was read: a notice of every change made before is pending by now.
  const bool noticed = watch_.mayHaveChanged();
  std::lock_guard<KXBriefMutex> lock(mutex_);
  if (noticed)
    _takeNoticesNL();
  const auto found = usable();
  if (found == entries_.end())
    return false;
  const std::string &bytes = found->second.bytes;
  std::memcpy(target.PrepareWrite(bytes.size()), bytes.data(), bytes.size());
  target.CommitWrite(bytes.size());
  status = found->second.status;
  return true;
}

void KXFileCache::_eraseNL(std::unordered_map<std::string, Entry>::iterator entry) {
  bytes_ -= entry->second.bytes.size();
  if (entry->second.watched)
    watch_.forget(entry->first);
  entries_.erase(entry);
}

void KXFileCache::_takeNoticesNL() {
  std::vector<std::string> lost;
  watch_.changed(lost);
  for (const std::string &path : lost) {
    auto found = entries_.find(path);
    if (found != entries_.end())
      _eraseNL(found);
  }
}

void KXFileCache::keep(const std::string &path, const struct stat &status, const char *bytes,
                       std::size_t count, const struct timespec &lookedAt) {
  if (!fits(status) || count != static_cast<std::size_t>(status.st_size))
    return;
  if (!SettledBefore(status.st_ctim, lookedAt) || !SettledBefore(status.st_mtim, lookedAt))
    return;
  Entry entry;
  entry.status = status;
  entry.lookedAt = lookedAt;
  entry.bytes.assign(bytes, count);
  std::lock_guard<KXBriefMutex> lock(mutex_);
  auto found = entries_.find(path);
  if (found != entries_.end())
    _eraseNL(found);
  // A full cache gives up entries in no particular order: which files are asked for most is not
  // known, and any entry comes back with its next request.
  while (!entries_.empty() && (entries_.size() >= kMostEntries || bytes_ + count > kMostBytes))
    _eraseNL(entries_.begin());
  // Watched from now on; notices of changes since the look are pending and take it out again.
  entry.watched = watch_.watch(path, status);
  bytes_ += count;
  entries_.emplace(path, std::move(entry));
}

std::size_t KXFileCache::entryCount() {
  std::lock_guard<KXBriefMutex> lock(mutex_);
  return entries_.size();
}

std::size_t KXFileCache::watchedCount() {
  std::lock_guard<KXBriefMutex> lock(mutex_);
  return watch_.watchedCount();
}
