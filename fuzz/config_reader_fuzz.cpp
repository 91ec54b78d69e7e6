// Fuzzes the configuration reader with whole files; it answers a value or the default, never
// throws.
#include "markup/kxreadxmlconfigvalue.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::string path = "/tmp/vorkatwo-fuzz-config-" + std::to_string(getpid()) + ".xml";
  FILE *out = std::fopen(path.c_str(), "wb");
  if (out == nullptr)
    return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  KXReadXMLConfigValue(path, "vorkatwo", "vorkatwo", "vorkatwoserver", "port", "8000");
  KXReadXMLConfigValue(path, "vorkatwo", "vorkatwoserverssl", "vorkatwoserverssl", "privkey",
                       "privkey.pem");
  return 0;
}
