// Date texts: reading a KXDatum from text, writing it as text, and long dates in three languages.
#include "core/kxdatumtext.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "core/kxtext.h"

namespace {

// Reads dates from text and writes them back out. _parse splits the text at four separators, and
// the piece counts choose between the numeric form, the current moment and a written date. All
// three end by handing seconds to _setSeconds, and the writers then format the calendar fields.
// KXDatumNames fills its maps in the constructor, and its lookups go through _resolve, so a long
// date takes its month name and separators from the same language.
constexpr char kFallbackLanguage[] = "en-us";

// strtoul rules (leading blanks and a sign allowed, digits up to the first other byte), kept as a
// signed 32-bit value; no digit throws std::invalid_argument, too large std::out_of_range.
std::int32_t readDateNumber(const std::string &piece) {
  return static_cast<std::int32_t>(std::stoul(piece, nullptr, 10));
}

// A missing piece reads as empty text: readDateNumber throws on it, while _parse takes an empty
// third piece as a date without a year. The empty text is static so that the returned reference
// outlives the call.
const std::string &pieceAt(const std::vector<std::string> &pieces, std::size_t index) {
  static const std::string missing;
  return index < pieces.size() ? pieces[index] : missing;
}

} // namespace

void KXDatum::_parse(const std::string &text) {
  const std::vector<std::string> dotted = SplitTextN(text, ".", false);
  const std::vector<std::string> slashed = SplitTextN(text, "/", false);
  const std::vector<std::string> dashed = SplitTextN(text, "-", false);
  const std::vector<std::string> blanked = SplitTextN(text, " ", false);
  const std::size_t dots = dotted.size();
  const std::size_t slashes = slashed.size();
  const std::size_t dashes = dashed.size();
  const std::size_t blanks = blanked.size();

  // Numeric form "seconds extra [flag]", as the XML date attribute writes it.
  if (blanks > 1 && dots == 1 && slashes == 1 && dashes == 1) {
    // All numbers are read into locals before a member is written, so a number that throws leaves
    // the date as it was.
    const std::time_t seconds = static_cast<std::time_t>(std::stoull(blanked[0], nullptr, 10));
    const std::int64_t extra = static_cast<std::int64_t>(std::stoull(blanked[1], nullptr, 10));
    const std::int32_t flag =
        blanks > 2 ? static_cast<std::int32_t>(std::stoul(blanked[2], nullptr, 10)) : 1;
    _setSeconds(seconds);
    extra_ = extra;
    flag_ = flag;
    return;
  }

  // A count of 1 means the separator does not occur. Dots win over slashes, and slashes over
  // dashes.
  const std::vector<std::string> *pieces = &dotted;
  if (blanks > 1 && dots == 1 && slashes == 1 && dashes > 1) {
    pieces = &dashed; // a dashed date followed by a time of day, which is not read
  } else if (dots == 1) {
    if (slashes == 1 && dashes == 1) {
      // No date in the text ("now", a lone number): the current moment.
      _setSeconds(std::time(nullptr));
      extra_ = 0;
      return;
    }
    pieces = slashes != 1 ? &slashed : &dashed;
  }

  const std::int32_t first = readDateNumber(pieceAt(*pieces, 0));
  // An out-of-range month is pulled in rather than refused: 0 becomes 1 and 13 becomes 12.
  const std::int32_t month = std::clamp<std::int32_t>(readDateNumber(pieceAt(*pieces, 1)), 1, 12);
  std::int32_t day = 0;
  std::int32_t year = 0;
  const std::string &third = pieceAt(*pieces, 2);
  if (!third.empty()) {
    // Reading stops at the first non-digit, so in '2024-05-06 09:03:07' the third piece '06
    // 09:03:07' gives 6.
    const std::int32_t last = readDateNumber(third);
    // The year comes first only if the first number cannot be a day and the last one can:
    // '2024-05-06' has 2024 and 6. In '99.12.1999' the last number is too large for a day, so 99
    // is clamped to day 31 and 1999 is the year.
    if (first > 31 && last < 32) {
      day = last <= 0 ? 1 : last;
      year = first;
    } else {
      day = std::clamp<std::int32_t>(first, 1, 31);
      year = last;
    }
  } else {
    day = std::clamp<std::int32_t>(first, 1, 31);
    year = KXDatum().year();
  }
  // 49 becomes 2049, 50 becomes 1950, and 100 stays the year 100.
  if (year < 50)
    year += 2000;
  else if (year < 100)
    year += 1900;

  _setNoonDate(day, month, year);
  // Has to follow _setNoonDate, because it works on the seconds_ that call leaves behind.
  _setSeconds(seconds_);
}

std::string KXDatum::toDateTimeText() const {
  // Six numbers of at most 11 characters, five separators and the final zero need 72 bytes, so
  // nothing is cut.
  char text[96];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", year(), month(), day(),
                calendar_.tm_hour, calendar_.tm_min, calendar_.tm_sec);
  return text;
}

std::string KXDatum::toDateText() const {
  std::string text;
  toDateText(text);
  return text;
}

void KXDatum::toDateText(std::string &target) const {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d", year(), month(), day());
  target = text;
}

void KXDatum::print() const { std::cout << toDateText() << std::endl; }

void KXDatum::dump() const {
  const char *gap = "   ";
  // The fields are printed raw: May 2024 shows month 4 and year 124.
  std::cout << seconds_ << gap << extra_ << gap << 8 << '\n'
            << calendar_.tm_sec << gap << calendar_.tm_min << gap << calendar_.tm_hour << gap
            << calendar_.tm_mday << gap << calendar_.tm_mon << gap << calendar_.tm_year << gap
            << calendar_.tm_wday << gap << calendar_.tm_yday << gap << calendar_.tm_yday / 7
            << '\n';
  print();
}

KXDatumNames::KXDatumNames() {
  // The hexadecimal escapes are the UTF-8 bytes of the accented letters. A letter from a to f
  // right after such an escape would be read as part of it, so a name like that needs a split
  // literal.
  monthNames_["pt-br"] = "janeiro,fevereiro,mar\xc3\xa7o,abril,maio,junho,julho,agosto,setembro,"
                         "outubro,novembro,dezembro";
  monthNames_["de-de"] = "Januar,Februar,M\xc3\xa4rz,April,Mai,Juni,Juli,August,September,Oktober,"
                         "November,Dezember";
  monthNames_["en-us"] = "January,February,March,April,May,June,July,August,September,October,"
                         "November,December";
  separators_["pt-br"] = {" de ", " de "};
  separators_["de-de"] = {". ", " "};
  separators_["en-us"] = {" of ", " of "};
}

// The match is exact, including case, so 'de-DE' gives English. The answer may refer to the
// argument itself and must not be kept longer than it.
const std::string &KXDatumNames::_resolve(const std::string &language) const {
  static const std::string fallback = kFallbackLanguage;
  return monthNames_.count(language) != 0 ? language : fallback;
}

std::string KXDatumNames::monthName(std::uint64_t month, const std::string &language) const {
  const std::uint64_t clamped = std::clamp<std::uint64_t>(month, 1, 12);
  const auto names = monthNames_.find(_resolve(language));
  if (names == monthNames_.end())
    return std::string();
  const std::vector<std::string> pieces = SplitTextN(names->second, ",", false);
  if (pieces.empty())
    return std::string();
  // The second bound keeps the index inside the list even if a language has fewer than twelve
  // names.
  return pieces[std::min<std::uint64_t>(clamped, pieces.size()) - 1];
}

std::string KXDatumNames::toLongDateText(const KXDatum &date, const std::string &language) const {
  const auto words = separators_.find(_resolve(language));
  // A named local, because the reference below may bind to it and must stay valid until the
  // return.
  const std::vector<std::string> none;
  const std::vector<std::string> &separators = words == separators_.end() ? none : words->second;
  return std::to_string(date.day()) + StringListGet(separators, 0) +
         monthName(static_cast<std::uint64_t>(date.month()), language) +
         StringListGet(separators, 1) + std::to_string(date.year());
}
