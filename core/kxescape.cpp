// Escaping for HTML and script literals, percent and form coding, and style-sheet text cleaners.
#include "core/kxescape.h"

#include <array>
#include <stdexcept>

namespace {

// Rewrites text byte by byte for HTML, scripts and URLs, and strips stretches out of style-sheet
// text. The two encoders share one loop and differ only in a class table computed at compile time.
// FormDecode builds on PercentDecode, ScriptLiteral on ScriptEscape, and two of the erasers on
// eraseStretches. Nothing is kept between calls.
constexpr char kHexDigits[] = "0123456789abcdef";

// Byte classes of the percent coders, built once at compile time.
enum : unsigned char { kKeep = 0, kEncode = 1, kSpace = 2 };

constexpr std::array<unsigned char, 256> makeUrlSet(bool spaceAsPlus) {
  // Zero initialisation makes every byte kKeep, so the loops below list only the bytes to encode.
  std::array<unsigned char, 256> classes{};
  for (int byte = 32; byte <= 47; ++byte)
    classes[byte] = kEncode;
  for (int byte = 58; byte <= 64; ++byte)
    classes[byte] = kEncode;
  for (int byte = 91; byte <= 93; ++byte)
    classes[byte] = kEncode;
  for (int byte = 123; byte <= 125; ++byte)
    classes[byte] = kEncode;
  // The counter is an int because an unsigned char could never pass 255 and the loop would not
  // end.
  for (int byte = 128; byte <= 255; ++byte)
    classes[byte] = kEncode;
  // Must come after the first loop, which has already marked the space (32) as kEncode.
  if (spaceAsPlus)
    classes[' '] = kSpace;
  return classes;
}

constexpr std::array<unsigned char, 256> kPercentClasses = makeUrlSet(false);
constexpr std::array<unsigned char, 256> kFormClasses = makeUrlSet(true);

std::string encodeWith(const std::string &text, const std::array<unsigned char, 256> &classes) {
  std::string encoded;
  encoded.reserve(text.size() + text.size() / 2);
  for (const char byte : text) {
    // Plain char may be signed, and a byte from 128 up would then give a negative index.
    const unsigned char value = static_cast<unsigned char>(byte);
    switch (classes[value]) {
    case kEncode:
      encoded += '%';
      // High half first: '/' is 47, or 2 * 16 + 15, and becomes '%2f'.
      encoded += kHexDigits[value >> 4];
      encoded += kHexDigits[value & 15];
      break;
    case kSpace:
      encoded += '+';
      break;
    default:
      encoded += byte;
    }
  }
  return encoded;
}

// Takes both letter cases, although the encoders write only lower case. -1 marks a byte that is no
// hexadecimal digit.
int hexValue(char digit) {
  if (digit >= '0' && digit <= '9')
    return digit - '0';
  if (digit >= 'a' && digit <= 'f')
    return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F')
    return digit - 'A' + 10;
  return -1;
}

// Copies text without every stretch that starts with `opener` and ends with the next `closer`
// found from closerFrom bytes after the opener. An opener without a closer ends the scan.
std::string eraseStretches(const std::string &text, const std::string &opener,
                           const std::string &closer, std::size_t closerFrom) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t scan = 0;
  while (scan < text.size()) {
    const std::size_t open = text.find(opener, scan);
    if (open == std::string::npos)
      break;
    const std::size_t close = text.find(closer, open + closerFrom);
    if (close == std::string::npos)
      break;
    kept.append(text, scan, open - scan);
    scan = close + closer.size();
  }
  // Here scan stands just after the last removed stretch, so an unclosed opener is copied with the
  // rest: 'a&b;c&d' gives 'ac&d' for entities.
  if (scan < text.size())
    kept.append(text, scan, std::string::npos);
  return kept;
}

} // namespace

std::string HtmlEscape(const std::string &text, bool nbsp) {
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  for (const char byte : text) {
    switch (byte) {
    case '"':
      escaped += "&quot;";
      break;
    case '&':
      escaped += "&amp;";
      break;
    case '\'':
      escaped += "&apos;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case ' ':
      if (nbsp)
        escaped += "&nbsp;";
      else
        escaped += ' ';
      break;
    default:
      escaped += byte;
    }
  }
  return escaped;
}

std::string ScriptEscape(const std::string &text) {
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  for (const char byte : text) {
    // Holds the character that follows the backslash. Ordinary bytes are copied in the default
    // branch, whose continue skips the two appends after the switch.
    char second = 0;
    switch (byte) {
    case '\r':
      second = 'r';
      break;
    case '\n':
      second = 'n';
      break;
    case '\t':
      second = 't';
      break;
    case '\f':
      second = 'f';
      break;
    case '\b':
      second = 'b';
      break;
    case '\\':
    case '"':
    case '\'':
      second = byte;
      break;
    default:
      escaped += byte;
      continue;
    }
    escaped += '\\';
    escaped += second;
  }
  return escaped;
}

std::string EscapeAngles(const std::string &text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char byte : text) {
    if (byte == '<')
      escaped += "&lt;";
    else if (byte == '>')
      escaped += "&gt;";
    else
      escaped += byte;
  }
  return escaped;
}

std::string EscapeSpaces(const std::string &text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char byte : text) {
    if (byte == ' ')
      escaped += '\\';
    escaped += byte;
  }
  return escaped;
}

std::string CutWithEllipsis(const std::string &text, std::size_t maximum) {
  if (text.size() <= maximum)
    return text;
  // Without this check maximum - 3 would wrap around to a huge unsigned number. A maximum of
  // exactly 3 gives just the three dots.
  if (maximum < 3)
    throw std::out_of_range("CutWithEllipsis: maximum below 3");
  // Keeps the end of the text: 'abcdefgh' with maximum 6 becomes '...fgh'.
  return "..." + text.substr(text.size() - (maximum - 3));
}

std::string PercentDecode(const std::string &text) {
  std::string decoded;
  decoded.reserve(text.size());
  std::size_t scan = 0;
  while (scan < text.size()) {
    const std::size_t percent = text.find('%', scan);
    if (percent == std::string::npos)
      break;
    decoded.append(text, scan, percent - scan);
    // A digit beyond the end of the text counts as invalid, so a trailing '%' or '%4' is copied
    // unchanged.
    const int high = percent + 1 < text.size() ? hexValue(text[percent + 1]) : -1;
    const int low = percent + 2 < text.size() ? hexValue(text[percent + 2]) : -1;
    if (high < 0 || low < 0) {
      decoded += '%';
      // Only the percent sign is consumed, so the next byte may start a sequence of its own:
      // '%%41' gives '%A'.
      scan = percent + 1;
      continue;
    }
    decoded += static_cast<char>(high * 16 + low);
    scan = percent + 3;
  }
  if (scan < text.size())
    decoded.append(text, scan, std::string::npos);
  return decoded;
}

std::string FormDecode(const std::string &text) {
  std::string spaced = text;
  // Has to happen before decoding, or a plus sign decoded from '%2B' would turn into a space as
  // well.
  for (char &byte : spaced)
    if (byte == '+')
      byte = ' ';
  return PercentDecode(spaced);
}

std::string PercentEncode(const std::string &text) { return encodeWith(text, kPercentClasses); }

std::string FormEncode(const std::string &text) { return encodeWith(text, kFormClasses); }

std::string PrefixedHex(std::uint64_t number, const std::string &prefix) {
  // Sixteen digits of four bits each hold any 64-bit number.
  char digits[16];
  std::size_t count = 0;
  // The body runs at least once, so 0 still yields a digit. Digits come out lowest first (419
  // gives 3, a, 1) and are appended in reverse as '1a3'.
  do {
    digits[count++] = kHexDigits[number & 15];
    number >>= 4;
  } while (number != 0);
  std::string result = prefix;
  result.reserve(prefix.size() + count);
  while (count > 0)
    result += digits[--count];
  return result;
}

std::string EraseEntities(const std::string &text) { return eraseStretches(text, "&", ";", 1); }

std::string EraseComments(const std::string &text) { return eraseStretches(text, "/*", "*/", 2); }

std::string EraseImportant(const std::string &text) {
  static const std::string important = "!important";
  std::string kept;
  kept.reserve(text.size());
  std::size_t scan = 0;
  for (std::size_t hit = text.find(important); hit != std::string::npos;
       hit = text.find(important, scan)) {
    kept.append(text, scan, hit - scan);
    scan = hit + important.size();
  }
  // Needs no length check: scan is at most the text size, and appending from exactly there adds
  // nothing.
  kept.append(text, scan, std::string::npos);
  return kept;
}

std::string ScriptLiteral(const std::string &text) {
  // Escaping comes first. If the backslash for '</' were inserted before it, ScriptEscape would
  // double that backslash.
  std::string escaped = ScriptEscape(text);
  std::string result;
  result.reserve(escaped.size());
  for (std::size_t index = 0; index < escaped.size(); ++index) {
    result += escaped[index];
    if (escaped[index] == '<' && index + 1 < escaped.size() && escaped[index + 1] == '/')
      result += '\\';
  }
  return result;
}
