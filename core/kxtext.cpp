// Stateless text helpers: trimming, splitting, key-value lists, number reading and small accessors.
#include "core/kxtext.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

// Trims, splits, parses, converts and counts text held in standard strings, lists and maps. The
// functions keep no state between calls, but number reading and lower-casing follow the process
// locale, and DumpTextMap writes to standard output. Splitting rests on SplitTextN, and
// ParseKeyValueList builds on it through SplitText and then trims with Trim. Positions and sizes
// count bytes, and the trim arguments are sets of single bytes, not substrings. Unusable input
// mostly gives an empty text, zero or the caller's fallback instead of an exception.
std::string TrimLeft(const std::string &text, const std::string &characters) {
  if (characters.empty())
    return text;
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos)
    return std::string();
  return text.substr(first);
}

// The characters form a set, so trimming ".tx" from "a.txt" leaves "a".
std::string TrimRight(const std::string &text, const std::string &characters) {
  if (characters.empty())
    return text;
  const std::size_t last = text.find_last_not_of(characters);
  if (last == std::string::npos)
    return std::string();
  return text.substr(0, last + 1);
}

std::string Trim(const std::string &text, const std::string &characters) {
  if (characters.empty())
    return text;
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos)
    return std::string();
  // Needs no check for npos, since the first search already found a byte to keep. For "  ab "
  // first is 2, last is 3 and the length 2.
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitTextN(const std::string &text, const std::string &delimiter,
                                    bool skipEmpty) {
  std::vector<std::string> pieces;
  // An empty delimiter would match at every position without moving the scan, so the text is
  // passed on as one piece.
  if (delimiter.empty()) {
    if (!text.empty())
      pieces.push_back(text);
    return pieces;
  }
  std::size_t scan = 0;
  for (std::size_t hit = text.find(delimiter); hit != std::string::npos;
       hit = text.find(delimiter, scan)) {
    // "a,,b" gives "a", "" and "b", or just "a" and "b" with skipEmpty.
    if (hit > scan || !skipEmpty)
      pieces.emplace_back(text, scan, hit - scan);
    scan = hit + delimiter.size();
  }
  // The rest after the last delimiter only counts when it holds something: 'a,' is one piece.
  if (scan < text.size())
    pieces.emplace_back(text, scan);
  return pieces;
}

std::vector<std::string> SplitText(const std::string &text, const std::string &delimiter) {
  return SplitTextN(text, delimiter, false);
}

std::map<std::string, std::string> ParseKeyValueList(const std::string &text,
                                                     const std::string &itemSeparator,
                                                     const std::string &keyValueSeparator,
                                                     const std::string &trimCharacters) {
  std::map<std::string, std::string> entries;
  auto takeItem = [&](const std::string &item) {
    // SplitText keeps leading empty pieces, so "=v" becomes an empty key with value "v" and not a
    // key "v".
    const std::vector<std::string> pieces = SplitText(item, keyValueSeparator);
    // "a" and "a=" both give one piece and an empty value. "a=b=c" gives three and is dropped, as
    // is an empty item, which gives none.
    if (pieces.empty() || pieces.size() > 2)
      return;
    std::string key = pieces[0];
    std::string value = pieces.size() == 2 ? pieces[1] : std::string();
    if (!trimCharacters.empty()) {
      key = Trim(key, trimCharacters);
      value = Trim(value, trimCharacters);
    }
    // A repeated key keeps its last value. Trimming comes after the split, so an item of nothing
    // but trim characters is stored under the empty key.
    entries[key] = std::move(value);
  };
  if (itemSeparator.empty()) {
    takeItem(text);
    return entries;
  }
  std::size_t scan = 0;
  for (std::size_t hit = text.find(itemSeparator); hit != std::string::npos;
       hit = text.find(itemSeparator, scan)) {
    takeItem(text.substr(scan, hit - scan));
    scan = hit + itemSeparator.size();
  }
  // The last item has no separator after it. After a closing separator scan equals the size,
  // substr gives an empty item, and takeItem ignores it.
  takeItem(text.substr(scan));
  return entries;
}

bool IsTrueText(const std::string &text) { return text == "true"; }

// Checks digits only, not the range: a long run of digits passes and may still be too large for
// TextToUnsigned.
bool IsDecimalText(const std::string &text) {
  if (text.empty())
    return false;
  for (const char character : text)
    if (character < '0' || character > '9')
      return false;
  return true;
}

// Reads the leading number and ignores what follows, so "12abc" gives 12. strtoull also accepts
// blanks and a sign in front, and "-1" wraps to the largest 64-bit value.
std::uint64_t TextToUnsigned(const std::string &text, std::uint64_t fallback) {
  const char *begin = text.c_str();
  char *end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would look
  // like a failure of this call.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE)
    return fallback;
  return static_cast<std::uint64_t>(value);
}

double LocaleStod(const std::string &text) {
  if (text.empty())
    return 0;
  std::string readable = text;
  // Under a locale whose decimal separator is not a full stop, "0.02" reads as 0: such a locale
  // gets its separator in place of the first full stop so that "1.5" still means one and a half.
  if (std::strtod("0.02", nullptr) < 0.01) {
    const std::size_t stop = readable.find('.');
    if (stop != std::string::npos)
      readable[stop] = ',';
  }
  const char *begin = readable.c_str();
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  // Both overflow and a reported underflow count as unreadable: "1e999" answers 0, not infinity.
  if (end == begin || errno == ERANGE)
    return 0;
  return value;
}

std::string LowerText(const std::string &text) {
  std::string lowered = text;
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  // Multi-byte characters are not converted as a unit.
  for (char &byte : lowered)
    byte = static_cast<char>(std::tolower(static_cast<unsigned char>(byte)));
  return lowered;
}

std::uint64_t LineNumberAt(const std::string &text, std::uint64_t position) {
  const std::size_t stretch =
      static_cast<std::size_t>(std::min<std::uint64_t>(position, text.size()));
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + stretch, '\n'));
}

std::string Text96() { return "96"; }

std::string &TextOf(std::string &text) { return text; }

// Hands back the argument itself, so a reference obtained from a temporary must not outlive the
// full expression.
const std::string &TextOf(const std::string &text) { return text; }

std::string TextCopy(const std::string &text) { return text; }

// Swapping with a fresh string also gives up the old buffer, whereas clear would usually keep the
// capacity.
void TextMakeEmpty(std::string &text) { std::string().swap(text); }

void TextMakeEmpty(std::string *text) {
  if (text != nullptr)
    TextMakeEmpty(*text);
}

void TextRelease(std::string &text) { std::string().swap(text); }

// The pointer holds until the string is resized, reassigned or destroyed; writes must stay within
// its size.
char *TextData(std::string &text) { return text.data(); }

const char *TextData(const std::string &text) { return text.data(); }

std::size_t TextSize(const std::string &text) { return text.size(); }

void TextAppend(std::string &text, const char *bytes, std::size_t count) {
  // std::string::append raises std::length_error itself when the result would be too long.
  text.append(bytes, count);
}

void TextEraseFront(std::string &text, std::int32_t count) {
  if (count == 0)
    return;
  // A negative count empties the text; cast to an unsigned type it would become a huge number.
  if (count < 0) {
    text.clear();
    return;
  }
  text.erase(0, std::min<std::size_t>(static_cast<std::size_t>(count), text.size()));
}

// Matches do not overlap: "aa" occurs twice in "aaaa" and once in "aaa". An empty pattern is
// turned away first because the search would never advance.
std::size_t TextCount(const std::string &text, const std::string &pattern) {
  if (pattern.empty())
    return 0;
  std::size_t occurrences = 0;
  for (std::size_t hit = text.find(pattern); hit != std::string::npos;
       hit = text.find(pattern, hit + pattern.size()))
    ++occurrences;
  return occurrences;
}

std::size_t StringListSize(const std::vector<std::string> &list) { return list.size(); }

std::size_t StringListSize(const std::vector<std::string> *list) {
  return list == nullptr ? 0 : list->size();
}

// The index is not checked and must be below the list's size; StringListGet is the variant that
// tolerates any index.
std::string &StringListAt(std::vector<std::string> &list, std::size_t index) { return list[index]; }

const std::string &StringListAt(const std::vector<std::string> &list, std::size_t index) {
  return list[index];
}

// Answers a copy. An index out of range looks the same as an empty entry.
std::string StringListGet(const std::vector<std::string> &list, std::size_t index) {
  if (index >= list.size())
    return std::string();
  return list[index];
}

// The fallback stands in only for a missing key; a key stored with an empty value answers that
// empty value.
std::string LookupOr(const std::string &key, const std::map<std::string, std::string> &map,
                     const std::string &fallback) {
  const auto entry = map.find(key);
  return entry == map.end() ? fallback : entry->second;
}

// Prints in key order; endl flushes after each entry.
void DumpTextMap(const std::map<std::string, std::string> &map) {
  for (const auto &[key, value] : map)
    std::cout << "[" << key << "] = " << value << std::endl;
}
