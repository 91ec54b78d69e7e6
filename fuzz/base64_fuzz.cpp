// Fuzzes base64 decoding: any text decodes without fault, and what is encoded decodes back to
// the same bytes.
#include "app/kxstringstorage.h"
#include "core/kxbytebuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  KXByteBuffer decoded;
  KXStringStorage::Base64Decode(std::string(reinterpret_cast<const char *>(data), size), decoded);
  if (decoded.Size() > size)
    std::abort();

  std::ostringstream encoded;
  KXStringStorage::Base64Encode(data, size, encoded);
  KXByteBuffer back;
  KXStringStorage::Base64Decode(encoded.str(), back);
  if (back.Size() != size || (size > 0 && std::memcmp(back.Data(), data, size) != 0))
    std::abort();
  return 0;
}
