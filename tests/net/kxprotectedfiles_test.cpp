// Tests of KXProtectedFiles: a key is known by the file its path names, under any name and after it
// is replaced, and a look at the path is taken again whenever it could be out of date.
#include "net/kxprotectedfiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "common/kxtransceiver_testing.h"
#include "net/kxfiletimes.h"

namespace {

using kxtest::statusOf;

class KXProtectedFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder_.write("keys/privkey.pem", "key");
    folder_.write("copy.pem", "key");
    folder_.write("other.txt", "other");
    files_.add(key());
  }
  std::string key() const { return folder_.file("keys/privkey.pem"); }
  bool names(const std::string &name, const struct timespec &now = FileClockNow()) {
    return files_.names(statusOf(folder_.file(name)), now);
  }

  kxtest::TempDirectory folder_;
  KXProtectedFiles files_;
};

} // namespace

TEST_F(KXProtectedFilesTest, KnowsTheKeyUnderEveryNameAndNothingElse) {
  EXPECT_FALSE(names("other.txt"));
  ASSERT_EQ(::link(key().c_str(), folder_.file("hard.pem").c_str()), 0);
  std::filesystem::create_symlink(key(), folder_.file("soft.pem"));
  for (const char *name : {"keys/privkey.pem", "hard.pem", "soft.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(names(name));
  }
  EXPECT_FALSE(names("copy.pem"));
  files_.add(key());
  files_.add("");
  EXPECT_EQ(files_.size(), 1u);
  KXProtectedFiles none;
  EXPECT_FALSE(none.names(statusOf(key()), FileClockNow()));
}

TEST_F(KXProtectedFilesTest, AKeyReplacedOnDiskIsProtectedAtOnce) {
  // Looked at once, then replaced by a new file moved over it, and removed with a file moved in.
  EXPECT_FALSE(names("other.txt"));
  EXPECT_TRUE(names("keys/privkey.pem"));
  folder_.write("new.pem", "new key");
  std::filesystem::rename(folder_.file("new.pem"), key());
  EXPECT_TRUE(names("keys/privkey.pem"));
  folder_.remove("keys/privkey.pem");
  EXPECT_FALSE(names("other.txt"));
  std::filesystem::rename(folder_.file("other.txt"), key());
  EXPECT_TRUE(names("keys/privkey.pem"));
}

TEST_F(KXProtectedFilesTest, LooksAgainAfterASecondAndWhenTheClockWentBack) {
  // A clock ten seconds ahead makes every file here look settled, so only the time of the last
  // look decides whether the path is looked at again.
  const auto ahead = [](std::time_t seconds) {
    struct timespec time = FileClockNow();
    time.tv_sec += seconds;
    return time;
  };
  EXPECT_FALSE(names("other.txt", ahead(10)));
  std::filesystem::rename(folder_.file("copy.pem"), key());
  EXPECT_TRUE(names("keys/privkey.pem", ahead(12)));
  folder_.write("copy.pem", "key");
  std::filesystem::rename(folder_.file("copy.pem"), key());
  EXPECT_TRUE(names("keys/privkey.pem", ahead(5)));
}
