// KXFileWatch: tells which watched file paths may name other contents than when they were
// watched, from the kernel's change notices (inotify).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

// A path is watched through notices on every directory it passes (from "/" or the working
// directory down) and on its file. The kernel queues a notice within the call that changes a file
// or a directory entry, so a notice of every change made before a request was read is pending
// when the request is served: `changed` reads them and names the paths they concern, which are
// then no longer watched. Only a path of real directories and a regular file, on a local file
// system (whose changes all pass this kernel), is watched; a path with a symbolic link, "..", or
// on any other file system is not. Writes through a shared mapping of the file raise no notice.
//
// Not locked: the owner calls it under its own lock, except `mayHaveChanged`.
class KXFileWatch {
public:
  KXFileWatch() = default;
  KXFileWatch(const KXFileWatch &) = delete;
  KXFileWatch &operator=(const KXFileWatch &) = delete;
  ~KXFileWatch();

  // Watches `path` as naming the file `status` describes (device, inode, size and times). False,
  // with nothing watched, when the path does not qualify, names another file by now, or the kernel
  // takes no more watches. Watching a path again renews its watch.
  bool watch(const std::string &path, const struct stat &status);
  // The path is no longer watched.
  void forget(const std::string &path);
  // False while no notice is pending: every watched path still names what it named. Safe to call
  // from any thread at any time; one system call.
  bool mayHaveChanged() const;
  // Reads the pending notices and appends every watched path they concern to `lost`; those paths
  // are no longer watched. When notices were lost in the kernel, every watched path is lost.
  void changed(std::vector<std::string> &lost);
  std::size_t watchedCount() const { return paths_.size(); }

private:
  struct Watched {
    // For a directory: the watched paths by the name they take next in it; for a file, by "".
    std::unordered_multimap<std::string, std::string> dependents;
  };

  bool _open();
  // Adds the descriptor's dependent; false when the kernel gives no watch.
  bool _add(const std::string &watchedPath, bool directory, const std::string &next,
            const std::string &path);
  void _lose(const std::string &path, std::vector<std::string> &lost);
  void _loseAll(std::vector<std::string> &lost);

  // Opened with the first watch; read without the owner's lock by mayHaveChanged.
  std::atomic<int> descriptor_{-1};
  bool failed_ = false;
  std::unordered_map<int, Watched> watches_;
  // Each watched path and the watches it depends on, with the name it takes next in each.
  std::unordered_map<std::string, std::vector<std::pair<int, std::string>>> paths_;
};
