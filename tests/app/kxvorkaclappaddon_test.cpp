// Tests of the console front end: which words quit, what is left unread, and the run order.
#include "app/kxvorkaclappaddon.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/kxappviewport.h"
#include "core/kxexception.h"

namespace {

// A viewport that records what the front end asks of it instead of running an application.
class RecordingViewport : public KXAppViewportBase {
public:
  RecordingViewport() : KXAppViewportBase("XVorkatwo", "vorkatwo") {}
  void RunApp(bool windowed) override {
    calls.push_back(windowed ? "RunApp(true)" : "RunApp(false)");
    // The call is recorded before the throw, so a failed run still leaves "RunApp(false)" in
    // calls.
    if (failRun)
      throw KXException("no run", __LINE__, "src");
  }
  void StopApp() override { calls.push_back("StopApp"); }

  std::vector<std::string> calls;
  // Read at the moment RunApp is called, so a test can set it at any point before Run().
  bool failRun = false;
};

TEST(KXVorkaCLAppAddOnTest, ConstructorHandsTheArgumentsToTheViewport) {
  RecordingViewport viewport;
  char program[] = "vorkatwo";
  char *arguments[] = {program, nullptr};
  std::istringstream input("quit");
  KXVorkaCLAppAddOn console(&viewport, 1, arguments, input);
  EXPECT_EQ(viewport.ArgumentCount(), 1);
  // Both sides are pointers, so this holds just when the viewport has the caller's own array and
  // not a copy of it.
  EXPECT_EQ(viewport.Arguments(), arguments);
  EXPECT_FALSE(console.Done());
}

TEST(KXVorkaCLAppAddOnTest, OnlyTheExactWordQuitEndsTheLoopAndTheRestStaysUnread) {
  struct Case {
    const char *input;
    const char *unread; // the next word left in the input after the loop
  };
  // Words are split at whitespace and compared whole, case included. In the second input "Quit",
  // "quit." and "QUIT" are read and passed over, the bare "quit" on the next line ends the loop,
  // and "tail" is left. In the last input "quitquit" does not match either.
  const std::vector<Case> cases = {
      {"hello\nquit\nafter\n", "after"},
      {"Quit quit. QUIT\nquit tail", "tail"},
      {"  \t quit\n\nnext", "next"},
      {"quitquit quit rest", "rest"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    RecordingViewport viewport;
    std::istringstream input(c.input);
    KXVorkaCLAppAddOn console(&viewport, 0, nullptr, input);
    EXPECT_TRUE(console.ProcessInput());
    EXPECT_TRUE(console.Done());
    std::string next;
    input >> next;
    EXPECT_EQ(next, c.unread);
  }
}

TEST(KXVorkaCLAppAddOnTest, TheEndOfTheInputQuitsAsTheWordDoes) {
  // None of these inputs holds the bare word: the reading runs dry, and the loop must end then too
  // or Run() would not return.
  for (const char *text : {"", "Quit and more words", "quit."}) {
    SCOPED_TRACE(text);
    RecordingViewport viewport;
    std::istringstream input(text);
    KXVorkaCLAppAddOn console(&viewport, 0, nullptr, input);
    console.Run();
    EXPECT_TRUE(console.Done());
    EXPECT_EQ(viewport.calls, (std::vector<std::string>{"RunApp(false)", "StopApp"}));
  }
}

TEST(KXVorkaCLAppAddOnTest, AFailedRunLeavesWithoutTheLoopAndWithoutStopApp) {
  RecordingViewport viewport;
  viewport.failRun = true;
  std::istringstream input("quit");
  KXVorkaCLAppAddOn console(&viewport, 0, nullptr, input);
  EXPECT_THROW(console.Run(), KXException);
  EXPECT_FALSE(console.Done());
  EXPECT_EQ(viewport.calls, std::vector<std::string>{"RunApp(false)"});
  std::string unread;
  // Finding "quit" still there shows that the exception left Run() before a word was read.
  input >> unread;
  EXPECT_EQ(unread, "quit");
}

} // namespace
