// Tests of the path texts and the file and directory helpers.
#include "core/kxfiles.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Takes its argument by value, so the caller's list keeps its order. Directory entries arrive in
// no fixed order, hence the sorting before a comparison.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A file that can't be opened also reads as an empty string, so this can't tell a missing file
// from an empty one.
std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is flushed and closed when it goes out of scope, so the file is complete once this
// returns.
void writeAll(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under /tmp for each test, removed afterwards.
class KXFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place and therefore needs a writable array, not a
    // string literal. If it fails, the assertion ends SetUp and the test body is skipped.
    char directoryTemplate[] = "/tmp/kxfiles_test_XXXXXX";
    ASSERT_NE(::mkdtemp(directoryTemplate), nullptr);
    root_ = directoryTemplate;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string path(const std::string &name) const { return root_ + "/" + name; }

  std::string root_;
};

} // namespace

TEST(KXPathTest, NormalizesDirectoryPaths) {
  struct Case {
    std::string path, expected;
  };
  // A slash is added only where the converted text doesn't already end in one, so "a//" stays as
  // it is. The empty path stays empty, since adding a slash would turn it into the root directory.
  const Case cases[] = {
      {"a", "a/"},      {"a/", "a/"},       {"/", "/"},
      {"", ""},         {"a\\b\\", "a/b/"}, {"C:\\data", "C:/data/"},
      {"a\\b", "a/b/"}, {"a//", "a//"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("path '" + c.path + "'");
    EXPECT_EQ(NormalizeDirectoryPath(c.path), c.expected);
    // The C string and std::string overloads must agree, and so must the assigning form, which
    // replaces the old content of its target.
    EXPECT_EQ(NormalizeDirectoryPath(c.path.c_str()), c.expected);
    std::string target = "old";
    AssignDirectoryPath(target, c.path);
    EXPECT_EQ(target, c.expected);
  }
  // The cast selects the C string overload, where a null pointer counts as an empty path.
  EXPECT_EQ(NormalizeDirectoryPath(static_cast<const char *>(nullptr)), "");
}

TEST(KXPathTest, BuildsDirectoryAndFilePaths) {
  EXPECT_EQ(JoinDirectoryFile("dir", "f.txt"), "dir/f.txt");
  // An empty directory adds no slash, so the file name stays relative.
  EXPECT_EQ(JoinDirectoryFile("", "f.txt"), "f.txt");
  EXPECT_EQ(SubdirectoryPath("a\\b", "c"), "a/b/c/");
  EXPECT_EQ(SubdirectoryPath("a", ""), "a/");
  std::string target = "base";
  // The appended name gets no slash at its end. The next append therefore has to put one in
  // between: "base/sub" and "file" give "base/sub/file".
  AppendToDirectoryPath(target, "sub");
  EXPECT_EQ(target, "base/sub");
  AppendToDirectoryPath(target, "file");
  EXPECT_EQ(target, "base/sub/file");
}

TEST(KXPathTest, JoinsWithExactlyOneSlash) {
  struct Case {
    std::string head, tail, expected;
  };
  // Slashes are trimmed only where head and tail meet, so "a//b/" and "/c//d" keep their inner
  // doubles. A part that is nothing but "/" is kept whole, which is why "dir" and "/" give
  // "dir//". Backslashes don't count as slashes here.
  const Case cases[] = {
      {"dir", "file", "dir/file"},
      {"dir//", "//file", "dir/file"},
      {"", "file", "/file"},
      {"", "", "/"},
      {"dir", "", "dir/"},
      {"dir", "/", "dir//"},
      {"/", "file", "//file"},
      {"dir/", "/file", "dir/file"},
      {"a//b/", "/c//d", "a//b/c//d"},
      {"dir\\", "\\file", "dir\\/\\file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("head '" + c.head + "' tail '" + c.tail + "'");
    EXPECT_EQ(JoinPath(c.head, c.tail), c.expected);
  }
}

TEST(KXPathTest, CutsTheFileName) {
  struct Case {
    std::string path, expected;
  };
  // For a path ending in a slash the answer is the text between its last two slashes: "x/a/b/"
  // gives "b" and "a//" gives nothing. With a single slash at the end, as in "b/", nothing is left
  // either. Backslashes count as slashes.
  const Case cases[] = {
      {"a/b.txt", "b.txt"}, {"a\\b", "b"}, {"x/a/b/", "b"}, {"b/", ""},         {"name", "name"},
      {"a//", ""},          {"/", ""},     {"", ""},        {"x\\a\\b\\", "b"}, {"/top", "top"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("path '" + c.path + "'");
    EXPECT_EQ(FileNameOf(c.path), c.expected);
  }
}

TEST(KXPathTest, ConvertsSlashesAndClimbs) {
  EXPECT_EQ(ToSlashes("a\\b\\c", 0), "a/b/c");
  // A negative second argument converts like 0, while 1 leaves this text unchanged.
  EXPECT_EQ(ToSlashes("a\\b", -3), "a/b");
  EXPECT_EQ(ToSlashes("a\\b", 1), "a\\b");
  EXPECT_EQ(UpDirectoryChain(3), "../../../");
  EXPECT_EQ(UpDirectoryChain(0), "");
}

TEST_F(KXFilesTest, FileSizeAnswersStatAndLeavesThePlaceOnFailure) {
  writeAll(path("five"), "12345");
  // 77 differs from the real size, so it shows whether a failed call wrote to the place.
  std::uint64_t size = 77;
  EXPECT_FALSE(FileSize(path("missing"), &size));
  EXPECT_EQ(size, 77u);
  EXPECT_TRUE(FileSize(path("five"), &size));
  EXPECT_EQ(size, 5u);
  // The size pointer may be left out, and a directory succeeds too. The tests below use this form
  // to ask whether a path exists.
  EXPECT_TRUE(FileSize(root_));
  EXPECT_TRUE(FileSize(path("five")));
}

TEST_F(KXFilesTest, EnsureDirectoryCreatesOneLevelOnly) {
  EXPECT_TRUE(EnsureDirectory(root_, false));
  // With false the call only checks, so a missing directory must still be missing afterwards.
  EXPECT_FALSE(EnsureDirectory(path("new"), false));
  EXPECT_FALSE(FileSize(path("new")));
  EXPECT_TRUE(EnsureDirectory(path("new"), true));
  struct stat status {};
  ASSERT_EQ(::stat(path("new").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));

  // Neither "a" nor "a/b" exists. The call fails without leaving a partly built chain behind.
  EXPECT_FALSE(EnsureDirectory(path("a/b/c"), true));
  EXPECT_FALSE(FileSize(path("a")));

  // An existing entry that isn't a directory makes the call fail, even with creation allowed.
  writeAll(path("plain"), "x");
  EXPECT_FALSE(EnsureDirectory(path("plain"), true));
}

TEST_F(KXFilesTest, RemovesFilesAndEmptyDirectories) {
  writeAll(path("f"), "x");
  ASSERT_TRUE(EnsureDirectory(path("d"), true));
  writeAll(path("d/inner"), "x");
  EXPECT_TRUE(RemoveFile(path("f")));
  EXPECT_FALSE(FileSize(path("f")));
  EXPECT_FALSE(RemoveFile(path("f")));
  // A directory with content is refused. Once its inner file is gone, the same call removes it.
  EXPECT_FALSE(RemoveFile(path("d")));
  EXPECT_TRUE(RemoveFile(path("d/inner")));
  EXPECT_TRUE(RemoveFile(path("d")));
}

TEST_F(KXFilesTest, ListsEntriesByMode) {
  writeAll(path("one.txt"), "1");
  writeAll(path("two.txt"), "2");
  ASSERT_TRUE(EnsureDirectory(path("sub"), true));
  // The link points to a regular file but is expected in none of the lists below, so entries are
  // judged by their own kind and not by their target.
  ASSERT_EQ(::symlink("one.txt", path("link").c_str()), 0);

  // The old entry shows that each call replaces the list instead of adding to it.
  Names names = {"stale"};
  ListDirectory(root_, names, kListRegularFiles);
  EXPECT_EQ(sorted(names), (Names{"one.txt", "two.txt"}));
  ListDirectory(root_, names, kListDirectories);
  EXPECT_EQ(sorted(names), (Names{".", "..", "sub"}));
  ListDirectory(root_, names, kListSubdirectories);
  EXPECT_EQ(names, (Names{"sub"}));
  // The value 7 lists the same entries as kListDirectories.
  ListDirectory(root_, names, 7);
  EXPECT_EQ(sorted(names), (Names{".", "..", "sub"}));

  // A directory that can't be read empties the list, so names from the call before can't be taken
  // for its content.
  ListDirectory(path("missing"), names, kListRegularFiles);
  EXPECT_TRUE(names.empty());
  names = {"stale"};
  ListDirectory("", names, kListDirectories);
  EXPECT_TRUE(names.empty());
}

TEST_F(KXFilesTest, CopiesWholeFilesAndAnswersSuccess) {
  std::string content;
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats. A copy that
  // stopped at a zero byte or changed line ends would differ.
  for (int index = 0; index < 200000; ++index)
    content += static_cast<char>(index * 7 % 256); // zero bytes and a short last block included
  ASSERT_TRUE(EnsureDirectory(path("from"), true));
  ASSERT_TRUE(EnsureDirectory(path("to"), true));
  writeAll(path("from/data.bin"), content);

  // An empty last argument keeps the source name.
  EXPECT_TRUE(CopyFile("data.bin", path("from"), path("to"), ""));
  EXPECT_EQ(readAll(path("to/data.bin")), content);

  // The old target is longer than the 200000 bytes copied onto it, so any rest of it would show in
  // the comparison.
  writeAll(path("to/renamed"), std::string(500000, 'x'));
  EXPECT_TRUE(CopyFile("data.bin", path("from") + "/", path("to"), "renamed"));
  EXPECT_EQ(readAll(path("to/renamed")), content);

  writeAll(path("from/empty"), "");
  EXPECT_TRUE(CopyFile("empty", path("from"), path("to"), ""));
  // Checks existence, because reading a missing file would give the same empty text.
  EXPECT_TRUE(FileSize(path("to/empty")));
}

TEST_F(KXFilesTest, CopyFailuresAnswerFalse) {
  writeAll(path("src"), "keep me");
  EXPECT_FALSE(CopyFile("missing", root_, root_, "out"));
  // A missing source must be noticed before the target is created.
  EXPECT_FALSE(FileSize(path("out")));
  EXPECT_FALSE(CopyFile("src", root_, path("no/such/dir"), ""));
  // A copy onto the source itself would truncate it; it is refused and the file stays.
  EXPECT_FALSE(CopyFile("src", root_, root_, ""));
  EXPECT_EQ(readAll(path("src")), "keep me");
  // The hard link is a second name for the same file, so comparing path texts wouldn't detect that
  // source and target are one.
  ASSERT_EQ(::link(path("src").c_str(), path("hard").c_str()), 0);
  EXPECT_FALSE(CopyFile("src", root_, root_, "hard"));
  EXPECT_EQ(readAll(path("src")), "keep me");
  ASSERT_TRUE(EnsureDirectory(path("dir"), true));
  EXPECT_FALSE(CopyFile("dir", root_, root_, "dircopy"));
}

TEST(KXEnvironmentTest, AnswersWorkingDirectoryAndFixedTexts) {
  // The returned text is allocated with malloc and has to be released with free.
  char *working = ::get_current_dir_name();
  ASSERT_NE(working, nullptr);
  EXPECT_EQ(CurrentDirectory(), std::string(working));
  std::free(working);
  EXPECT_EQ(DataDirectory(), ".");
  EXPECT_EQ(DataDirectory("anything"), ".");

  ::unsetenv("TANGO_HOST");
  EXPECT_EQ(TangoHost(), "");
  ::setenv("TANGO_HOST", "host:10000", 1);
  // The variable is read anew on each call: a value kept from the call above would still be empty.
  EXPECT_EQ(TangoHost(), "host:10000");
  ::unsetenv("TANGO_HOST");
}
