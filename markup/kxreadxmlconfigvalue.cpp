// Reading one attribute value of an XML configuration file.
#include "markup/kxreadxmlconfigvalue.h"

#include "markup/kxdtdsource.h"
#include "markup/kxxmlelement.h"

#include <fstream>

namespace {

constexpr int kWholeSubtree = -1;

} // namespace

std::string KXReadXMLConfigValue(const std::string &filePath, const std::string &rootTag,
                                 const std::string &sectionTag, const std::string &entryTag,
                                 const std::string &attributeName,
                                 const std::string &defaultValue) {
  // A file that cannot be opened leaves the stream failed; the parse then fails and the
  // default stands.
  std::ifstream file(filePath, std::ios::in | std::ios::binary);
  try {
    KXDTDElementReaderStream reader(&file);
    KXXMLGenericElement *top = reader.parse("xml");
    KXXMLElementList roots;
    top->findByName(rootTag, roots, kWholeSubtree);
    if (roots.empty())
      return defaultValue;
    KXXMLElementList sections;
    roots.front()->findByName(sectionTag, sections, kWholeSubtree);
    if (sections.size() != 1)
      return defaultValue;
    KXXMLElementList entries;
    sections.front()->findByName(entryTag, entries, kWholeSubtree);
    if (entries.empty())
      return defaultValue;
    // Only the last entry counts, whatever the earlier ones hold.
    const KXXMLGenericElement *lastEntry = entries.back()->asGenericElement();
    if (lastEntry == nullptr)
      return defaultValue;
    return lastEntry->getAttribute(attributeName, defaultValue);
  } catch (...) {
    return defaultValue;
  }
}
