// Tests of the template command compiler: splitting commands and the linearanimation output.
#include "app/kxcommandcompiler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The complete output for a refused command. It is compared exactly, so a refusal must not leave
// parts of rules around it.
constexpr const char *commandError = "/* error */\n";

using Frames = std::vector<std::pair<std::string, std::string>>;

// One keyframes block as the animation writes it: frame percentages and their declarations.
std::string keyframes(const std::string &prefix, const std::string &name, const Frames &frames) {
  std::string block = "@" + prefix + " " + name + " {\n";
  // Percentages are passed as text so that the tests pin the number format too: a third of 100 is
  // written 33.3333, and whole numbers have no decimals.
  for (const auto &[percent, declarations] : frames)
    block += percent + "% {\n  " + declarations + "\n}\n";
  return block + "}\n\n";
}

// What the animation writes for one element: its rule, then its keyframes with both prefixes.
std::string element(const std::string &selector, const std::string &name,
                    const std::string &animation, const Frames &frames) {
  // Selector and name are separate because the leading "#" or "." belongs to the selector alone:
  // the rule "#x0" runs the animation "x0".
  return selector + " {\n  -webkit-animation: " + name + " " + animation +
         ";\n  animation: " + name + " " + animation + ";\n}\n\n" +
         keyframes("-webkit-keyframes", name, frames) + keyframes("keyframes", name, frames);
}

// Three elements get slots of 100/3, and each crossfade takes the last 2 percent of a slot:
// 33.3333 - 2 = 31.3333, 66.6667 - 2 = 64.6667 and 100 - 2 = 98. The first element starts in state
// a and fades back to it from 98 to 100, so the infinite loop has no jump. The middle element
// needs six frames, the outer ones five.
TEST(KXCommandCompilerTest, ThreeElementsWithAnIdSelectorGiveRulesAndBothKeyframesEach) {
  const std::string output =
      KXCommandCompiler::Compile("!linearanimation(#x, 3s, infinite, 3, a;, b;, 2)");
  const std::string expected =
      element("#x0", "x0", "3s infinite",
              {{"0", "a;"}, {"31.3333", "a;"}, {"33.3333", "b;"}, {"98", "b;"}, {"100", "a;"}}) +
      element("#x1", "x1", "3s infinite",
              {{"0", "b;"},
               {"31.3333", "b;"},
               {"33.3333", "a;"},
               {"64.6667", "a;"},
               {"66.6667", "b;"},
               {"100", "b;"}}) +
      element("#x2", "x2", "3s infinite",
              {{"0", "b;"}, {"64.6667", "b;"}, {"66.6667", "a;"}, {"98", "a;"}, {"100", "b;"}});
  EXPECT_EQ(output, expected);
}

// Slots are 100/4 = 25 wide and the crossfade is 5, so slide1 fades in from 20 to 25, holds until
// 45 and is gone at 50, while slide2 fades in over the same 45 to 50. The command also shows that
// blanks after the marker, quotes around arguments and text after the closing parenthesis are
// accepted.
TEST(KXCommandCompilerTest, FourElementsTakeQuarterSlotsWithCrossfadesOfTheWidth) {
  const std::string output = KXCommandCompiler::Compile(
      "! linearanimation( '.slide', \"10s\", infinite, 4, opacity: 1;, opacity: 0;, 5)  trailing");
  const std::string shown = "opacity: 1;";
  const std::string hidden = "opacity: 0;";
  const struct {
    const char *name;
    Frames frames;
  } elements[] = {
      {"slide0", {{"0", shown}, {"20", shown}, {"25", hidden}, {"95", hidden}, {"100", shown}}},
      {"slide1",
       {{"0", hidden},
        {"20", hidden},
        {"25", shown},
        {"45", shown},
        {"50", hidden},
        {"100", hidden}}},
      {"slide2",
       {{"0", hidden},
        {"45", hidden},
        {"50", shown},
        {"70", shown},
        {"75", hidden},
        {"100", hidden}}},
      {"slide3", {{"0", hidden}, {"70", hidden}, {"75", shown}, {"95", shown}, {"100", hidden}}},
  };
  std::string expected;
  for (const auto &slide : elements) {
    SCOPED_TRACE(slide.name);
    const std::string written =
        element("." + std::string(slide.name), slide.name, "10s infinite", slide.frames);
    // Checking each element by itself names the one that differs; the comparison after the loop
    // adds the order and rules out extra output.
    EXPECT_NE(output.find(written), std::string::npos);
    expected += written;
  }
  EXPECT_EQ(output, expected);
}

// A single element has nothing to alternate with, so count 1 gives no output and no error. Blanks
// may follow the marker but not the name: "!linearanimation (" is refused.
TEST(KXCommandCompilerTest, CountOneIsEmptyAndBadCountsOrCommandsAreErrors) {
  const struct {
    const char *command;
    const char *expected;
  } cases[] = {
      {"!linearanimation(.a, 1s, infinite, 1, x, y, 5)", ""},
      {"!linearanimation(.a, 1s, infinite, 0, x, y, 5)", commandError},
      {"!linearanimation(.a, 1s, infinite, 1001, x, y, 5)", commandError},
      {"!linearanimation(.a, 1s, infinite, -2, x, y, 5)", commandError},
      {"!linearanimation(.a, 1s, infinite, four, x, y, 5)", commandError},
      {"!linearanimation(.a, 1s, infinite, 4, x, y, wide)", commandError},
      {"!linearanimation(.a, 1s, infinite, 99999999999999999999999, x, y, 5)", commandError},
      {"!linearanimation(.a, 1s, infinite, 2, x, y)", commandError},
      {"!linearanimation(.a, 1s, infinite, 2, x, y, 5", commandError},
      {"!linearanimation()", commandError},
      {"!fade(.a, 1s, infinite, 2, x, y, 5)", commandError},
      {"!linearanimation (.a, 1s, infinite, 2, x, y, 5)", commandError},
      {"!9linearanimation(.a, 1s, infinite, 2, x, y, 5)", commandError},
      {"linearanimation(.a, 1s, infinite, 2, x, y, 5)", commandError},
      {"!   ", commandError},
      {"!", commandError},
      {"", commandError},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.command);
    EXPECT_EQ(KXCommandCompiler::Compile(testCase.command), testCase.expected);
  }
}

// Quotes go when they are the first and last characters of an argument, so 'a b' loses them but
// keeps its inner blank. With two elements a slot is 50, and a width of 60 puts a frame at 50 - 60
// = -10.
TEST(KXCommandCompilerTest, ArgumentsKeepInnerBlanksAndQuotesFollowedByABlank) {
  // The selector keeps its quotes (a blank follows them), so the rules are named with them.
  const std::string output =
      KXCommandCompiler::Compile("!linearanimation('.q' , 1s, 'a b', 2, x, y, 60)");
  EXPECT_EQ(output.rfind("'.q' 0 {\n  -webkit-animation: '.q' 0 1s a b;\n", 0), 0u) << output;
  // A width beyond the slot gives negative frames, written as they come.
  EXPECT_NE(output.find("-10% {\n"), std::string::npos) << output;
}

// Each step answers the position to go on from, or the given default if it does not match. 99 lies
// beyond the texts, so it cannot be mistaken for a real position.
TEST(KXCommandCompilerTest, LexerStepsAnswerTheirDefaultsAtTheEnd) {
  KXCommandCompiler compiler;
  const std::string text = "! ab_1(x";
  EXPECT_EQ(compiler.AtMarker(text, 0, 99), 1u);
  EXPECT_EQ(compiler.AtMarker(text, 1, 99), 99u);
  EXPECT_EQ(compiler.SkipWhitespace(text, 1, 99), 2u);
  EXPECT_EQ(compiler.SkipWhitespace(text, 2, 99), 99u);
  // Blanks that run to the end of the text give npos, not the default, which stands for no blank
  // at the start position.
  EXPECT_EQ(compiler.SkipWhitespace("a  ", 1, 99), KXCommandCompiler::npos);
  EXPECT_EQ(compiler.SkipWhitespace(text, 50, 99), 99u);
  // The name ends at 6 and the answer is 7, so the opening parenthesis is consumed as well; a name
  // without one does not match.
  EXPECT_EQ(compiler.ReadName(text, 2, 99), 7u);
  EXPECT_EQ(compiler.ReadName("abc", 0, 99), 99u);
  // The answer is the position of the comma itself, which AtSeparator then steps over.
  EXPECT_EQ(compiler.FindArgumentEnd("a,b)", 0, 99), 1u);
  EXPECT_EQ(compiler.FindArgumentEnd("ab", 0, 99), 99u);
  EXPECT_EQ(compiler.AtSeparator("a,", 1, 99), 2u);
  EXPECT_EQ(compiler.AtClose("a)", 1, 99), 2u);
  EXPECT_EQ(compiler.AtClose("a)", 0, 99), 99u);
  const struct {
    const char *token;
    // The two quotes need not be of the same kind, and a lone quote counts as both ends and leaves
    // nothing. An unclosed quote stays as it is.
    const char *unquoted;
  } quotes[] = {{"'a'", "a"}, {"\"a'", "a"}, {"'", ""}, {"''", ""}, {"'a", "'a"}, {"a", "a"}};
  for (const auto &quote : quotes) {
    SCOPED_TRACE(quote.token);
    EXPECT_EQ(compiler.Unquote(quote.token), quote.unquoted);
  }
}

} // namespace
