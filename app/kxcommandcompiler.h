// KXCommandCompiler: the template commands of "[[!...]]" markers (linearanimation, which writes
// CSS rules and keyframes for a row of elements shown one after the other with crossfades).
#pragma once

#include <cstddef>
#include <list>
#include <ostream>
#include <string>

// Splits a command text ("!" name "(" arguments ")") into tokens and runs it. The first token is
// the command name with its "(" ("linearanimation("), then one token per argument. Nothing is
// thrown: a command that is unknown or whose arguments are missing or unreadable answers
// "/* error */\n".
//
// Lexer steps take (text, position, default) and answer a position; a position at or past the
// end of the text answers the default.
class KXCommandCompiler {
public:
  // "No position": what a step answers when nothing fits and the default is npos.
  static constexpr std::size_t npos = std::string::npos;
  // Largest number of elements a linearanimation takes turns with.
  static constexpr unsigned long maxAnimationCount = 1000;

  KXCommandCompiler();
  virtual ~KXCommandCompiler();

  // The command's output, or "/* error */\n". Text after the closing ")" is ignored; an
  // argument that is not ended by "," or ")" is dropped.
  std::string Parse(const std::string &command);
  // Parse on a compiler of its own.
  static std::string Compile(const std::string &command);

  // Arguments: selector, duration, further animation values, count (1 to maxAnimationCount),
  // shown declarations, hidden declarations, crossfade width in percent. "/* error */\n" unless
  // the first token is "linearanimation(" with at least seven arguments and both numbers read;
  // count 1 answers "".
  std::string LinearAnimation(const std::list<std::string> &tokens);
  // One "@" prefix " " name " {...}" block with the frames of element `index` of `count`.
  void WriteKeyframes(std::ostream &out, const std::string &prefix, const std::string &name,
                      unsigned long count, unsigned long index, double width,
                      const std::string &shown, const std::string &hidden);

  // position + 1 when "!" stands there.
  std::size_t AtMarker(const std::string &text, std::size_t position, std::size_t fallback) const;
  // The first position at or after `position` without whitespace; the default when that is
  // `position` itself; npos when only whitespace follows.
  std::size_t SkipWhitespace(const std::string &text, std::size_t position,
                             std::size_t fallback) const;
  // When a name starts at `position`: the position after the name + 1 when "(" follows it
  // directly; else (also when the name runs to the end) the default.
  std::size_t ReadName(const std::string &text, std::size_t position, std::size_t fallback) const;
  // The first position at or after `position` holding "," or ")".
  std::size_t FindArgumentEnd(const std::string &text, std::size_t position,
                              std::size_t fallback) const;
  // position + 1 when "," stands there.
  std::size_t AtSeparator(const std::string &text, std::size_t position,
                          std::size_t fallback) const;
  // position + 1 when ")" stands there.
  std::size_t AtClose(const std::string &text, std::size_t position, std::size_t fallback) const;
  // The token without its first and last character when both are quotes (of either kind); a
  // single quote character gives "". Otherwise the token unchanged.
  std::string Unquote(const std::string &token) const;

private:
  bool _holds(const std::string &characters, const std::string &text, std::size_t position) const;

  std::string whitespace_;
  std::string separator_;
  std::string opener_;
  std::string closer_;
  std::string quotes_;
  std::string nameStart_;
  std::string nameCharacters_;
  std::string marker_;
};
