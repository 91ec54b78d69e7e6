// Ids made of digits from the kernel's random source.
#include "app/kxsecureid.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>
#include <sys/types.h>

#include "core/kxexception.h"

namespace {

constexpr std::size_t kIdDigits = 18;
// Bytes at or above this are drawn again, so that every digit is equally likely.
constexpr unsigned kLargestUsableByte = 250;

void fillRandom(unsigned char *bytes, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      throw KXException("no random source", __LINE__, __FILE__);
    filled += static_cast<std::size_t>(got);
  }
}

} // namespace

std::string KXSecureId(const std::string &prefix, bool withStar) {
  std::string id = prefix;
  if (withStar)
    id += '*';
  const std::size_t wanted = id.size() + kIdDigits;
  unsigned char bytes[32];
  while (id.size() < wanted) {
    fillRandom(bytes, sizeof bytes);
    for (unsigned char byte : bytes) {
      if (byte >= kLargestUsableByte)
        continue;
      id += static_cast<char>('0' + byte % 10);
      if (id.size() == wanted)
        break;
    }
  }
  return id;
}
