// Tests of the browser launcher with stand-in browser programs on the search path.
#include "app/kxbrowserlauncher.h"

#include "core/kxgavetascheduler2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int deadlineMilliseconds = 30000;

std::string readFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// A folder that is the whole executable search path while the test runs, so only the stand-in
// programs written into it can be started and no real browser ever is.
class KXIntentionTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kxbrowser-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    record_ = folder_ + "/record";
    const char *path = std::getenv("PATH");
    hadPath_ = path != nullptr;
    if (hadPath_)
      oldPath_ = path;
    ::setenv("PATH", folder_.c_str(), 1);
  }

  void TearDown() override {
    if (hadPath_)
      ::setenv("PATH", oldPath_.c_str(), 1);
    else
      ::unsetenv("PATH");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A stand-in browser: a shell script with the given body (absolute program paths only).
  void writeStandIn(const std::string &name, const std::string &body) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // A stand-in that records its name and its arguments, one per line.
  void writeRecordingStandIn(const std::string &name) {
    writeStandIn(name, "for argument in \"${0##*/}\" \"$@\"; do printf '%s\\n' \"$argument\"; "
                       "done >> '" +
                           record_ + "'");
  }

  std::string makeFifo(const std::string &name) {
    const std::string path = folder_ + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  std::string folder_;
  std::string record_;
  std::string oldPath_;
  bool hadPath_ = false;
};

// Reads lines from a descriptor until `count` have arrived or the deadline has passed.
std::vector<std::string> readLines(int descriptor, std::size_t count) {
  std::string received;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMilliseconds);
  while (linesOf(received).size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd waitFor{descriptor, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0)
      break;
    char block[256];
    const ssize_t got = ::read(descriptor, block, sizeof block);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
      break;
    if (got > 0)
      received.append(block, static_cast<std::size_t>(got));
  }
  return linesOf(received);
}

} // namespace

TEST_F(KXIntentionTest, RefusesEveryOtherMimeType) {
  writeRecordingStandIn("opera");
  {
    KXGavetaScheduler2 scheduler;
    KXIntention launcher(&scheduler);
    for (const char *mimeType : {"text/plain", "TEXT/HTML", "", "text/html; charset=utf-8"}) {
      SCOPED_TRACE(mimeType);
      EXPECT_FALSE(launcher.RunApplication("http://127.0.0.1:8000/", mimeType));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(KXIntentionTest, TriesTheCandidatesInOrderAndPassesTheUrlAsOneArgument) {
  writeRecordingStandIn("google-chrome");
  writeRecordingStandIn("epiphany");
  // Text a shell would act on: it must reach the browser as it is.
  const std::string url = "http://127.0.0.1:8000/a b;touch pwned $(touch pwned2) '\"*";

  ::testing::internal::CaptureStdout();
  KXIntention::_launchBrowser(KXIntention::BrowserCandidates(), url);
  const std::vector<std::string> printed = linesOf(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(printed, (std::vector<std::string>{
                         "testing: opera  " + url, "testing: chromium  " + url,
                         "testing: chromium-browser  " + url, "testing: google-chrome  " + url}));
  EXPECT_EQ(linesOf(readFile(record_)),
            (std::vector<std::string>{"google-chrome", "--incognito", url}));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/pwned"));
}

TEST_F(KXIntentionTest, WithoutAnyBrowserEveryCandidateIsTriedOnce) {
  // Present but not executable, so it cannot be started.
  std::ofstream(folder_ + "/firefox") << "#!/bin/sh\n";

  ::testing::internal::CaptureStdout();
  KXIntention::_launchBrowser(KXIntention::BrowserCandidates(), "http://h:1/");
  const std::vector<std::string> printed = linesOf(::testing::internal::GetCapturedStdout());

  ASSERT_EQ(printed.size(), 7u);
  EXPECT_EQ(printed.back(), "testing: epiphany  http://h:1/");
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(KXIntentionTest, TheBrowserGetsNoDescriptorOfTheProgram) {
  // Descriptors opened without close-on-exec, as a server's sockets may be.
  const int file = ::open("/dev/null", O_RDONLY);
  int pipeEnds[2];
  ASSERT_GE(file, 0);
  ASSERT_EQ(::pipe(pipeEnds), 0);
  writeStandIn("opera",
               "{ /bin/readlink /proc/$$/fd/0; /bin/ls /proc/$$/fd; } > '" + record_ + "'");

  ::testing::internal::CaptureStdout();
  KXIntention::_launchBrowser({"opera"}, "http://h:1/");
  ::testing::internal::GetCapturedStdout();
  const std::vector<std::string> lines = linesOf(readFile(record_));
  ::close(file);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "/dev/null");
  for (int leaked : {file, pipeEnds[0], pipeEnds[1]}) {
    SCOPED_TRACE(leaked);
    EXPECT_EQ(std::find(lines.begin() + 1, lines.end(), std::to_string(leaked)), lines.end());
  }
}

TEST_F(KXIntentionTest, LaunchesRunSideBySideAndQuittingDoesNotWaitForThem) {
  const std::string started = makeFifo("started");
  const std::string release = makeFifo("release");
  // Opens its release line, reports that it runs, then stays until the test writes that line.
  writeStandIn("chromium",
               "exec 3<> '" + release + "'\necho \"$1\" > '" + started + "'\nread line <&3");
  // Held open for reading and writing, so the stand-ins' reports never wait and never end it.
  const int startedReader = ::open(started.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(startedReader, 0);

  auto scheduler = std::make_unique<KXGavetaScheduler2>();
  KXIntention launcher(scheduler.get());
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(launcher.RunApplication("http://127.0.0.1:8000/one", "text/html"));
  EXPECT_TRUE(launcher.RunApplication("http://127.0.0.1:8000/two", "text/html"));
  std::vector<std::string> running = readLines(startedReader, 2);
  ::close(startedReader);
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running,
            (std::vector<std::string>{"http://127.0.0.1:8000/one", "http://127.0.0.1:8000/two"}));

  std::promise<void> destroyed;
  std::future<void> schedulerGone = destroyed.get_future();
  std::thread quitting([&] {
    scheduler.reset();
    destroyed.set_value();
  });
  const bool quitWithoutWaiting =
      schedulerGone.wait_for(std::chrono::milliseconds(deadlineMilliseconds)) ==
      std::future_status::ready;

  // One line per stand-in lets both end, then the quitting thread is collected.
  const int releaser = ::open(release.c_str(), O_WRONLY | O_NONBLOCK);
  if (releaser >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(releaser, "\n\n", 2);
    ::close(releaser);
  }
  quitting.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(quitWithoutWaiting) << "the scheduler waited for a running browser";
}
