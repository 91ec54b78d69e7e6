// Printing helpers shared by the markup and HTML tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "markup/kxxmlelement.h"

namespace kxtest {

// The element as its printer writes it.
inline std::string printed(const KXXMLComplexElement &element) {
  std::ostringstream out;
  element.print(out);
  return out.str();
}

// The lines joined with line feeds, the last without one.
inline std::string lines(const std::vector<std::string> &rows) {
  std::string text;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (index != 0)
      text += '\n';
    text += rows[index];
  }
  return text;
}

// How often part occurs in text (overlapping occurrences counted).
inline std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

} // namespace kxtest
