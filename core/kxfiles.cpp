// Path texts, files and directories: normalising, joining and cutting paths, listing and copying.
#include "core/kxfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Tested before backslashes are converted, so a path ending in one gets no second separator: 'a\'
// becomes 'a/', not 'a//'.
bool isSeparator(char byte) { return byte == '/' || byte == '\\'; }

// A descriptor that is closed with its owner.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // Two owners of one number would close it twice, and the second close could hit an unrelated
  // file opened in between.
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Closes now and answers whether the close succeeded (a late write error shows up here).
  bool close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the number again even when this
    // close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

private:
  int fd_;
};

struct DirectoryCloser {
  void operator()(DIR *directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// A write may accept fewer bytes than asked, so pointer and count advance by what was taken: of
// 65536 bytes with 40960 written, 24576 remain for the next round.
bool writeAll(int fd, const char *bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    // Interrupted before any byte was taken, so the same range is simply tried again.
    if (written < 0 && errno == EINTR)
      continue;
    // Zero progress also counts as failure, otherwise the loop might never end.
    if (written <= 0)
      return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

} // namespace

std::string NormalizeDirectoryPath(const std::string &path) {
  // back() needs a non-empty text, and adding '/' to an empty path would turn a relative name into
  // one under the root.
  if (path.empty())
    return path;
  std::string normalised = path;
  if (!isSeparator(normalised.back()))
    normalised += '/';
  for (char &byte : normalised)
    if (byte == '\\')
      byte = '/';
  return normalised;
}

std::string NormalizeDirectoryPath(const char *path) {
  return NormalizeDirectoryPath(std::string(path == nullptr ? "" : path));
}

std::string JoinDirectoryFile(const std::string &directory, const std::string &name) {
  return NormalizeDirectoryPath(directory) + name;
}

std::string SubdirectoryPath(const std::string &directory, const std::string &name) {
  // The inner call puts the separator between the parts and the outer one ends the result: 'a' and
  // 'b' give 'a/b', then 'a/b/'.
  return NormalizeDirectoryPath(NormalizeDirectoryPath(directory) + name);
}

std::string SubdirectoryPath(const char *directory, const char *name) {
  return SubdirectoryPath(std::string(directory == nullptr ? "" : directory),
                          std::string(name == nullptr ? "" : name));
}

void AssignDirectoryPath(std::string &target, const std::string &path) {
  target = NormalizeDirectoryPath(path);
}

void AssignDirectoryPath(std::string &target, const char *path) {
  target = NormalizeDirectoryPath(path);
}

void AppendToDirectoryPath(std::string &target, const std::string &name) {
  // The result gets no closing '/', but the next append supplies it: 'a' plus 'b' gives 'a/b', and
  // adding 'c' gives 'a/b/c'.
  target = NormalizeDirectoryPath(target) + name;
}

void AppendToDirectoryPath(std::string &target, const char *name) {
  target = NormalizeDirectoryPath(target) + (name == nullptr ? "" : name);
}

std::string JoinPath(const std::string &head, const std::string &tail) {
  std::string headPart;
  const std::size_t headEnd = head.find_last_not_of('/');
  if (headEnd != std::string::npos)
    headPart = head.substr(0, headEnd + 1);
  else
    headPart = head; // empty, or slashes only: kept whole
  const std::size_t tailBegin = tail.find_first_not_of('/');
  const std::string tailPart = tailBegin == std::string::npos ? tail : tail.substr(tailBegin);
  return headPart + "/" + tailPart;
}

std::string FileNameOf(const std::string &path) {
  const std::size_t last = path.find_last_of("/\\");
  if (last == std::string::npos)
    return path;
  if (last + 1 < path.size())
    return path.substr(last + 1);
  // With the only separator at index 0 there is nothing before it, and last - 1 below would wrap
  // around.
  if (last == 0)
    return std::string();
  // For 'x/a/b/' last is 5 and before is 3, so one character from index 4 is taken: 'b'. For 'a//'
  // they are 2 and 1, which leaves length 0.
  const std::size_t before = path.find_last_of("/\\", last - 1);
  if (before == std::string::npos)
    return std::string();
  return path.substr(before + 1, last - before - 1);
}

std::string ToSlashes(const std::string &text, int mode) {
  if (mode > 0)
    return text;
  std::string slashed = text;
  for (char &byte : slashed)
    if (byte == '\\')
      byte = '/';
  return slashed;
}

std::string UpDirectoryChain(unsigned count) {
  std::string chain;
  chain.reserve(3 * static_cast<std::size_t>(count));
  for (unsigned step = 0; step < count; ++step)
    chain += "../";
  return chain;
}

bool FileSize(const std::string &path, std::uint64_t *size) {
  // stat follows symbolic links, so a link reports the size of the file it leads to.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return false;
  if (size != nullptr)
    *size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool EnsureDirectory(const std::string &path, bool create) {
  // Opening checks more than existence: a regular file or an unreadable directory fails too. The
  // temporary handle closes the directory at once.
  auto canOpen = [&path]() { return DirectoryHandle(::opendir(path.c_str())) != nullptr; };
  if (canOpen())
    return true;
  if (!create)
    return false;
  ::mkdir(path.c_str(), 0775);
  // The second open decides, not mkdir's result, so a directory that another process created in
  // the meantime still counts as success.
  return canOpen();
}

bool RemoveFile(const std::string &path) { return std::remove(path.c_str()) == 0; }

void ListDirectory(const std::string &path, std::vector<std::string> &list, int mode) {
  list.clear();
  if (path.empty())
    return;
  DirectoryHandle directory(::opendir(path.c_str()));
  if (!directory)
    return;
  struct stat status {};
  if (::fstat(::dirfd(directory.get()), &status) != 0)
    return;
  // Both directory modes select DT_DIR; the name check in the loop tells them apart.
  const unsigned char wanted = mode == kListRegularFiles ? DT_REG : DT_DIR;
  while (const dirent *entry = ::readdir(directory.get())) {
    if (entry->d_type != wanted)
      continue;
    // Copied because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (mode == kListSubdirectories && (name == "." || name == ".."))
      continue;
    list.push_back(name);
  }
}

bool CopyFile(const std::string &sourceName, const std::string &sourceDirectory,
              const std::string &targetDirectory, const std::string &targetName) {
  const std::string sourcePath = NormalizeDirectoryPath(sourceDirectory) + sourceName;
  const std::string targetPath =
      NormalizeDirectoryPath(targetDirectory) + (targetName.empty() ? sourceName : targetName);

  FileDescriptor source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.isOpen())
    return false;
  // Opened without truncation first: truncating a target that is the source itself would lose the
  // file before a single byte was copied.
  FileDescriptor target(::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!target.isOpen())
    return false;
  struct stat sourceStatus {};
  struct stat targetStatus {};
  if (::fstat(source.get(), &sourceStatus) != 0 || ::fstat(target.get(), &targetStatus) != 0)
    return false;
  // Device and inode together identify a file, so the same file reached through a link or another
  // spelling of the path is caught before truncation.
  if (sourceStatus.st_dev == targetStatus.st_dev && sourceStatus.st_ino == targetStatus.st_ino)
    return false;
  // Removes old content that a shorter source would not cover: 10 bytes copied over 30 would
  // otherwise leave the last 20 in place.
  if (::ftruncate(target.get(), 0) != 0)
    return false;

  constexpr std::size_t kBlockSize = 64 * 1024;
  std::unique_ptr<char[]> block(new char[kBlockSize]);
  for (;;) {
    const ssize_t bytesRead = ::read(source.get(), block.get(), kBlockSize);
    if (bytesRead < 0 && errno == EINTR)
      continue;
    if (bytesRead < 0)
      return false;
    if (bytesRead == 0)
      break;
    if (!writeAll(target.get(), block.get(), static_cast<std::size_t>(bytesRead)))
      return false;
  }
  // Closed explicitly because the destructor would discard a late write error, and the copy would
  // then be reported as complete.
  return target.close();
}

std::string CurrentDirectory() {
  // get_current_dir_name allocates its result with malloc, so free must release it, not delete.
  std::unique_ptr<char, decltype(&std::free)> directory(::get_current_dir_name(), &std::free);
  if (!directory)
    return std::string();
  return directory.get();
}

std::string DataDirectory() { return "."; }

std::string DataDirectory(const std::string & /*name*/) { return "."; }

std::string TangoHost() {
  const char *value = std::getenv("TANGO_HOST");
  // Null means the variable is unset, and a std::string cannot be built from null. The copy also
  // stays valid if the environment changes later.
  return value == nullptr ? std::string() : std::string(value);
}
