// Page templates: replacing marked sections and generating a page's language section.
#include "core/kxpagetemplate.h"

#include "core/kxescape.h"
#include "core/kxtext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

namespace {

// Carries shared sections and language data from a template file into one page file.
// GenerateLanguagePage loads both files into memory, takes the language list and link base from
// the template, and collects the template's sections in a map. It adds a freshly generated
// "PageCode" entry, and ReplaceMarkedSection then applies the map to the page text entry by entry.
// The disk is touched only at the end, when replaceFile swaps in the finished text. The helpers
// share no state, so the order of steps in GenerateLanguagePage is the only one to keep.
constexpr std::size_t readBlockSize = 65000;
constexpr const char *beginPrefix = "<!--begin_";
constexpr const char *endPrefix = "<!--end_";
constexpr const char *markerSuffix = "-->";
constexpr const char *pageCodeSection = "PageCode";
constexpr const char *defaultLanguage = "EN";

// The whole file, read in binary blocks. False on a read error; a file that cannot be opened
// reads as empty.
bool readWhole(const std::string &path, std::string &content) {
  // Cleared before the open, so a missing file yields empty text, which GenerateLanguagePage
  // treats as nothing to do.
  content.clear();
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open())
    return true;
  std::vector<char> block(readBlockSize);
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually falls short and sets the fail bit, yet gcount still tells how many
    // bytes arrived. A file of 65001 bytes gives 65000, then 1.
    content.append(block.data(), static_cast<std::size_t>(file.gcount()));
  }
  // Reaching the end also sets the fail bit, so only the bad bit tells a real read error.
  return !file.bad();
}

// The text between the section's markers when both stand in this order.
bool findSection(const std::string &text, const std::string &name, std::string &content) {
  const std::string begin = beginPrefix + name + markerSuffix;
  const std::size_t start = text.find(begin);
  if (start == std::string::npos)
    return false;
  const std::size_t contentStart = start + begin.size();
  // On failure content keeps its old value; GenerateLanguagePage relies on this for a template
  // without "HTMLBase".
  const std::size_t end = text.find(endPrefix + name + markerSuffix, contentStart);
  if (end == std::string::npos)
    return false;
  content = text.substr(contentStart, end - contentStart);
  return true;
}

// Every section of the template by name (a later one of a name wins), but "PageCode".
std::map<std::string, std::string> templateSections(const std::string &templateText) {
  std::map<std::string, std::string> sections;
  const std::size_t beginPrefixLength = std::char_traits<char>::length(beginPrefix);
  const std::size_t suffixLength = std::char_traits<char>::length(markerSuffix);
  std::size_t position = 0;
  for (;;) {
    const std::size_t begin = templateText.find(beginPrefix, position);
    if (begin == std::string::npos)
      break;
    const std::size_t nameEnd = templateText.find(markerSuffix, begin + beginPrefixLength);
    if (nameEnd == std::string::npos)
      break;
    const std::string name =
        templateText.substr(begin + beginPrefixLength, nameEnd - begin - beginPrefixLength);
    const std::size_t end = templateText.find(endPrefix + name, begin);
    // An unclosed section ends the scan: sections collected so far are kept, later ones are not
    // looked at.
    if (end == std::string::npos)
      break;
    const std::size_t contentStart = nameEnd + suffixLength;
    // The offsets are unsigned, so an end before the content start would wrap the length.
    if (name != pageCodeSection && end >= contentStart)
      sections[name] = templateText.substr(contentStart, end - contentStart);
    // Resuming at the end marker skips everything inside the section: with B nested in A, only A
    // gets an entry, and its text includes B's markers.
    position = end;
  }
  return sections;
}

// The page path as a script string literal's content: it cannot end the literal or the script.
std::string generatedSection(const std::string &pagePath, const std::string &language,
                             const std::string &rest, const std::vector<std::string> &alternates,
                             const std::string &baseAddress) {
  std::string section = "\n    <meta http-equiv=\"language\" content=\"" + HtmlEscape(language) +
                        "\" />\n    <script type=\"text/javascript\">\n      var  KXPageCode=\"" +
                        ScriptLiteral(pagePath) + "\";\n    </script>\n";
  // A page without a language directory has an empty rest and gets only the meta and the script;
  // so does a page whose language is unlisted or the only one listed.
  if (alternates.empty() || pagePath.find(language) == std::string::npos || rest.empty())
    return section;
  // For "DE/shop/a.html" and the alternate "EN", the link is the base address plus
  // "/EN/shop/a.html" with hreflang "en"; the directory keeps its case.
  for (const std::string &alternate : alternates)
    section += "    <link rel=\"alternate\" hreflang=\"" + LowerText(alternate) + "\" href=\"" +
               baseAddress + "/" + alternate + HtmlEscape(rest) + "\" />\n";
  return section;
}

// Replaces the file's content through a temporary file beside it and a rename; the page keeps its
// permissions. False (and the file as it was) when any step fails.
bool replaceFile(const std::string &path, const std::string &content) {
  struct stat existing {};
  const bool hadFile = ::stat(path.c_str(), &existing) == 0;
  // The temporary file lies in the page's directory so that rename stays within one file system
  // and swaps the page in one step.
  std::string temporary = path + ".XXXXXX";
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0)
    return false;
  // mkstemp creates the file for its owner alone, so the old mode is copied; the mask drops the
  // file type bits. A new page keeps mkstemp's mode.
  bool written = !hadFile || ::fchmod(descriptor, existing.st_mode & 07777) == 0;
  std::size_t offset = 0;
  while (written && offset < content.size()) {
    // write may take only part of the data, so the offset advances by what was accepted. A count
    // of 0 is a failure, which keeps the loop from spinning.
    const ssize_t count = ::write(descriptor, content.data() + offset, content.size() - offset);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      written = false;
    else
      offset += static_cast<std::size_t>(count);
  }
  // close stands first so that the descriptor is released even after a failed write; an error
  // reported by close also keeps the old page.
  written = ::close(descriptor) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0)
    return true;
  ::unlink(temporary.c_str());
  return false;
}

} // namespace

bool ReplaceMarkedSection(std::string &text, const std::string &name,
                          const std::string &replacement) {
  // The closing "-->" is part of the search text, so the name "Nav" does not match a "NavBar"
  // marker.
  const std::string begin = beginPrefix + name + markerSuffix;
  const std::string end = endPrefix + name + markerSuffix;
  bool replaced = false;
  std::size_t position = 0;
  for (;;) {
    const std::size_t start = text.find(begin, position);
    if (start == std::string::npos)
      return replaced;
    const std::size_t contentStart = start + begin.size();
    const std::size_t stop = text.find(end, start);
    if (stop == std::string::npos)
      return replaced; // no later section can be complete either
    if (stop < contentStart) {
      position = contentStart;
      continue;
    }
    // For name "A" and "<!--begin_A-->old<!--end_A-->", contentStart is 14 and stop is 17. A
    // four-character replacement moves the scan to 18, where the end marker now begins.
    text.replace(contentStart, stop - contentStart, replacement);
    replaced = true;
    position = contentStart + replacement.size();
  }
}

int GenerateLanguagePage(const std::string &pagePath, const std::string &templatePath) {
  std::string templateText;
  if (!readWhole(templatePath, templateText))
    return 0;

  // Every code of the list has the others, in list order, as its alternates.
  std::map<std::string, std::vector<std::string>> alternates;
  std::string languageList;
  if (findSection(templateText, "LangCodes", languageList)) {
    // "DE,EN,FR" gives EN the alternates DE and FR. Codes are not trimmed, so a blank or line
    // break beside a comma becomes part of the code.
    const std::vector<std::string> codes = SplitText(languageList, ",");
    for (const std::string &code : codes) {
      std::vector<std::string> others;
      for (const std::string &other : codes)
        if (other != code)
          others.push_back(other);
      alternates[code] = others;
    }
  }
  std::string baseAddress;
  // The answer may be ignored: without the section the base stays empty and the links start with
  // "/".
  findSection(templateText, "HTMLBase", baseAddress);

  if (templateText.empty())
    return 0;
  std::string page;
  if (!readWhole(pagePath, page) || page.empty())
    return 0;

  // "DE/a.html" gives language "DE" and rest "/a.html"; "a.html" and "/DE/a.html" both give "EN"
  // and no rest. The path has to start with the language directory itself, as "./DE/a.html" would
  // give the language ".".
  const std::size_t separator = pagePath.find_first_of("/\\");
  const bool hasLanguage = separator != std::string::npos && separator != 0;
  const std::string language = hasLanguage ? pagePath.substr(0, separator) : defaultLanguage;
  const std::string rest = hasLanguage ? pagePath.substr(separator) : std::string();
  const auto languageAlternates = alternates.find(language);

  std::map<std::string, std::string> sections = templateSections(templateText);
  sections[pageCodeSection] =
      generatedSection(pagePath, language, rest,
                       languageAlternates == alternates.end() ? std::vector<std::string>()
                                                              : languageAlternates->second,
                       baseAddress);
  // Entries are applied in byte order of their names, each over text already inserted. A "Body"
  // section holding "PageCode" markers therefore has them filled afterwards, while a section
  // sorting after "PageCode" brings them in with the template's own text.
  for (const auto &[name, content] : sections)
    ReplaceMarkedSection(page, name, content);

  // Printed before the attempt, so the line does not mean that the write succeeded.
  std::cout << "writing " + pagePath + "\n" << std::flush;
  replaceFile(pagePath, page);
  return 0;
}
