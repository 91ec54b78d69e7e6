// Fuzzes url-encoded and multipart form bodies. The first byte chooses the kind; for multipart
// the text up to the first line feed is the boundary. The parsed form keeps within its limits.
#include "http/kxxheader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const bool multipart = (data[0] & 1) != 0;
  std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string contentType = "application/x-www-form-urlencoded";
  if (multipart) {
    const std::size_t lineEnd = body.find('\n');
    const std::string boundary = body.substr(0, lineEnd);
    if (boundary.find_first_of("\r\n") != std::string::npos || boundary.size() > 200)
      return 0; // a head line holds no line end
    contentType = "multipart/form-data; boundary=" + boundary;
    body = lineEnd == std::string::npos ? std::string() : body.substr(lineEnd + 1);
  }
  KXXHeader request(kMethodPost, false, kProtocolHTTP);
  request.body().Append("POST /form?q=1&r HTTP/1.1\r\nContent-Type: " + contentType +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const int fed = request.feedInput(nullptr);
  const int parsed = request.parseBody();
  if (fed == kFeedComplete && parsed != kFeedComplete && parsed != kFeedRefused)
    std::abort();
  if (request.blocks().size() > kMaxFormBlocks)
    std::abort();
  std::size_t valueBytes = 0;
  for (const KXHTTPMessageBlock &block : request.blocks()) {
    std::string value;
    request.getFormValue(block.name(), value);
    valueBytes += block.value().size();
  }
  if (valueBytes > body.size())
    std::abort(); // the values are pieces of the body, decoded or cut
  return 0;
}
