// Fuzzes template expansion: the input is the text, then up to eight name and value pairs, all
// separated by zero bytes. Expansion ends whatever the values hold.
#include "app/kxpersistentappstorage.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (pieces.size() < 17) {
    const std::size_t end = input.find('\0', start);
    pieces.push_back(
        input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  KXPersistentAppStorage storage;
  for (std::size_t index = 1; index + 1 < pieces.size(); index += 2)
    storage.SetTemplateValue(pieces[index], pieces[index + 1]);
  std::string text = pieces[0];
  storage.ExpandTemplate(text, "");
  return 0;
}
