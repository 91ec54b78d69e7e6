// Fuzzes the markup reader in its XML, HTML and CSS modes (the first byte chooses), then prints
// what it built. Malformed input may only fail with the reader's own exception.
#include "markup/kxdtdsource.h"
#include "markup/kxxmlelement.h"

#include "core/kxexception.h"

#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  static const char *const kModes[] = {"xml", "html", "css"};
  const std::string dtdName = kModes[data[0] % 3];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  KXDTDElementReaderString reader(&text, 0);
  try {
    reader.parse(dtdName);
  } catch (const KXException &) {
    // What was read before the failure stays attached and is printed below.
  }
  std::ostringstream out;
  if (reader.splitter().top() != nullptr)
    reader.splitter().top()->print(out);
  return 0;
}
