// KXXHeader: making answers and writing the heads of answers and outgoing requests.
#include "http/kxxheader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string_view>

#include "markup/kxxmlelement.h"

namespace {

const char *const kServerName = "drenwal/";
const char *const kServerVersion = "1.28.1(96)";

// Head fields that the server frames itself; a CGI program must not add them.
bool isFramingField(const std::string &line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos)
    return false;
  std::string name;
  for (std::size_t position = 0; position < colon; ++position) {
    const char character = line[position];
    if (character != ' ' && character != '\t')
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  }
  return name == "content-length" || name == "transfer-encoding" || name == "connection" ||
         name == "status";
}

// The lower-case name of a head field line and its value without surrounding blanks.
void splitFieldLine(const std::string &line, std::string &name, std::string &value) {
  const std::size_t colon = line.find(':');
  name.clear();
  for (std::size_t position = 0; position < colon && position < line.size(); ++position) {
    const char character = line[position];
    if (character != ' ' && character != '\t')
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  }
  const std::size_t start = line.find_first_not_of(" \t", colon + 1);
  const std::size_t end = line.find_last_not_of(" \t");
  value = start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
}

// A program's "Status" value: three digits from 100 to 999, then an optional text (control bytes
// dropped). False for anything else.
bool parseStatusValue(const std::string &value, std::uint64_t &code, std::string &text) {
  if (value.size() < 3 || !std::isdigit(static_cast<unsigned char>(value[0])) ||
      !std::isdigit(static_cast<unsigned char>(value[1])) ||
      !std::isdigit(static_cast<unsigned char>(value[2])) || value[0] == '0' ||
      (value.size() > 3 && value[3] != ' ' && value[3] != '\t'))
    return false;
  code = static_cast<std::uint64_t>(std::stoul(value.substr(0, 3)));
  text.clear();
  for (std::size_t position = 3; position < value.size(); ++position) {
    const unsigned char character = static_cast<unsigned char>(value[position]);
    if (character >= 0x20 && character != 0x7f)
      text.push_back(static_cast<char>(character));
  }
  const std::size_t start = text.find_first_not_of(" \t");
  text = start == std::string::npos ? std::string() : text.substr(start);
  return true;
}

std::string withoutLineBreaks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char character) { return character == '\r' || character == '\n'; }),
             text.end());
  return text;
}

// A character of a head field name (an HTTP token).
bool isNameCharacter(char character) {
  return std::isalnum(static_cast<unsigned char>(character)) != 0 ||
         (character != '\0' && std::strchr("!#$%&'*+-.^_`|~", character) != nullptr);
}

// A head field line: a name of token characters (blanks may follow it), a colon, a value.
bool isFieldLine(const std::string &line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos)
    return false;
  std::size_t nameEnd = colon;
  while (nameEnd > 0 && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t'))
    --nameEnd;
  if (nameEnd == 0)
    return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(nameEnd),
                     isNameCharacter);
}

// Finds the end of a CGI head block at the start of `text`: the first empty line, with line ends
// CR LF or LF, when every line before it is a head field. Answers the number of bytes up to and
// including that empty line, 0 when there is no such block (the output is all body), and the
// block's lines without their line ends.
std::size_t findCGIHead(std::string_view text, std::vector<std::string> &lines) {
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    const std::size_t lineFeed = text.find('\n', lineStart);
    if (lineFeed == std::string_view::npos)
      return 0;
    std::string line(text.substr(lineStart, lineFeed - lineStart));
    lineStart = lineFeed + 1;
    // A carriage return is a line end only before the line feed; others are dropped too, so a
    // program cannot start a line of its own inside one.
    line = withoutLineBreaks(line);
    if (line.empty())
      return lineStart;
    if (!isFieldLine(line)) {
      lines.clear();
      return 0;
    }
    lines.push_back(std::move(line));
  }
  lines.clear();
  return 0;
}

} // namespace

std::size_t KXXHeader::CGIHeadSize(std::string_view text) {
  std::vector<std::string> lines;
  return findCGIHead(text, lines);
}

std::shared_ptr<KXXResponseHeader> KXXHeader::makeResponse() {
  auto answer = std::make_shared<KXXResponseHeader>(kMethodAnswer, false, protocol_);
  answer->setKind(kKindAnswer);
  answer->created_ = created_;
  answer->path_ = path_;
  const KXHeadFields &known = _viewFields(fields_);
  const auto first = known.find(":first:");
  if (first != known.end() && first->second.size() >= 2)
    answer->logText_ = first->second[0] + " " + first->second[1];
  else
    answer->logText_ = "-";
  // A copy of the request's fields, shared until one of the two is changed.
  answer->requestFields_ = fields_;
  answer->closeRequested_ = closeRequested_;
  answer->route_.assign(route_.rbegin(), route_.rend());
  return answer;
}

std::shared_ptr<KXXResponseHeader> KXXHeader::makeRefusalResponse() {
  std::shared_ptr<KXXResponseHeader> answer = makeResponse();
  answer->setStatus(refusalStatus_ != 0 ? refusalStatus_ : kStatusBadRequest);
  answer->setState(kMessageStateComplete);
  return answer;
}

void KXXHeader::renderBody(KXXMLComplexElement &element) {
  std::ostringstream text;
  element.print(text);
  setBody(text.str());
}

bool KXXHeader::writeHead(std::ostream &out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int current = state();
  const bool ready =
      current == kMessageStateComplete || (current == kMessageStateOpen && openContent_);
  if (!ready)
    return false;
  if (method_ == kMethodAnswer)
    return _writeAnswerHeadNL(out);
  if (method_ == kMethodGet || method_ == kMethodPost)
    return _writeRequestHeadNL(out);
  return false;
}

bool KXXHeader::_writeAnswerHeadNL(std::ostream &out) {
  std::vector<std::string> cgiLines;
  std::uint64_t length = 0;
  if (!file_.empty()) {
    length = sendLength_;
  } else {
    if (cgi_ && body_) {
      const std::string_view unread(body_->ReadPointer(), static_cast<std::size_t>(body_->Size()));
      const std::size_t headSize = findCGIHead(unread, cgiLines);
      if (headSize > 0)
        body_->Consume(headSize);
      else
        cgi_ = false;
    }
    length = (body_ ? body_->Size() : 0) + bodyRestBytes_;
  }

  // A program's head may set the status: "Status", or "Location" alone for a redirect.
  bool cgiLocation = false;
  if (cgi_) {
    bool statusGiven = false;
    std::string name;
    std::string value;
    for (const std::string &line : cgiLines) {
      splitFieldLine(line, name, value);
      std::uint64_t given = 0;
      if (name == "status" && !statusGiven && parseStatusValue(value, given, statusText_)) {
        statusGiven = true;
        status_.store(given);
      } else if (name == "location") {
        cgiLocation = true;
      }
    }
    if (cgiLocation && !statusGiven)
      status_.store(kStatusFound);
  }

  const std::uint64_t code = status_.load();
  const auto reason = reasonPhrases().find(code);
  // Every answer's head is put together in one text per thread, which keeps its storage.
  thread_local std::string head;
  head.clear();
  head += "HTTP/";
  head += version_;
  head += ' ';
  head += std::to_string(code);
  head += ' ';
  if (!statusText_.empty())
    head += statusText_;
  else if (reason != reasonPhrases().end())
    head += reason->second;
  head += "\r\nServer: ";
  head += kServerName;
  head += kServerVersion;
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  head += "\r\n";
  sendLength_ = length;
  if (closeRequested_)
    head += "Connection: close\r\n";
  if (code == kStatusRedirect && !cgiLocation)
    head += "Location: " + withoutLineBreaks(location_) + "\r\n";
  if (cgi_) {
    for (const std::string &line : cgiLines) {
      if (isFramingField(line))
        continue;
      head += line + "\r\n";
    }
  }
  head += "\r\n";
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  headWritten_ = true;
  return true;
}

bool KXXHeader::_writeRequestHeadNL(std::ostream &out) {
  std::string head;
  head += method_ == kMethodGet ? "GET " : "POST ";
  head += path_ + query_ + " HTTP/" + version_ + "\r\n";
  head += "Host: " + host_ + "\r\n";
  head += std::string("User-Agent: ") + kServerName + kServerVersion + "\r\n";
  if (method_ == kMethodPost) {
    head += "Content-Length: " + std::to_string(sendLength_) + "\r\n";
    if (sendLength_ != 0)
      head += "Content-Type: multipart/form-data; boundary=" + boundary_ + "\r\n";
  }
  head += "\r\n";
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  headWritten_ = true;
  return true;
}
