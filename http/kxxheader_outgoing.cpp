// KXXHeader: building outgoing requests from a URL text, a link element or a form element.
#include "http/kxxheader.h"

#include <fstream>
#include <ostream>
#include <sstream>

#include "core/kxescape.h"
#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "core/kxuniqueid.h"
#include "html/kxhtml_forms.h"
#include "markup/kxxmlelement.h"

namespace {

constexpr std::uint64_t kHighestPort = 65535;
constexpr std::size_t kFileReadBlock = 64 * 1024;

const char *const kBoundaryPrefix = "------VorkaFormBoundary";

char hexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0x0f]; }

void appendEscapedByte(std::string &out, unsigned char byte) {
  out.push_back('%');
  out.push_back(hexDigit(byte >> 4));
  out.push_back(hexDigit(byte));
}

// Bytes that would end or split the request line (control bytes, space and DEL) are written as
// %XX, so neither a URL nor a form value can add head lines.
std::string withoutLineBytes(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char byte : text) {
    if (byte <= 0x20 || byte == 0x7f)
      appendEscapedByte(out, byte);
    else
      out.push_back(static_cast<char>(byte));
  }
  return out;
}

// A name inside a quoted Content-Disposition parameter: '"', CR and LF are written as %22, %0D
// and %0A, so a name can neither end its quotes nor start a line or a part of its own.
std::string quotedPartName(const std::string &name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (unsigned char byte : name) {
    if (byte == '"' || byte == '\r' || byte == '\n')
      appendEscapedByte(out, byte);
    else
      out.push_back(static_cast<char>(byte));
  }
  out.push_back('"');
  return out;
}

// The port of a URL as a number: the scheme's default for an empty text; false for anything
// but decimal digits up to 65535.
bool portNumber(const std::string &text, int protocol, std::uint64_t &port) {
  if (text.empty()) {
    if (protocol == kProtocolHTTP || protocol == kProtocolVORKA || protocol == kProtocolSocket) {
      port = 80;
      return true;
    }
    if (protocol == kProtocolHTTPS || protocol == kProtocolVORKAS) {
      port = 443;
      return true;
    }
    return false;
  }
  std::uint64_t value = 0;
  for (char character : text) {
    if (character < '0' || character > '9')
      return false;
    value = value * 10 + static_cast<std::uint64_t>(character - '0');
    if (value > kHighestPort)
      return false;
  }
  port = value;
  return true;
}

// The URL as it stands, else joined to the base, else the empty URL.
KXURL readURL(const std::string &url, const std::string &base) {
  try {
    return KXURL(url);
  } catch (const std::exception &) {
  }
  try {
    return KXURL(JoinPath(base, url));
  } catch (const std::exception &) {
  }
  return KXURL();
}

} // namespace

bool KXXHeader::_takeURLNL(const std::string &url, const std::string &base) {
  const KXURL parsed = readURL(url, base);
  path_ = withoutLineBytes(parsed.path);
  host_ = parsed.host;
  protocol_ = parsed.protocolId;
  // A host with bytes that cannot stand in a head line is no destination either.
  for (unsigned char byte : host_)
    if (byte <= 0x20 || byte == 0x7f || byte == '/')
      return false;
  return portNumber(parsed.port, parsed.protocolId, port_);
}

void KXXHeader::fromURL(const std::string &url, const std::string &base) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (url.empty()) {
    path_ = "/";
    host_ = "localhost";
    setState(kMessageStateComplete);
    return;
  }
  if (!_takeURLNL(url, base)) {
    invalid_ = true;
    throw KXException("URL without a valid port: " + url, __LINE__, "src");
  }
  setKind(kKindRequest);
  setState(kMessageStateComplete);
}

void KXXHeader::fromLink(KXXMLGenericElement &link, const std::string &base) {
  const std::string url = link.getAttribute("href", "");
  if (!url.empty()) {
    fromURL(url, base);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = "#";
  host_ = "localhost";
  setKind(kKindRequest);
  setState(kMessageStateComplete);
}

void KXXHeader::fromForm(KXXMLGenericElement &form, const std::string &base) {
  fromForm(form, base, {});
}

void KXXHeader::fromForm(KXXMLGenericElement &form, const std::string &base,
                         const std::map<std::string, std::string> &files) {
  body();
  const std::string action = form.getAttribute("action", "");
  if (action.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!_takeURLNL(action, base))
    invalid_ = true;
  setKind(kKindRequest);
  const std::string method = form.getAttribute("method", "");
  if (method == "GET") {
    method_ = kMethodGet;
    _writeFormGetNL(form);
  } else if (method == "POST") {
    method_ = kMethodPost;
    _writeFormPostNL(form, files);
  } else {
    return;
  }
  setState(kMessageStateComplete);
}

void KXXHeader::_writeFormGetNL(KXXMLGenericElement &form) {
  KXXMLGenericElementList inputs;
  form.findElementsByName("input", inputs, -1);
  for (KXXMLGenericElement *input : inputs) {
    const std::string name = input->getAttribute("name", "");
    const std::string type = input->getAttribute("type", "");
    if (name.empty() || (type != "text" && type != "hidden"))
      continue;
    query_ += query_.empty() ? "?" : "&";
    query_ += withoutLineBytes(PercentEncode(name)) + "=" +
              withoutLineBytes(PercentEncode(input->getAttribute("value", "")));
  }
}

void KXXHeader::_writeFormPostNL(KXXMLGenericElement &form,
                                 const std::map<std::string, std::string> &files) {
  boundary_ = KXUniqueIdGenerator::jobIds().NextWithPrefix(kBoundaryPrefix);
  KXStringBuf &content = *body_;
  const std::uint64_t sizeBefore = content.Size();
  std::ostream out(&content);
  KXXMLGenericElementList inputs;
  form.findElementsByName("input", inputs, -1);
  bool wrotePart = false;
  for (KXXMLGenericElement *input : inputs) {
    const std::string name = input->getAttribute("name", "");
    if (name.empty())
      continue;
    const std::string type = input->getAttribute("type", "");
    const std::string partStart =
        "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quotedPartName(name);
    if (type == "text" || type == "hidden") {
      out << partStart << "\r\n\r\n" << input->getAttribute("value", "") << "\r\n";
    } else if (type == "file") {
      const auto named = files.find(name);
      if (named == files.end() || named->second.empty() || !FileSize(named->second))
        continue;
      out << partStart << "; filename=" << quotedPartName(FileNameOf(named->second))
          << "\r\nContent-Type: application/octet-stream\r\n\r\n";
      std::ifstream file(named->second, std::ios::binary);
      char block[kFileReadBlock];
      while (file) {
        file.read(block, sizeof block);
        out.write(block, file.gcount());
      }
      out << "\r\n";
    } else if (type == "blob") {
      auto *blob = dynamic_cast<KXHTML_input2_blob *>(input);
      if (blob == nullptr)
        continue;
      out << partStart << "; blob\r\nContent-Type: application/octet-stream\r\n\r\n";
      out.flush();
      blob->writeData(&content);
      out << "\r\n";
    } else {
      continue;
    }
    wrotePart = true;
  }
  if (wrotePart)
    out << "--" << boundary_ << "--\r\n";
  out.flush();
  sendLength_ += content.Size() - sizeBefore;
}

std::string KXXHeader::outgoingHeadText() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state() != kMessageStateComplete || (method_ != kMethodGet && method_ != kMethodPost))
    return std::string();
  const bool written = headWritten_;
  std::ostringstream head;
  _writeRequestHeadNL(head);
  headWritten_ = written;
  return head.str();
}
