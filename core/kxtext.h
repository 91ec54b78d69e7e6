// Stateless text helpers: trimming, splitting, key-value lists, number reading and small accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Every function here works on bytes (std::string may hold zero bytes), keeps no state and takes no
// lock, so each is safe from any thread on texts that the caller owns.

// The text from its first byte that is not in `characters`; empty when every byte is in the set.
// An empty set returns the text unchanged (as do TrimRight and Trim).
std::string TrimLeft(const std::string &text, const std::string &characters);
// The text up to and including its last byte that is not in `characters`.
std::string TrimRight(const std::string &text, const std::string &characters);
// Both ends trimmed as above.
std::string Trim(const std::string &text, const std::string &characters);

// Cuts at each occurrence of the whole delimiter (which may be longer than one byte). Empty inner
// pieces are kept; the rest after the last delimiter is added only when it is not empty, so 'a,'
// gives 'a', ',' gives one empty piece and '' gives no piece. An empty delimiter yields the whole
// text as one piece (or nothing for an empty text).
std::vector<std::string> SplitText(const std::string &text, const std::string &delimiter);
// As SplitText; with skipEmpty set, empty inner pieces are left out as well.
std::vector<std::string> SplitTextN(const std::string &text, const std::string &delimiter,
                                    bool skipEmpty);

// Parses 'k1=v1;k2=v2' style lists. Each item is split on keyValueSeparator: two pieces are key and
// value, one piece is a key with an empty value, none or three and more pieces skip the item. Key
// and value are trimmed with trimCharacters when that is not empty. A later key wins.
std::map<std::string, std::string> ParseKeyValueList(const std::string &text,
                                                     const std::string &itemSeparator,
                                                     const std::string &keyValueSeparator,
                                                     const std::string &trimCharacters);

// True exactly for "true" (byte-wise; "True" is false).
bool IsTrueText(const std::string &text);
// True when the text is one or more of the digits 0-9 and nothing else.
bool IsDecimalText(const std::string &text);
// Reads base 10 as strtoull does (leading blanks, optional sign, digits up to the first other
// byte); answers fallback when no digit can be read or the value exceeds 64 bits. Never throws.
std::uint64_t TextToUnsigned(const std::string &text, std::uint64_t fallback);
// Reads a floating-point number under the current C locale. A full stop is accepted as decimal
// separator also under a comma locale. Answers 0 for an empty text, no number or an out-of-range
// value.
double LocaleStod(const std::string &text);
// Every byte through the C library's tolower.
std::string LowerText(const std::string &text);

// Stands for "the whole text" as a position of LineNumberAt.
constexpr std::uint64_t kWholeText = static_cast<std::uint64_t>(-1);
// 1 plus the number of line feeds among the first min(position, size) bytes.
std::uint64_t LineNumberAt(const std::string &text, std::uint64_t position = kWholeText);
// The text "96".
std::string Text96();

// Small accessors, kept for callers that treat texts through functions.
std::string &TextOf(std::string &text);             // the argument itself, no copy
const std::string &TextOf(const std::string &text); // the argument itself, no copy
std::string TextCopy(const std::string &text);
void TextMakeEmpty(std::string &text); // empties the text and gives its storage back
void TextMakeEmpty(std::string *text); // the same; a null pointer is ignored
void TextRelease(std::string &text);   // gives the text's storage back (the text becomes empty)
char *TextData(std::string &text);
const char *TextData(const std::string &text);
std::size_t TextSize(const std::string &text);
// Appends count bytes; throws std::length_error when the result would exceed max_size().
void TextAppend(std::string &text, const char *bytes, std::size_t count);
// 0 changes nothing, a negative count empties the text, otherwise min(count, size) front bytes go.
void TextEraseFront(std::string &text, std::int32_t count);
// Non-overlapping occurrences of pattern, searched from the start; 0 for an empty pattern.
std::size_t TextCount(const std::string &text, const std::string &pattern);

std::size_t StringListSize(const std::vector<std::string> &list);
std::size_t StringListSize(const std::vector<std::string> *list); // 0 for a null pointer
// The text at index; the caller keeps the index below the size.
std::string &StringListAt(std::vector<std::string> &list, std::size_t index);
const std::string &StringListAt(const std::vector<std::string> &list, std::size_t index);
// A copy of the text at index, or an empty text when the index is not below the size.
std::string StringListGet(const std::vector<std::string> &list, std::size_t index);

// A copy of the value stored under key, or of fallback when the key is absent.
std::string LookupOr(const std::string &key, const std::map<std::string, std::string> &map,
                     const std::string &fallback);
// Writes "[key] = value" per entry, in key order, on standard output, flushing after each line.
void DumpTextMap(const std::map<std::string, std::string> &map);
