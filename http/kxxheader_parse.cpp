// KXXHeader: the resumable parser of requests and answers.
#include "http/kxxheader.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "core/kxescape.h"
#include "core/kxexception.h"
#include "core/kxtext.h"
#include "http/kxcgi.h"
#include "net/kxcoreservices.h"

namespace {

bool isBlank(char character) { return character == ' ' || character == '\t'; }

// Head text is ASCII: the case of other bytes is left as it is, whatever the locale.
char asciiUpper(char character) {
  return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A')
                                              : character;
}
char asciiLower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                              : character;
}

// Control bytes other than the tab separator never belong in a head line.
bool isControl(unsigned char character) {
  return (character < 32 && character != '\t') || character == 127;
}

// Whether the text holds a control byte. Eight bytes are looked at together: only a group with a
// byte below 32 or a 127 in it is looked at byte by byte.
bool holdsControl(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t position = 0;
  for (; position + 8 <= text.size(); position += 8) {
    std::uint64_t group = 0;
    std::memcpy(&group, text.data() + position, 8);
    const std::uint64_t below32 = (group - kOnes * 32) & ~group & kHighBits;
    const std::uint64_t deleted =
        ((group ^ (kOnes * 127)) - kOnes) & ~(group ^ (kOnes * 127)) & kHighBits;
    if ((below32 | deleted) == 0)
      continue;
    for (std::size_t index = position; index < position + 8; ++index)
      if (isControl(static_cast<unsigned char>(text[index])))
        return true;
  }
  for (; position < text.size(); ++position)
    if (isControl(static_cast<unsigned char>(text[position])))
      return true;
  return false;
}

std::atomic<std::uint64_t> gMemoryBodyBytes{0};

} // namespace

bool KXXHeader::_chargeBodyMemory(std::uint64_t bytes) {
  std::uint64_t held = gMemoryBodyBytes.load();
  do {
    if (held + bytes > kMemoryBodyBudget)
      return false;
  } while (!gMemoryBodyBytes.compare_exchange_weak(held, held + bytes));
  return true;
}

void KXXHeader::_releaseBodyMemory(std::uint64_t bytes) {
  if (bytes != 0)
    gMemoryBodyBytes.fetch_sub(bytes);
}

std::uint64_t KXXHeader::MemoryBodyBytes() { return gMemoryBodyBytes.load(); }

bool KXXHeader::_placeBody() {
  if (kind() != kKindRequest || contentLength_ == 0)
    return true;
  if (!bodyWanted_) {
    dropBody_ = true;
    return true;
  }
  if (contentLength_ <= kMemoryBodyBytes && _chargeBodyMemory(contentLength_)) {
    bodyCharged_ = contentLength_;
    return true;
  }
  bodyFile_ = KXMakeUnlinkedTemporaryFile();
  return bodyFile_ >= 0;
}

int KXXHeader::_storeBody() {
  KXStringBuf &input = body();
  const std::uint64_t taken = std::min(contentLength_ - bodyStored_, input.Size());
  const char *bytes = input.ReadPointer();
  for (std::uint64_t written = 0; bodyFile_ >= 0 && written < taken;) {
    const ssize_t result =
        ::write(bodyFile_, bytes + written, static_cast<std::size_t>(taken - written));
    if (result < 0 && errno == EINTR)
      continue;
    if (result <= 0) {
      _refuse(kStatusInternalError);
      return kFeedRefused;
    }
    written += static_cast<std::uint64_t>(result);
  }
  input.Consume(taken);
  bodyStored_ += taken;
  if (bodyStored_ < contentLength_) {
    // Nothing is left in memory: the storage goes back until the next bytes come.
    input.Clear();
    return kFeedNeedMore;
  }
  if (input.Size() > 0) {
    if (!surplus_)
      surplus_ = std::make_unique<KXStringBuf>();
    input.SplitTailTo(0, *surplus_);
  }
  input.Clear();
  return kFeedComplete;
}

void KXXHeader::_refuse(std::uint64_t status) {
  refused_ = true;
  refusalStatus_ = status;
  inHead_ = false;
}

std::uint64_t KXXHeader::headAgeMicroseconds() const {
  if (!headStartSeen_)
    return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - headStarted_)
                                        .count());
}

int KXXHeader::feedInput(const std::function<bool(KXXHeader &)> &headCheck) {
  if (refused_)
    return kFeedRefused;
  KXStringBuf &input = body();
  if (inHead_ && !headStartSeen_ && input.Size() > 0) {
    headStartSeen_ = true;
    headStarted_ = std::chrono::steady_clock::now();
  }
  while (inHead_) {
    const std::uint64_t unread = input.Size();
    if (unread == 0)
      return kFeedNeedMore;
    // Only the bytes that arrived since the last call are searched for the line end.
    const char *start = input.ReadPointer();
    const void *lineFeed = std::memchr(start + scanOffset_, '\n', unread - scanOffset_);
    if (lineFeed == nullptr) {
      scanOffset_ = unread;
      if (headBytes_ + unread > kMaxHeadBytes) {
        _refuse(kStatusBadRequest);
        return kFeedRefused;
      }
      return kFeedNeedMore;
    }
    const std::size_t lineEnd = static_cast<const char *>(lineFeed) - start;
    headBytes_ += lineEnd + 1;
    if (headBytes_ > kMaxHeadBytes || lineEnd == 0 || start[lineEnd - 1] != '\r') {
      // Too long, or a line feed without its carriage return.
      _refuse(kStatusBadRequest);
      return kFeedRefused;
    }
    scanOffset_ = 0;
    if (lineEnd == 1) {
      input.Consume(lineEnd + 1);
      // Empty lines before the first line are tolerated; after it one ends the head.
      if (lineCount_ == 0)
        continue;
      inHead_ = false;
      const int finished = _finishHead(headCheck);
      if (finished != kFeedComplete)
        return finished;
      break;
    }
    // The line is parsed where it lies in the input, then taken from it.
    const bool parsed = _parseHeadLine(std::string_view(start, lineEnd - 1));
    input.Consume(lineEnd + 1);
    if (!parsed) {
      if (!refused_)
        _refuse(kStatusBadRequest);
      return kFeedRefused;
    }
  }
  const int state = _evaluateBody();
  if (state == kFeedComplete && kind() == kKindRequest && !_formBodyFits()) {
    _refuse(kStatusBadRequest);
    return kFeedRefused;
  }
  return state;
}

int KXXHeader::_finishHead(const std::function<bool(KXXHeader &)> &headCheck) {
  // "Connection: close" ends the connection after the answer; so does an HTTP/1.0 request that
  // does not ask to keep it.
  const KXHeadFields &known = _viewFields(fields_);
  const std::string &connection = _firstOf(known, "connection");
  closeRequested_ = connection.find("close") != std::string::npos;
  if (!closeRequested_ && kind() == kKindRequest) {
    const auto first = known.find(":first:");
    closeRequested_ = first != known.end() && first->second.size() >= 3 &&
                      first->second[2] == "HTTP/1.0" &&
                      LowerText(connection).find("keep-alive") == std::string::npos;
  }
  const auto length = known.find("content-length");
  if (length != known.end()) {
    contentLength_ = length->second.empty() ? 0 : ToUnsigned(length->second.front(), 0);
    if (contentLength_ > kMaxBodyBytes) {
      _refuse(kStatusBadRequest);
      return kFeedRefused;
    }
  }
  if (headCheck && !headCheck(*this)) {
    _refuse(0);
    return kFeedRefused;
  }
  if (!_placeBody()) {
    _refuse(errno == EMFILE || errno == ENFILE ? kStatusUnavailable : kStatusInternalError);
    return kFeedRefused;
  }
  // A client that waits for leave to send its body gets it once the head is accepted.
  if (kind() == kKindRequest && contentLength_ > body().Size() &&
      LowerText(_firstOf(known, "expect")) == "100-continue") {
    const auto first = known.find(":first:");
    continueWished_ =
        first != known.end() && first->second.size() >= 3 && first->second[2] == "HTTP/1.1";
  }
  return kFeedComplete;
}

int KXXHeader::_evaluateBody() {
  if (dropBody_ || bodyFile_ >= 0)
    return _storeBody();
  KXStringBuf &input = body();
  const std::uint64_t unread = input.Size();
  const bool isRequest = kind() == kKindRequest;
  if (!hasField("content-length")) {
    // A request without a body: what follows its head is the next request.
    if (isRequest && unread > 0) {
      if (!surplus_)
        surplus_ = std::make_unique<KXStringBuf>();
      input.SplitTailTo(0, *surplus_);
    }
    return kFeedComplete;
  }
  if (contentLength_ > unread)
    return kFeedNeedMore;
  if (contentLength_ == unread)
    return kFeedComplete;
  if (!isRequest)
    return kFeedRefused;
  if (!surplus_)
    surplus_ = std::make_unique<KXStringBuf>();
  input.SplitTailTo(contentLength_, *surplus_);
  return kFeedComplete;
}

bool KXXHeader::parseHeadLine(const std::string &line) { return _parseHeadLine(line); }

bool KXXHeader::_parseHeadLine(std::string_view line) {
  if (holdsControl(line)) {
    _refuse(kStatusBadRequest);
    return false;
  }
  if (lineCount_ == 0)
    return _parseFirstLine(line);
  return _parseFieldLine(line);
}

bool KXXHeader::_parseFirstLine(std::string_view line) {
  kind_.store(kKindUnknown);
  const std::size_t size = line.size();
  std::size_t position = 0;
  std::string tokens[3];
  bool firstEndedAtSpace = false;
  // Each token is written into room for the whole line, then taken at its length.
  thread_local std::string scratch;
  if (scratch.size() < size)
    scratch.resize(size);
  char *const begin = &scratch[0];
  char *out = begin;

  // Token 1: upper-cased, blanks dropped, ends at the first space after a non-empty token.
  for (; position < size; ++position) {
    const char character = line[position];
    if (character == ' ' && out != begin) {
      firstEndedAtSpace = true;
      ++position;
      break;
    }
    const char upper = asciiUpper(character);
    if (!isBlank(upper))
      *out++ = upper;
  }
  tokens[0].assign(begin, out);
  // Token 2: tabs dropped, other bytes kept, ends at the first space after a non-empty token.
  out = begin;
  for (; position < size; ++position) {
    const char character = line[position];
    if (character == ' ') {
      if (out == begin)
        continue;
      ++position;
      break;
    }
    if (character != '\t')
      *out++ = character;
  }
  tokens[1].assign(begin, out);
  // Token 3: the rest of the line, upper-cased.
  out = begin;
  for (; position < size; ++position)
    *out++ = asciiUpper(line[position]);
  tokens[2].assign(begin, out);

  if (firstEndedAtSpace) {
    const auto method = methodTable().find(tokens[0]);
    if (method != methodTable().end()) {
      kind_.store(kKindRequest);
      method_ = method->second;
    } else if (tokens[0].compare(0, 5, "HTTP/") == 0 || tokens[0].compare(0, 6, "VORKA/") == 0) {
      kind_.store(kKindAnswer);
    }
  }

  KXFieldValues &first = _ownFields(fields_)[":first:"];
  first.reserve(first.size() + 3);
  std::size_t kept = 0;
  for (std::string &token : tokens) {
    if (token.empty())
      continue;
    first.push_back(std::move(token));
    ++kept;
  }
  if (kept >= 2)
    parseURL(first[1]);
  ++lineCount_;
  // A method the table does not know, or a line that is no request or answer line: the message
  // cannot be framed, so it is refused instead of swallowing what follows.
  if (kind_.load() == kKindUnknown) {
    _refuse(kStatusBadRequest);
    return false;
  }
  return true;
}

bool KXXHeader::_parseFieldLine(std::string_view line) {
  // A line that begins with a blank continues the previous one (a folded field), which readers
  // would join differently: refused like whitespace in a name.
  if (isBlank(line[0])) {
    _refuse(kStatusBadRequest);
    return false;
  }
  std::size_t nameStart = 0;
  while (nameStart < line.size() && line[nameStart] == ':')
    ++nameStart;
  const std::size_t colon = line.find(':', nameStart);
  if (colon == std::string::npos)
    return true; // no value part: the line is dropped

  std::string name(colon - nameStart, '\0');
  for (std::size_t position = nameStart; position < colon; ++position) {
    const char character = line[position];
    // Whitespace in a name (or before its colon, or a folded line) could make two readers see
    // different fields.
    if (isBlank(character)) {
      _refuse(kStatusBadRequest);
      return false;
    }
    name[position - nameStart] = asciiLower(character);
  }

  std::string value(line.size() - colon - 1, '\0');
  char *const valueBegin = value.empty() ? nullptr : &value[0];
  char *out = valueBegin;
  for (std::size_t position = colon + 1; position < line.size(); ++position) {
    const char character = line[position];
    if (isBlank(character) || (character == ':' && out == valueBegin))
      continue;
    *out++ = character;
  }
  value.resize(static_cast<std::size_t>(out - valueBegin));

  const std::string_view nameText(name);
  if (nameText == "content-length") {
    // The raw value, not the one with its inner blanks removed: "1 2" is no length.
    const std::string raw = Trim(std::string(line.substr(colon + 1)), " \t");
    if (!IsDecimalText(raw) || raw.size() > kMaxContentLengthDigits) {
      _refuse(kStatusBadRequest);
      return false;
    }
    const KXHeadFields &known = _viewFields(fields_);
    const auto earlier = known.find(name);
    if (earlier != known.end() && !earlier->second.empty() &&
        ToUnsigned(earlier->second.front(), 0) != ToUnsigned(raw, 0)) {
      _refuse(kStatusBadRequest);
      return false;
    }
  }
  // Chunked bodies are not decoded, so a request that announces any transfer coding cannot be
  // framed.
  if (nameText == "transfer-encoding" && kind() == kKindRequest) {
    _refuse(kStatusBadRequest);
    return false;
  }

  if (name.empty() || value.empty())
    return true;
  if (++fieldCount_ > kMaxHeadFields) {
    _refuse(kStatusBadRequest);
    return false;
  }
  _ownFields(fields_)[std::move(name)].push_back(std::move(value));
  return true;
}

KXHTTPMessageBlock &KXXHeader::_addBlock(KXHTTPMessageBlock &&block) {
  _forms().blocks.push_back(std::move(block));
  KXHTTPMessageBlock &added = _forms().blocks.back();
  _forms().byNumber.set(std::to_string(_forms().blocks.size() - 1), &added);
  return added;
}

void KXXHeader::parseURL(const std::string &target) {
  const std::size_t question = target.find('?');
  if (question == std::string::npos) {
    path_ = target;
  } else {
    path_ = target.substr(0, question);
    if (method_ == kMethodGet)
      query_ = target.substr(question + 1);
  }
  if (query_.empty())
    return;

  std::size_t pieceStart = 0;
  while (pieceStart <= query_.size()) {
    std::size_t pieceEnd = query_.find('&', pieceStart);
    if (pieceEnd == std::string::npos)
      pieceEnd = query_.size();
    const std::string piece = query_.substr(pieceStart, pieceEnd - pieceStart);
    const std::size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      KXHTTPMessageBlock block;
      block.attributes["name"] = PercentDecode(piece.substr(0, equals));
      block.data = std::make_unique<KXStringBuf>(PercentDecode(piece.substr(equals + 1)));
      _addBlock(std::move(block));
    }
    pieceStart = pieceEnd + 1;
  }
  for (KXHTTPMessageBlock &block : _forms().blocks) {
    const std::string name = block.name();
    if (name.empty())
      continue;
    _forms().byName.set(name, &block);
    _forms().queryByName.set(name, &block);
  }
}

void KXXHeader::parseQueryBlocks(const std::string &target) {
  if (method_ != kMethodGet)
    return;
  kind_.store(kKindRequest);
  const std::size_t question = target.find('?');
  if (question != std::string::npos) {
    query_ = target.substr(question + 1);
    for (const std::string &piece : SplitTextN(query_, "&", false)) {
      try {
        _forms().blocks.push_back(MakeMessageBlock(piece));
      } catch (const KXException &) {
        continue; // an empty piece makes no block
      }
      KXHTTPMessageBlock &block = _forms().blocks.back();
      const std::string name = block.name();
      if (name.empty())
        continue;
      _forms().byName.set(name, &block);
      _forms().queryByName.set(name, &block);
    }
  }
  if (!query_.empty())
    query_ = "?" + query_;
}
