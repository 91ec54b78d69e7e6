// KXXHeader: url-encoded and multipart form bodies, and form values.
#include "transceiver/kxxheader.h"

#include <cctype>
#include <cstring>
#include <iostream>
#include <string_view>

#include "core/kxescape.h"
#include "core/kxexception.h"
#include "core/kxtext.h"

namespace {

// Compared exactly, including case and the missing space after the semicolon; what follows it is
// taken as the boundary.
const char *const kMultipartPrefix = "multipart/form-data;boundary=";
const char *const kUrlEncodedPrefix = "application/x-www-form-urlencoded";

std::string lowerText(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (char &character : text)
    character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return text;
}

// One parameter of a content-disposition value: key=value or key="quoted value".
struct DispositionParameter {
  std::string key;
  std::string value;
  // Kept because the caller treats name=a and name="a" differently.
  bool quoted = false;
};

// Splits the parameters after the first ";" at ";" outside quotes. False when a quote is not
// closed.
bool splitDisposition(const std::string &value, std::vector<DispositionParameter> &parameters) {
  // The text before the first ";" is the disposition type and is skipped. For form-data;
  // name="a;b"; filename=x the result is name with a;b, quoted, and filename with x, unquoted.
  // Without any ";" there are no parameters, which is no error.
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
        // Looking for the closing quote first lets a quoted value contain ";" and spaces.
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

// Turns "key = v" into a block named key with data v, and "key" alone into a block without data.
// Any other number of pieces throws. Nothing is form-decoded here.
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

// Can be called again as more bytes arrive. With a content length of 10, a body of 7 bytes needs
// more, 12 bytes are refused and 10 are parsed.
int KXXHeader::parseBody() {
  const std::uint64_t unread = body().Size();
  if (contentLength_ < unread)
    return kFeedRefused;
  if (contentLength_ > unread)
    return kFeedNeedMore;
  if (bodyParsed_)
    return kFeedComplete;
  // Set before parsing, so that a repeated call reports completion without adding the blocks a
  // second time.
  bodyParsed_ = true;

  // An unknown content type is only logged; the body still counts as complete, but yields no
  // blocks.
  if (hasField("content-type")) {
    const std::string contentType = firstField("content-type");
    if (contentType.compare(0, std::strlen(kMultipartPrefix), kMultipartPrefix) == 0)
      _parseMultipartBody(contentType.substr(std::strlen(kMultipartPrefix)));
    else if (contentType.compare(0, std::strlen(kUrlEncodedPrefix), kUrlEncodedPrefix) == 0)
      _parseUrlEncodedBody();
    else
      std::cerr << "content type not defined (" << contentType << ")" << std::endl;
  }
  _indexBodyBlocks();
  return kFeedComplete;
}

// For a=1&b&c= this adds a with data 1 and c with empty data; b has no "=" and is skipped.
void KXXHeader::_parseUrlEncodedBody() {
  const KXStringBuf &input = *body_;
  const std::string_view text(input.ReadPointer(), static_cast<std::size_t>(input.Size()));
  std::size_t pieceStart = 0;
  // An empty body makes one pass with an empty piece. After the last piece pieceStart is size + 1,
  // which ends the loop.
  while (pieceStart <= text.size()) {
    std::size_t pieceEnd = text.find('&', pieceStart);
    if (pieceEnd == std::string_view::npos)
      pieceEnd = text.size();
    const std::string_view piece = text.substr(pieceStart, pieceEnd - pieceStart);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      KXHTTPMessageBlock block;
      // Decoding comes after the split, so an escaped "&" or "=" inside a value does not cut it.
      // The split is at the first "=": a=b=c gives a with b=c.
      block.attributes["name"] = FormDecode(std::string(piece.substr(0, equals)));
      block.data = std::make_unique<KXStringBuf>(FormDecode(std::string(piece.substr(equals + 1))));
      _addBlock(std::move(block));
    }
    pieceStart = pieceEnd + 1;
  }
}

// A part is the text between two neighbouring delimiters, so anything before the first one is
// ignored. A part that cannot be parsed is dropped and the others are still read.
void KXXHeader::_parseMultipartBody(const std::string &boundary) {
  if (boundary.empty())
    return;
  const std::string delimiter = "--" + boundary;
  const KXStringBuf &input = *body_;
  const std::string_view text(input.ReadPointer(), static_cast<std::size_t>(input.Size()));
  std::size_t partStart = text.find(delimiter);
  while (partStart != std::string_view::npos) {
    partStart += delimiter.size();
    const std::size_t next = text.find(delimiter, partStart);
    if (next == std::string_view::npos)
      break; // text after the last delimiter is no part
    KXHTTPMessageBlock block;
    if (_parseMultipartPart(text.data() + partStart, next - partStart, block))
      _addBlock(std::move(block));
    // Stays on the delimiter just found, which ends this part and also opens the next one.
    partStart = next;
  }
}

// Reads header lines up to an empty line, then takes the rest as content. False means the part is
// unusable, and the caller then discards the block, even if it is partly filled.
bool KXXHeader::_parseMultipartPart(const char *partBytes, std::size_t partSize,
                                    KXHTTPMessageBlock &block) {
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
    // Repeated headers keep all their values, in order, under the lower-case name.
    block.fields[name].push_back(value);
    if (name == "content-disposition") {
      std::vector<DispositionParameter> parameters;
      if (!splitDisposition(value, parameters))
        return false;
      for (const DispositionParameter &parameter : parameters) {
        if (parameter.key == "name") {
          // A name without quotes rejects the whole part, whereas an unquoted filename is merely
          // ignored.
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
  // Removes a single CR LF, as it belongs to the delimiter: content "5", CR, LF shrinks from 3
  // bytes to 1. Line ends before that stay part of the content.
  if (contentEnd >= lineStart + 2 && part.compare(contentEnd - 2, 2, "\r\n") == 0)
    contentEnd -= 2;
  // Empty content leaves the block without data, but the part still counts as valid.
  if (contentEnd > lineStart)
    block.data =
        std::make_unique<KXStringBuf>(std::string(part.substr(lineStart, contentEnd - lineStart)));
  return true;
}

// Both indexes store pointers into blocks_, so a block must not move or go away while its entry is
// in use. Blocks without a name stay in blocks_ but cannot be found by name.
void KXXHeader::_indexBodyBlocks() {
  for (KXHTTPMessageBlock &block : blocks_) {
    const std::string name = block.name();
    if (name.empty())
      continue;
    byName_.set(name, &block);
    bodyByName_.set(name, &block);
  }
}

// When the name is unknown, value keeps what the caller had in it.
bool KXXHeader::getFormValue(const std::string &name, std::string &value) {
  const KXHTTPMessageBlock *block = byName_.find(name);
  if (block == nullptr)
    return false;
  value = block->value();
  return true;
}
