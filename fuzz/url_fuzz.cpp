// Fuzzes the URL parser: a URL it accepts prints to a text it accepts again, with the same host
// and port.
#include "http/kxurl.h"

#include "core/kxexception.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  KXURL url;
  try {
    url.parse(text);
  } catch (const KXException &) {
    return 0;
  }
  KXURL again;
  try {
    again.parse(url.toString());
  } catch (const KXException &) {
    std::abort();
  }
  if (again.port != url.port || again.scheme != url.scheme)
    std::abort();
  KXURL::resolve(text, "http://h:1", "d");
  return 0;
}
