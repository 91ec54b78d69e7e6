// KXXHeader: url-encoded and multipart form bodies, and form values.
#include "http/kxxheader.h"

#include <cctype>
#include <cstring>
#include <iostream>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>

#include "core/kxescape.h"
#include "core/kxexception.h"
#include "core/kxtext.h"

namespace {

const char *const kMultipartPrefix = "multipart/form-data;boundary=";
const char *const kUrlEncodedPrefix = "application/x-www-form-urlencoded";

std::string lowerText(std::string text) {
  for (char &character : text)
    character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return text;
}

// One parameter of a content-disposition value: key=value or key="quoted value".
struct DispositionParameter {
  std::string key;
  std::string value;
  bool quoted = false;
};

// Splits the parameters after the first ";" at ";" outside quotes. False when a quote is not
// closed.
bool splitDisposition(const std::string &value, std::vector<DispositionParameter> &parameters) {
  std::size_t position = value.find(';');
  if (position == std::string::npos)
    return true;
  ++position;
  while (position < value.size()) {
    while (position < value.size() && (value[position] == ' ' || value[position] == ';'))
      ++position;
    if (position >= value.size())
      break;
    DispositionParameter parameter;
    while (position < value.size() && value[position] != '=' && value[position] != ';' &&
           value[position] != ' ')
      parameter.key += value[position++];
    if (position < value.size() && value[position] == '=') {
      ++position;
      if (position < value.size() && value[position] == '"') {
        const std::size_t closing = value.find('"', position + 1);
        if (closing == std::string::npos)
          return false;
        parameter.value = value.substr(position + 1, closing - position - 1);
        parameter.quoted = true;
        position = closing + 1;
      } else {
        while (position < value.size() && value[position] != ';' && value[position] != ' ')
          parameter.value += value[position++];
      }
    }
    parameter.key = lowerText(parameter.key);
    parameters.push_back(std::move(parameter));
  }
  return true;
}

} // namespace

KXHTTPMessageBlock KXXHeader::MakeMessageBlock(const std::string &text) {
  KXHTTPMessageBlock block;
  const std::vector<std::string> pieces = SplitTextN(Trim(text, " "), "=", false);
  if (pieces.size() == 2) {
    block.attributes["name"] = Trim(pieces[0], " ");
    block.data = std::make_unique<KXStringBuf>(Trim(pieces[1], " "));
    return block;
  }
  if (pieces.size() == 1) {
    block.attributes["name"] = Trim(pieces[0], " ");
    return block;
  }
  throw KXException("can't create message block from empty question", __LINE__, "src");
}

namespace {

// Calls `visit` with each "&"-separated piece of a url-encoded body; stops when it answers false.
template <typename Visit> void forEachUrlEncodedPiece(std::string_view text, Visit visit) {
  std::size_t pieceStart = 0;
  while (pieceStart <= text.size()) {
    std::size_t pieceEnd = text.find('&', pieceStart);
    if (pieceEnd == std::string_view::npos)
      pieceEnd = text.size();
    if (!visit(text.substr(pieceStart, pieceEnd - pieceStart)))
      return;
    pieceStart = pieceEnd + 1;
  }
}

// Calls `visit` with the bytes between each two delimiters of a multipart body; stops when it
// answers false. The search takes time linear in the body whatever the delimiter holds.
template <typename Visit>
void forEachMultipartPart(std::string_view text, const std::string &delimiter, Visit visit) {
  const auto findFrom = [&text, &delimiter](std::size_t from) -> std::size_t {
    // An empty view may have no data pointer at all, which memmem must not be given.
    if (from >= text.size() || delimiter.empty())
      return std::string_view::npos;
    const void *found =
        memmem(text.data() + from, text.size() - from, delimiter.data(), delimiter.size());
    return found == nullptr
               ? std::string_view::npos
               : static_cast<std::size_t>(static_cast<const char *>(found) - text.data());
  };
  std::size_t partStart = findFrom(0);
  while (partStart != std::string_view::npos) {
    partStart += delimiter.size();
    const std::size_t next = findFrom(partStart);
    if (next == std::string_view::npos)
      return; // text after the last delimiter is no part
    if (!visit(text.substr(partStart, next - partStart)))
      return;
    partStart = next;
  }
}

} // namespace

// The unread body as one text: the body buffer's bytes, or the body's file mapped for reading
// while the view lives.
class KXBodyText {
public:
  KXBodyText(const KXStringBuf *body, int file, std::uint64_t fileBytes) {
    if (file >= 0) {
      if (fileBytes == 0)
        return;
      void *mapped =
          ::mmap(nullptr, static_cast<std::size_t>(fileBytes), PROT_READ, MAP_PRIVATE, file, 0);
      if (mapped == MAP_FAILED)
        return;
      mapping_ = mapped;
      mappedSize_ = static_cast<std::size_t>(fileBytes);
      text_ = std::string_view(static_cast<const char *>(mapped), mappedSize_);
    } else if (body != nullptr && body->Size() > 0) {
      text_ = std::string_view(body->ReadPointer(), static_cast<std::size_t>(body->Size()));
    }
  }
  KXBodyText(const KXBodyText &) = delete;
  KXBodyText &operator=(const KXBodyText &) = delete;
  ~KXBodyText() {
    if (mapping_ != nullptr)
      ::munmap(mapping_, mappedSize_);
  }
  std::string_view text() const { return text_; }

private:
  void *mapping_ = nullptr;
  std::size_t mappedSize_ = 0;
  std::string_view text_;
};

int KXXHeader::parseBody() {
  const std::uint64_t unread = receivedBodyBytes();
  if (contentLength_ < unread)
    return kFeedRefused;
  if (contentLength_ > unread)
    return kFeedNeedMore;
  if (bodyParsed_)
    return refused_ ? kFeedRefused : kFeedComplete;
  bodyParsed_ = true;
  if (!_formBodyFits()) {
    _refuse(kStatusBadRequest);
    return kFeedRefused;
  }

  if (hasField("content-type")) {
    const std::string contentType = firstField("content-type");
    const KXBodyText body(body_.get(), bodyFile_, bodyStored_);
    // Large values of a body in a file stay there; a copy of its descriptor reads them.
    std::shared_ptr<const KXBodySource> source;
    if (bodyFile_ >= 0) {
      const int copy = ::fcntl(bodyFile_, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0)
        source = std::make_shared<const KXBodySource>(copy);
    }
    if (contentType.compare(0, std::strlen(kMultipartPrefix), kMultipartPrefix) == 0)
      _parseMultipartBody(body.text(), contentType.substr(std::strlen(kMultipartPrefix)), source);
    else if (contentType.compare(0, std::strlen(kUrlEncodedPrefix), kUrlEncodedPrefix) == 0)
      _parseUrlEncodedBody(body.text(), source);
    else
      std::cerr << "content type not defined (" << contentType << ")" << std::endl;
  }
  _indexBodyBlocks();
  return kFeedComplete;
}

bool KXXHeader::_formBodyFits() const {
  // An empty body holds no blocks, whatever its type says.
  if (!hasField("content-type"))
    return true;
  const KXBodyText body(body_.get(), bodyFile_, bodyStored_);
  const std::string_view text = body.text();
  if (text.empty())
    return true;
  const std::string contentType = firstField("content-type");
  std::size_t count = 0;
  if (contentType.compare(0, std::strlen(kMultipartPrefix), kMultipartPrefix) == 0) {
    const std::string boundary = contentType.substr(std::strlen(kMultipartPrefix));
    if (boundary.size() > kMaxBoundaryLength)
      return false;
    if (!boundary.empty())
      forEachMultipartPart(text, "--" + boundary,
                           [&count](std::string_view) { return ++count <= kMaxFormBlocks; });
  } else if (contentType.compare(0, std::strlen(kUrlEncodedPrefix), kUrlEncodedPrefix) == 0) {
    forEachUrlEncodedPiece(text, [&count](std::string_view piece) {
      if (piece.find('=') != std::string_view::npos)
        ++count;
      return count <= kMaxFormBlocks;
    });
  }
  return count <= kMaxFormBlocks;
}

void KXXHeader::_parseUrlEncodedBody(std::string_view text,
                                     const std::shared_ptr<const KXBodySource> &source) {
  forEachUrlEncodedPiece(text, [this, text, &source](std::string_view piece) {
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos)
      return true;
    KXHTTPMessageBlock block;
    block.attributes["name"] = FormDecode(std::string(piece.substr(0, equals)));
    const std::size_t valueLength = piece.size() - equals - 1;
    if (source && valueLength > kCopiedFormValueBytes) {
      block.source = source;
      block.sourceOffset = static_cast<std::uint64_t>(piece.data() + equals + 1 - text.data());
      block.sourceLength = valueLength;
      block.sourceFormDecoded = true;
      _addBlock(std::move(block));
      return true;
    }
    const std::string value = FormDecode(std::string(piece.substr(equals + 1)));
    // An empty field keeps no buffer, so a body of empty fields stays small once parsed.
    if (!value.empty())
      block.data = std::make_unique<KXStringBuf>(value);
    _addBlock(std::move(block));
    return true;
  });
}

void KXXHeader::_parseMultipartBody(std::string_view text, const std::string &boundary,
                                    const std::shared_ptr<const KXBodySource> &source) {
  if (boundary.empty())
    return;
  forEachMultipartPart(text, "--" + boundary, [this, text, &source](std::string_view part) {
    KXHTTPMessageBlock block;
    if (_parseMultipartPart(text, part.data(), part.size(), block, source))
      _addBlock(std::move(block));
    return true;
  });
}

bool KXXHeader::_parseMultipartPart(std::string_view body, const char *partBytes,
                                    std::size_t partSize, KXHTTPMessageBlock &block,
                                    const std::shared_ptr<const KXBodySource> &source) {
  // Every search stays inside the part.
  const std::string_view part(partBytes, partSize);
  std::size_t lineStart = 0;
  bool headEnded = false;
  for (std::size_t lineNumber = 0;; ++lineNumber) {
    const std::size_t lineEnd = part.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos)
      return false; // no empty line ends the part's head
    const std::string line(part.substr(lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 2;
    if (lineNumber > 0 && line.empty()) {
      headEnded = true;
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (lineNumber > 0)
        std::cerr << "oh oh ... problem..." << std::endl;
      continue;
    }
    const std::string name = lowerText(Trim(line.substr(0, colon), " "));
    const std::string value = Trim(line.substr(colon + 1), " ");
    if (name.empty() || value.empty())
      continue;
    block.fields[name].push_back(value);
    if (name == "content-disposition") {
      std::vector<DispositionParameter> parameters;
      if (!splitDisposition(value, parameters))
        return false;
      for (const DispositionParameter &parameter : parameters) {
        if (parameter.key == "name") {
          if (!parameter.quoted)
            return false;
          block.attributes["name"] = parameter.value;
        } else if (parameter.key == "filename" && parameter.quoted) {
          block.attributes["filename"] = parameter.value;
        }
      }
    } else if (name == "content-type") {
      block.attributes["mimetype"] = value;
    }
  }
  if (!headEnded)
    return false;

  // The content runs to the CR LF before the next delimiter.
  std::size_t contentEnd = part.size();
  if (contentEnd >= lineStart + 2 && part.compare(contentEnd - 2, 2, "\r\n") == 0)
    contentEnd -= 2;
  if (contentEnd > lineStart && source && contentEnd - lineStart > kCopiedFormValueBytes) {
    block.source = source;
    block.sourceOffset = static_cast<std::uint64_t>(partBytes + lineStart - body.data());
    block.sourceLength = contentEnd - lineStart;
  } else if (contentEnd > lineStart) {
    block.data =
        std::make_unique<KXStringBuf>(std::string(part.substr(lineStart, contentEnd - lineStart)));
  }
  return true;
}

void KXXHeader::_indexBodyBlocks() {
  if (!forms_)
    return;
  for (KXHTTPMessageBlock &block : forms_->blocks) {
    const std::string name = block.name();
    if (name.empty())
      continue;
    forms_->byName.set(name, &block);
    forms_->bodyByName.set(name, &block);
  }
}

bool KXXHeader::getFormValue(const std::string &name, std::string &value) {
  const KXHTTPMessageBlock *block = blockByName(name);
  if (block == nullptr)
    return false;
  value = block->value();
  return true;
}
