// KXFileWatch: change notices for the paths of kept files.
#include "http/kxfilewatch.h"

#include "net/kxfiletimes.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// A directory's entries coming, going or being renamed, and the directory itself changing, moving
// or going. Symbolic links are not followed: a link where a directory should be is no directory.
constexpr std::uint32_t kDirectoryNotices = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                            IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR |
                                            IN_DONT_FOLLOW;
// A file's contents or status changing (links made or removed included), the file moving or going.
constexpr std::uint32_t kFileNotices =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

// The file systems whose every change is made through this kernel, so none escapes the notices.
bool isLocalFileSystem(const std::string &path) {
  struct statfs about {};
  if (::statfs(path.c_str(), &about) != 0)
    return false;
  switch (static_cast<std::uint32_t>(about.f_type)) {
  case 0xEF53u:     // ext2, ext3, ext4
  case 0x58465342u: // xfs
  case 0x9123683Eu: // btrfs
  case 0xF2F52010u: // f2fs
  case 0x01021994u: // tmpfs
  case 0x858458F6u: // ramfs
  case 0x794C7630u: // overlay
    return true;
  default:
    return false;
  }
}

// The path of the entry `name` of `directory` ("/" or "." included).
std::string entryPath(const std::string &directory, const std::string &name) {
  if (directory == "/")
    return "/" + name;
  return directory == "." ? name : directory + "/" + name;
}

// The directories a path passes, each with the name taken next in it, from "/" (or "." for a
// relative path) down, and the path of its file. False for a path without a name or with "..".
bool splitPath(const std::string &path, std::vector<std::pair<std::string, std::string>> &steps,
               std::string &file) {
  std::string directory = !path.empty() && path[0] == '/' ? "/" : ".";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".")
      continue;
    if (name == "..")
      return false;
    std::string next = entryPath(directory, name);
    steps.emplace_back(std::move(directory), name);
    directory = std::move(next);
  }
  file = directory;
  return !steps.empty();
}

} // namespace

KXFileWatch::~KXFileWatch() {
  if (descriptor_ >= 0)
    ::close(descriptor_);
}

bool KXFileWatch::_open() {
  if (descriptor_ >= 0)
    return true;
  if (failed_)
    return false;
  const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  failed_ = descriptor < 0;
  descriptor_ = descriptor;
  return !failed_;
}

bool KXFileWatch::_add(const std::string &watchedPath, bool directory, const std::string &next,
                       const std::string &path) {
  const int watch = ::inotify_add_watch(descriptor_, watchedPath.c_str(),
                                        directory ? kDirectoryNotices : kFileNotices);
  if (watch < 0)
    return false;
  watches_[watch].dependents.emplace(next, path);
  paths_[path].emplace_back(watch, next);
  return true;
}

bool KXFileWatch::watch(const std::string &path, const struct stat &status) {
  forget(path);
  std::vector<std::pair<std::string, std::string>> steps;
  std::string file;
  if (!splitPath(path, steps, file) || !_open())
    return false;
  if (!isLocalFileSystem(file))
    return false;
  // From the top down: a directory replaced once its parent is watched shows in the parent's
  // notices, one replaced before is the one watched next.
  bool watched = true;
  for (const auto &step : steps)
    watched = watched && _add(step.first, true, step.second, path);
  watched = watched && _add(file, false, "", path);
  // Looked at after the watches were set: still real directories and the very file.
  struct stat now {};
  for (const auto &step : steps)
    watched = watched && ::lstat(step.first.c_str(), &now) == 0 && S_ISDIR(now.st_mode);
  watched = watched && ::lstat(file.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
            SameFileState(now, status);
  if (!watched)
    forget(path);
  return watched;
}

void KXFileWatch::forget(const std::string &path) {
  auto found = paths_.find(path);
  if (found == paths_.end())
    return;
  for (const auto &dependency : found->second) {
    auto watched = watches_.find(dependency.first);
    if (watched == watches_.end())
      continue;
    auto &dependents = watched->second.dependents;
    const auto range = dependents.equal_range(dependency.second);
    for (auto entry = range.first; entry != range.second; ++entry) {
      if (entry->second == path) {
        dependents.erase(entry);
        break;
      }
    }
    if (dependents.empty()) {
      ::inotify_rm_watch(descriptor_, dependency.first);
      watches_.erase(watched);
    }
  }
  paths_.erase(found);
}

bool KXFileWatch::mayHaveChanged() const {
  const int descriptor = descriptor_;
  if (descriptor < 0)
    return false;
  int pending = 0;
  return ::ioctl(descriptor, FIONREAD, &pending) != 0 || pending > 0;
}

void KXFileWatch::_lose(const std::string &path, std::vector<std::string> &lost) {
  lost.push_back(path);
  forget(path);
}

void KXFileWatch::_loseAll(std::vector<std::string> &lost) {
  for (const auto &watched : paths_)
    lost.push_back(watched.first);
  for (const auto &watched : watches_)
    ::inotify_rm_watch(descriptor_, watched.first);
  paths_.clear();
  watches_.clear();
}

void KXFileWatch::changed(std::vector<std::string> &lost) {
  if (descriptor_ < 0)
    return;
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return;
    for (ssize_t offset = 0; offset < got;) {
      const auto *notice = reinterpret_cast<const struct inotify_event *>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + notice->len);
      if ((notice->mask & IN_Q_OVERFLOW) != 0) {
        _loseAll(lost);
        continue;
      }
      const auto watched = watches_.find(notice->wd);
      if (watched == watches_.end())
        continue;
      // A notice naming an entry concerns the paths that go on through that entry; one about the
      // directory or file itself concerns every path through it.
      std::vector<std::string> concerned;
      const auto &dependents = watched->second.dependents;
      if (notice->len > 0 && notice->name[0] != '\0') {
        const auto range = dependents.equal_range(std::string(notice->name));
        for (auto entry = range.first; entry != range.second; ++entry)
          concerned.push_back(entry->second);
      } else {
        for (const auto &entry : dependents)
          concerned.push_back(entry.second);
      }
      for (const std::string &path : concerned)
        _lose(path, lost);
    }
  }
}
