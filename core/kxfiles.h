// Path texts, files and directories: normalising, joining and cutting paths, listing and copying.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Path functions never resolve "..", links or existence. Where stated, both '/' and '\\' count as
// separators; output always uses '/'.

// Appends '/' unless the path is empty or already ends in '/' or '\\', then turns every backslash
// into '/': 'a' -> 'a/', '' -> '', 'C:\\data' -> 'C:/data/'. A null pointer counts as empty.
std::string NormalizeDirectoryPath(const std::string &path);
std::string NormalizeDirectoryPath(const char *path);
// NormalizeDirectoryPath(directory) + name.
std::string JoinDirectoryFile(const std::string &directory, const std::string &name);
// NormalizeDirectoryPath(NormalizeDirectoryPath(directory) + name).
std::string SubdirectoryPath(const std::string &directory, const std::string &name);
std::string SubdirectoryPath(const char *directory, const char *name);
// target = NormalizeDirectoryPath(path).
void AssignDirectoryPath(std::string &target, const std::string &path);
void AssignDirectoryPath(std::string &target, const char *path);
// target = NormalizeDirectoryPath(target) + name.
void AppendToDirectoryPath(std::string &target, const std::string &name);
void AppendToDirectoryPath(std::string &target, const char *name);

// head and tail joined by exactly one '/', trimming the head's trailing and the tail's leading
// slashes (only '/' counts). A head of slashes only is kept whole; an empty or all-slash tail is
// taken as it is: ('dir//', '//file') -> 'dir/file', ('', '') -> '/', ('dir', '/') -> 'dir//'.
std::string JoinPath(const std::string &head, const std::string &tail);
// The last component: the text after the last '/' or '\\', the whole path without separators.
// A path ending in a separator answers the component before it ('x/a/b/' -> 'b'), or empty when
// no earlier separator exists ('b/' -> '', 'a//' -> '').
std::string FileNameOf(const std::string &path);
// mode <= 0: every backslash becomes '/'; mode > 0: the text unchanged.
std::string ToSlashes(const std::string &text, int mode);
// "../" repeated count times.
std::string UpDirectoryChain(unsigned count);

// True when stat succeeds on the path (file, directory or anything else); the size is then stored
// when a place is given. False leaves the place untouched.
bool FileSize(const std::string &path, std::uint64_t *size = nullptr);
// True when the directory can be opened. Otherwise, with create, one mkdir with mode 0775 (no
// parents are made) and true when the directory can be opened then.
bool EnsureDirectory(const std::string &path, bool create);
// True when remove() succeeds (a file or an empty directory).
bool RemoveFile(const std::string &path);

// Modes of ListDirectory.
constexpr int kListRegularFiles = 0;   // regular files only
constexpr int kListDirectories = 1;    // directories, "." and ".." included
constexpr int kListSubdirectories = 2; // directories without "." and ".."
// Empties the list, then appends the names of the kept entries in directory order (unsorted).
// Every mode other than 0 lists directories; 2 also leaves out "." and "..". Links, devices and
// entries of unreported type are never listed. A directory that cannot be read leaves the list
// empty.
void ListDirectory(const std::string &path, std::vector<std::string> &list, int mode);

// Copies NormalizeDirectoryPath(sourceDirectory) + sourceName to
// NormalizeDirectoryPath(targetDirectory) + targetName (an empty target name means the source
// name), creating or truncating the target. Answers true only when the whole file was copied; a
// source that cannot be opened, a target that cannot be opened, a target that is the source file
// itself (left intact) and any read or write failure answer false. Never throws.
bool CopyFile(const std::string &sourceName, const std::string &sourceDirectory,
              const std::string &targetDirectory, const std::string &targetName);

// The working directory, or an empty text when it cannot be determined.
std::string CurrentDirectory();
// "." in both forms; the name is not used.
std::string DataDirectory();
std::string DataDirectory(const std::string &name);
// The value of the environment variable TANGO_HOST, or an empty text.
std::string TangoHost();
