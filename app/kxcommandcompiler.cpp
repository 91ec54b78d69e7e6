// KXCommandCompiler: lexing template commands and writing the linearanimation rules.
#include "app/kxcommandcompiler.h"

#include <array>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// The text is itself a CSS comment, so a browser skips it when it ends up in a stylesheet.
constexpr const char *commandError = "/* error */\n";
// The bracket belongs to the token because ReadName answers the position after it.
constexpr const char *linearAnimationToken = "linearanimation(";
constexpr std::size_t linearAnimationArguments = 7;

// The argument number (std::stoul, base 10); false when it has no digits or is out of range.
bool readNumber(const std::string &token, unsigned long &number) {
  try {
    // std::stoul skips leading white space and stops at the first byte that is not a digit, so
    // "5%" reads as 5.
    number = std::stoul(token, nullptr, 10);
    return true;
  } catch (const std::invalid_argument &) {
    return false;
  } catch (const std::out_of_range &) {
    return false;
  }
}

// Borrows the declarations: the string pointed to must outlive the frame, so never store the
// address of a temporary here.
struct Frame {
  double percent = 0;
  const std::string *declarations = nullptr;
};

} // namespace

// nameCharacters_ is built from nameStart_, and members are initialised in the order of their
// declaration, so nameStart_ must stay declared before it.
KXCommandCompiler::KXCommandCompiler()
    : whitespace_(" \t\n"), separator_(","), opener_("("), closer_(")"), quotes_("\"'"),
      nameStart_("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"),
      nameCharacters_(nameStart_ + "1234567890"), marker_("!") {}

KXCommandCompiler::~KXCommandCompiler() = default;

bool KXCommandCompiler::_holds(const std::string &characters, const std::string &text,
                               std::size_t position) const {
  // The range test comes first, so any position, npos included, simply answers false.
  return position < text.size() && characters.find(text[position]) != std::string::npos;
}

std::size_t KXCommandCompiler::AtMarker(const std::string &text, std::size_t position,
                                        std::size_t fallback) const {
  return _holds(marker_, text, position) ? position + 1 : fallback;
}

std::size_t KXCommandCompiler::SkipWhitespace(const std::string &text, std::size_t position,
                                              std::size_t fallback) const {
  if (position >= text.size())
    return fallback;
  const std::size_t found = text.find_first_not_of(whitespace_, position);
  // Kept apart from the fallback so that Parse can tell "nothing but whitespace left" from
  // "already at a character".
  if (found == std::string::npos)
    return npos;
  return found == position ? fallback : found;
}

std::size_t KXCommandCompiler::ReadName(const std::string &text, std::size_t position,
                                        std::size_t fallback) const {
  if (!_holds(nameStart_, text, position))
    return fallback;
  std::size_t end = position + 1;
  while (_holds(nameCharacters_, text, end))
    ++end;
  // The bracket must touch the name: "fade(" is accepted, "fade (" is not.
  return _holds(opener_, text, end) ? end + 1 : fallback;
}

std::size_t KXCommandCompiler::FindArgumentEnd(const std::string &text, std::size_t position,
                                               std::size_t fallback) const {
  if (position >= text.size())
    return fallback;
  // Quotes and inner brackets have no special meaning here: the first "," or ")" ends the
  // argument.
  const std::size_t found = text.find_first_of(separator_ + closer_, position);
  return found == std::string::npos ? fallback : found;
}

std::size_t KXCommandCompiler::AtSeparator(const std::string &text, std::size_t position,
                                           std::size_t fallback) const {
  return _holds(separator_, text, position) ? position + 1 : fallback;
}

std::size_t KXCommandCompiler::AtClose(const std::string &text, std::size_t position,
                                       std::size_t fallback) const {
  return _holds(closer_, text, position) ? position + 1 : fallback;
}

std::string KXCommandCompiler::Unquote(const std::string &token) const {
  if (token.empty() || !_holds(quotes_, token, 0) || !_holds(quotes_, token, token.size() - 1))
    return token;
  // A lone quote is both first and last character, and the length size - 2 below would wrap around
  // for it.
  if (token.size() < 2)
    return std::string();
  return token.substr(1, token.size() - 2);
}

// In "!f(a, b)" the marker gives position 1 and the name ends at 3, giving token "f(". The
// argument "a" ends at the comma at 4, the blank at 5 is skipped, and "b" ends at the bracket at
// 7. Each early return passes an empty list, which LinearAnimation answers with the error text.
std::string KXCommandCompiler::Parse(const std::string &command) {
  std::list<std::string> tokens;
  const std::size_t afterMarker = AtMarker(command, 0, npos);
  if (afterMarker == npos)
    return LinearAnimation(tokens);
  const std::size_t nameStart = SkipWhitespace(command, afterMarker, afterMarker);
  if (nameStart == npos)
    return LinearAnimation(tokens);
  const std::size_t afterName = ReadName(command, nameStart, npos);
  if (afterName == npos)
    return LinearAnimation(tokens);
  tokens.push_back(command.substr(nameStart, afterName - nameStart));

  std::size_t position = afterName;
  // Each round moves past one separator, so the loop ends at the latest with the text. Leaving it
  // without a ")" still runs the command with the tokens gathered so far.
  for (;;) {
    const std::size_t argumentStart = SkipWhitespace(command, position, position);
    if (argumentStart == npos)
      break;
    const std::size_t argumentEnd = FindArgumentEnd(command, argumentStart, npos);
    if (argumentEnd == npos)
      break;
    tokens.push_back(command.substr(argumentStart, argumentEnd - argumentStart));
    if (AtClose(command, argumentEnd, npos) != npos)
      break;
    // The closing bracket was ruled out just above, so a separator stands here and position is
    // never npos.
    position = AtSeparator(command, argumentEnd, npos);
  }
  return LinearAnimation(tokens);
}

std::string KXCommandCompiler::Compile(const std::string &command) {
  KXCommandCompiler compiler;
  return compiler.Parse(command);
}

std::string KXCommandCompiler::LinearAnimation(const std::list<std::string> &tokens) {
  // The size is tested first because front() on an empty list is undefined. The added 1 stands for
  // the name token; tokens beyond the seventh argument are ignored.
  if (tokens.size() < linearAnimationArguments + 1 || tokens.front() != linearAnimationToken)
    return commandError;
  const std::vector<std::string> arguments(std::next(tokens.begin()), tokens.end());
  const std::string selector = Unquote(arguments[0]);
  const std::string duration = Unquote(arguments[1]);
  const std::string further = Unquote(arguments[2]);
  const std::string shown = Unquote(arguments[4]);
  const std::string hidden = Unquote(arguments[5]);
  unsigned long count = 0;
  unsigned long width = 0;
  // Both numbers are read without Unquote, so 4 is accepted while "4" in quotes answers the error.
  if (!readNumber(arguments[3], count) || !readNumber(arguments[6], width))
    return commandError;
  // A count of 0, or a huge one (a leading minus wraps around), makes no animation.
  if (count == 0 || count > maxAnimationCount)
    return commandError;
  // A single element has no partner to take turns with. The frames below would fade it out at the
  // end of its own cycle.
  if (count == 1)
    return std::string();

  // An animation name cannot carry the selector's "." or "#". The selector ".slide" gives rule
  // ".slide0" with animation "slide0".
  const bool markedSelector = !selector.empty() && (selector[0] == '.' || selector[0] == '#');
  const std::string name = markedSelector ? selector.substr(1) : selector;
  std::ostringstream out;
  for (unsigned long index = 0; index < count; ++index) {
    out << selector << index << " {\n";
    out << "  -webkit-animation: " << name << index << " " << duration << " " << further << ";\n";
    out << "  animation: " << name << index << " " << duration << " " << further << ";\n";
    out << "}\n\n";
    // Must match the name written in the two animation lines above, or the rule finds no
    // keyframes.
    const std::string indexedName = name + std::to_string(index);
    WriteKeyframes(out, "-webkit-keyframes", indexedName, count, index, static_cast<double>(width),
                   shown, hidden);
    WriteKeyframes(out, "keyframes", indexedName, count, index, static_cast<double>(width), shown,
                   hidden);
  }
  return out.str();
}

// Needs index below count, and so a count of at least 1, which LinearAnimation ensures. All
// elements share one cycle of 100 percent, cut into count equal slots.
void KXCommandCompiler::WriteKeyframes(std::ostream &out, const std::string &prefix,
                                       const std::string &name, unsigned long count,
                                       unsigned long index, double width, const std::string &shown,
                                       const std::string &hidden) {
  out << "@" << prefix << " " << name << " {\n";
  // A count of 4 gives 25. A count of 3 is written as 33.3333 at the stream's default precision.
  const double slot = 100.0 / static_cast<double>(count);
  const double begin = static_cast<double>(index) * slot;
  // Uses the same formula as the next element's begin, so one fades out exactly while the next
  // fades in.
  const double end = static_cast<double>(index + 1) * slot;
  // At most six frames: the element before, in and after its slot, and both ends of the cycle.
  std::array<Frame, 6> frames;
  // The first and last elements fill five frames, those between fill six. The loop below must stop
  // at this count, since an unfilled frame has a null pointer.
  std::size_t frameCount = 0;
  auto add = [&](double percent, const std::string &declarations) {
    frames[frameCount++] = {percent, &declarations};
  };
  // With count 4 and width 5, element 0 is shown from 0 to 20, hidden from 25 to 95 and shown
  // again at 100, so the cycle repeats without a jump.
  if (index == 0) {
    add(0, shown);
    add(slot - width, shown);
    add(slot, hidden);
    add(100 - width, hidden);
    add(100, shown);
  } else if (index + 1 < count) {
    // With the same numbers, element 1 is hidden until 20, shown from 25 to 45 and hidden again
    // from 50.
    add(0, hidden);
    add(begin - width, hidden);
    add(begin, shown);
    add(end - width, shown);
    add(end, hidden);
    add(100, hidden);
  } else {
    // Element 3 is hidden until 70, shown from 75 to 95 and hidden at 100, fading out while
    // element 0 returns.
    add(0, hidden);
    add(begin - width, hidden);
    add(begin, shown);
    add(100 - width, shown);
    add(100, hidden);
  }
  for (std::size_t frame = 0; frame < frameCount; ++frame) {
    // The first and the last frame are written as fixed texts.
    if (frame == 0)
      out << "0% {\n";
    else if (frame + 1 == frameCount)
      out << "100% {\n";
    else
      out << frames[frame].percent << "% {\n";
    out << "  " << *frames[frame].declarations << "\n}\n";
  }
  out << "}\n\n";
}
