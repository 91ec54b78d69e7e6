// Tests of the child-process runner: arguments, environment, large input and output, inherited
// descriptors, signals and reaping.
#include "http/kxcgi.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kxtransceiver_testing.h"

namespace {

// Runs "/bin/sh" (or another program) with a script on its standard input.
std::string runShell(const std::string &script,
                     const std::map<std::string, std::string> &environment = {},
                     const std::string &program = "/bin/sh") {
  KXStringBuf input(script);
  KXStringBuf output;
  EXPECT_TRUE(RunCGIProcess(program, environment, input, output));
  EXPECT_EQ(input.Size(), 0u);
  return output.UnreadText();
}

TEST(KXCGITest, StartsTheProgramNamedPhpCgiWithTheGivenEnvironment) {
  EXPECT_EQ(runShell("echo \"$0\"\n"), "php-cgi\n");
  // A name without "/" is looked up on the search path.
  EXPECT_EQ(runShell("echo \"$0 $GREETING\"\n", {{"GREETING", "hi"}}, "sh"), "php-cgi hi\n");
  // Given variables replace inherited ones of the same name.
  setenv("KXCGI_TEST_VARIABLE", "inherited", 1);
  EXPECT_EQ(runShell("echo \"$KXCGI_TEST_VARIABLE\"\n"), "inherited\n");
  EXPECT_EQ(runShell("echo \"$KXCGI_TEST_VARIABLE\"\n", {{"KXCGI_TEST_VARIABLE", "given"}}),
            "given\n");
  unsetenv("KXCGI_TEST_VARIABLE");
}

TEST(KXCGITest, AProgramThatCannotStartGivesAnEmptyOutput) {
  KXStringBuf input;
  KXStringBuf output;
  EXPECT_TRUE(RunCGIProcess("/nonexistent/program", {}, input, output));
  EXPECT_EQ(output.Size(), 0u);
}

TEST(KXCGITest, MovesMoreThanAPipeEachWayWithoutStandingStill) {
  // The program writes 100000 bytes before it reads its input to the end.
  KXStringBuf input(std::string(500000, 'i'));
  KXStringBuf output;
  ASSERT_TRUE(RunCGIProcess(kxtest::fixturePath("cgi-bin/talkative.sh"), {}, input, output));
  const std::string text = output.UnreadText();
  const std::string head = "Content-Type: text/plain\r\n\r\n";
  EXPECT_EQ(text, head + std::string(100000, 'y') + "\n500000\n");
}

TEST(KXCGITest, TheChildInheritsNoOtherDescriptorAndTheDefaultBrokenPipeAction) {
  // A descriptor of the server without close-on-exec, such as a socket made elsewhere.
  const int stray = fcntl(STDERR_FILENO, F_DUPFD, 77);
  ASSERT_GE(stray, 77);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(stray) +
                            " && echo leaked || echo clean\n"
                            "grep SigIgn /proc/self/status\n";
  const std::string output = runShell(probe);
  ::close(stray);
  EXPECT_EQ(output.substr(0, output.find('\n')), "clean");
  const std::size_t mask = output.find("SigIgn:");
  ASSERT_NE(mask, std::string::npos) << output;
  const unsigned long long ignored = std::stoull(output.substr(mask + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << output;
}

TEST(KXCGITest, LeavesNoChildBehind) {
  runShell("exit 3\n");
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(KXCGITest, WorksWhenTheServersStandardInputIsClosed) {
  const int savedInput = dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  ::close(STDIN_FILENO);
  const std::string output = runShell("echo \"$0\"\n");
  dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  EXPECT_EQ(output, "php-cgi\n");
}

TEST(KXCGITest, PipeEndsAreCloseOnExecAndAboveTheStandardDescriptors) {
  KXPipePair pipes;
  for (int *end : pipes.ends) {
    EXPECT_GT(*end, STDERR_FILENO);
    EXPECT_TRUE(fcntl(*end, F_GETFD) & FD_CLOEXEC);
  }
  pipes.closeParentEnds(false);
  EXPECT_EQ(pipes.inputWrite, -1);
  EXPECT_EQ(pipes.outputRead, -1);
  EXPECT_GE(pipes.inputRead, 0);
  pipes.closeAll();
  EXPECT_EQ(pipes.inputRead, -1);
}

TEST(KXCGITest, TheOlderFormRunsOnOneBuffer) {
  KXByteBuffer buffer;
  buffer.Append(std::string_view("echo abc | tr a-z A-Z\n"));
  ASSERT_TRUE(RunCGIProcessWithText("/bin/sh", {}, buffer));
  EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), "ABC\n");
}

} // namespace
