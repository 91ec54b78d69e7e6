// Reading one attribute value of an XML configuration file, with a default for every failure.
#pragma once

#include <string>

// The value of `attributeName` on the last element named `entryTag` at or below the section:
// the one element named `sectionTag` at or below (itself included) the first element named
// `rootTag` in the file. Answers `defaultValue` when the file is missing, unreadable or not
// well-formed, when there is no root, no section or more than one, no entry, or when the last
// entry lacks the attribute. An attribute present with an empty value answers "". The value is
// answered as written (references are not decoded). Never throws; keeps no state.
std::string KXReadXMLConfigValue(const std::string &filePath, const std::string &rootTag,
                                 const std::string &sectionTag, const std::string &entryTag,
                                 const std::string &attributeName, const std::string &defaultValue);
