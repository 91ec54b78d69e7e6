// Fuzzes the markup reader in its XML, HTML and CSS modes (the first byte chooses), then prints
// what it built. Malformed input may only fail with the reader's own exception. The same input
// is read three ways, from a text (scanned in memory), from a stream and from a source that
// hands out one character at a time, and all three must build the same tree, fail with the same
// message and stop at the same place.
#include "markup/kxdtdsource.h"
#include "markup/kxxmlelement.h"
#include "tests/common/kxcharactersource.h"

#include "core/kxexception.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using kxtest::CharacterSource;

struct Outcome {
  std::string printed;
  std::string error;
  std::uint64_t line = 0;
  std::uint64_t inputPosition = 0;
  std::string pushback;
};

Outcome readWith(KXDTDElementReader &reader, const std::string &dtdName) {
  Outcome outcome;
  try {
    reader.parse(dtdName);
  } catch (const KXException &failure) {
    // What was read before the failure stays attached and is printed below.
    outcome.error = failure.what();
  }
  std::ostringstream out;
  if (reader.splitter().top() != nullptr)
    reader.splitter().top()->print(out);
  outcome.printed = out.str();
  outcome.line = reader.line();
  outcome.inputPosition = reader.inputPosition();
  outcome.pushback = reader.pushbackText();
  return outcome;
}

bool same(const Outcome &left, const Outcome &right) {
  return left.printed == right.printed && left.error == right.error && left.line == right.line &&
         left.inputPosition == right.inputPosition && left.pushback == right.pushback;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  static const char *const kModes[] = {"xml", "html", "css"};
  const std::string dtdName = kModes[data[0] % 3];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  KXDTDElementReaderString fromText(&text, 0);
  const Outcome scanned = readWith(fromText, dtdName);
  CharacterSource oneByOne(text);
  const Outcome stepped = readWith(oneByOne, dtdName);
  if (!same(scanned, stepped) || fromText.position() != oneByOne.position())
    std::abort();
  if (text.empty())
    return 0; // an empty stream is no failure, unlike an empty text
  std::istringstream stream(text);
  KXDTDElementReaderStream fromStream(&stream);
  const Outcome streamed = readWith(fromStream, dtdName);
  if (!same(scanned, streamed))
    std::abort();
  return 0;
}
