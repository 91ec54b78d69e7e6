// Fuzzes the request parser: the input arrives in pieces of varying size, and bytes after one
// request start the next (pipelining). Every request ends complete, refused or waiting for more.
#include "transceiver/kxxheader.h"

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
  std::uint64_t consumedTotal = 0;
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
      // What the message keeps after handing the rest on is its own.
      consumedTotal += message->body().WrittenSize();
      if (consumedTotal > sent)
        std::abort(); // a request took more bytes than arrived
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
  }
}
