// Fuzzes the request parser: the input arrives in pieces of varying size, and bytes after one
// request start the next (pipelining). Every request ends complete, refused or waiting for more.
#include "http/kxxheader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  // The first byte chooses the piece sizes, the rest is what the client sends.
  std::uint32_t pieceSeed = data[0] | 1u;
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  const std::size_t byteCount = size - 1;

  auto message = std::make_shared<KXXHeader>(kMethodPost, false, kProtocolHTTP);
  message->setKind(kKindRequest);
  std::size_t sent = 0;
  // The bytes the current message has had: what the previous one handed on, and what arrived since.
  std::uint64_t available = 0;
  while (true) {
    const int state = message->feedInput(nullptr);
    if (state == kFeedRefused) {
      std::ostringstream out;
      message->makeRefusalResponse()->writeHead(out);
      return 0;
    }
    if (state == kFeedComplete) {
      if (message->kind() != kKindRequest)
        return 0; // an answer line where a request belongs: answered 400 by the server
      message->parseBody();
      std::string value;
      message->getFormValue("a", value);
      auto answer = message->makeResponse();
      answer->setBody("ok");
      std::ostringstream out;
      if (!answer->writeHead(out))
        std::abort();
      auto next = std::make_shared<KXXHeader>(kMethodPost, false, kProtocolHTTP);
      next->setKind(kKindRequest);
      const std::uint64_t carried = message->takeSurplusInput(next->body());
      // A complete request takes at least its request line out of what it had.
      if (carried >= available)
        std::abort();
      available = carried;
      if (message->closeRequested())
        return 0;
      message = next;
      if (carried > 0)
        continue; // the next request may be complete without new bytes
    }
    if (sent == byteCount)
      return 0;
    pieceSeed = pieceSeed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(1 + (pieceSeed >> 16) % 97, byteCount - sent);
    message->body().Append(bytes + sent, piece);
    sent += piece;
    available += piece;
  }
}
