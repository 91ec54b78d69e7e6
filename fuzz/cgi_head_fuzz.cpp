// Fuzzes the split of CGI output into head and body: whatever the program writes, the answer
// head is made of field lines with CR LF ends, and Content-Length counts the body that remains.
#include "http/kxxheader.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  KXXHeader request(kMethodPost, false, kProtocolHTTP);
  request.body().Append("GET /cgi-bin/x HTTP/1.1\r\n\r\n");
  request.feedInput(nullptr);
  auto answer = request.makeResponse();
  answer->setCGI();
  answer->setBody(std::string(reinterpret_cast<const char *>(data), size));
  std::ostringstream out;
  if (!answer->writeHead(out))
    std::abort();
  const std::string head = out.str();
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
    std::abort();
  std::size_t lineStart = head.find("\r\n") + 2; // after the status line
  while (lineStart < head.size() - 2) {
    const std::size_t lineEnd = head.find("\r\n", lineStart);
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    if (line.find(':') == std::string::npos || line.find_first_of("\r\n") != std::string::npos)
      std::abort(); // a head line that is no field
    if (line.compare(0, 16, "Content-Length: ") == 0 &&
        line.substr(16) != std::to_string(answer->body().Size()))
      std::abort();
    lineStart = lineEnd + 2;
  }
  return 0;
}
