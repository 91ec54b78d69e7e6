// KXDatumNames: month names and separator words of three languages, and long date texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/kxdatum.h"

// Holds "pt-br", "de-de" and "en-us"; any other language tag falls back to "en-us".
class KXDatumNames {
public:
  KXDatumNames();

  // The month (clamped into 1-12, so 0 gives January) in the language.
  std::string monthName(std::uint64_t month, const std::string &language) const;
  // Day, separator, month name, separator, year: '5 de maio de 2024', '5. Mai 2024',
  // '5 of May of 2024'.
  std::string toLongDateText(const KXDatum &date, const std::string &language) const;

  const std::map<std::string, std::string> &monthNames() const { return monthNames_; }
  const std::map<std::string, std::vector<std::string>> &separators() const { return separators_; }

private:
  const std::string &_resolve(const std::string &language) const;

  std::map<std::string, std::string> monthNames_;              // twelve names joined by ","
  std::map<std::string, std::vector<std::string>> separators_; // after the day, after the month
};
