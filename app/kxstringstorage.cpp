// Named application resources, base64 coding and the MIME table.
#include "app/kxstringstorage.h"

#include "core/kxexception.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>

namespace {

// The 64 digits of standard base64 followed by the pad character at index 64.
constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
// As an index it marks "=", and as a loop bound it makes the table cover the pad character too.
constexpr int base64PadIndex = 64;
// 76 characters are 19 groups of four, which encode 19 * 3 = 57 bytes.
constexpr int base64LineCharacters = 76;
constexpr int notInAlphabet = -1;

// Index of every byte in the alphabet, or notInAlphabet.
constexpr std::array<int, 256> makeBase64Index() {
  std::array<int, 256> index{};
  // Zero is the index of "A", so a zero-filled table would take every foreign byte for that digit.
  for (int &entry : index)
    entry = notInAlphabet;
  // The bound is inclusive, so "=" gets index 64. The cast below keeps a char with its high bit
  // set from becoming a negative index.
  for (int position = 0; position <= base64PadIndex; ++position)
    index[static_cast<unsigned char>(base64Alphabet[position])] = position;
  return index;
}
constexpr std::array<int, 256> base64Index = makeBase64Index();

// Decides whether a resource is kept in bytes_ or in text_. An image type left out here would be
// cut at its first zero byte when decoded, and the file constructor would ignore it.
bool isBinaryType(int type) {
  return type == KX_MIME_TYPE_IMAGE_PNG || type == KX_MIME_TYPE_IMAGE_JPEG ||
         type == KX_MIME_TYPE_IMAGE_X_ICON;
}

struct MimeRow {
  int code;
  const char *name;
  const char *mimeText;
};

constexpr MimeRow mimeRows[] = {
    {KX_MIME_TYPE_NONE, "KX_MIME_TYPE_NONE", "application/octet-stream"},
    {KX_MIME_TYPE_TEXT_HTML, "KX_MIME_TYPE_TEXT_HTML", "text/html"},
    {KX_MIME_TYPE_TEXT_JAVASCRIPT, "KX_MIME_TYPE_TEXT_JAVASCRIPT", "text/javascript"},
    {KX_MIME_TYPE_TEXT_CSS, "KX_MIME_TYPE_TEXT_CSS", "text/css"},
    {KX_MIME_TYPE_IMAGE_PNG, "KX_MIME_TYPE_IMAGE_PNG", "image/png"},
    {KX_MIME_TYPE_IMAGE_JPEG, "KX_MIME_TYPE_IMAGE_JPEG", "image/jpeg"},
    {KX_MIME_TYPE_IMAGE_X_ICON, "KX_MIME_TYPE_IMAGE_X_ICON", "image/x-icon"},
};

// An unknown code gives an empty string and, unlike operator[], adds no entry.
std::string lookup(const std::map<int, std::string> &map, int code) {
  auto found = map.find(code);
  return found == map.end() ? std::string() : found->second;
}

} // namespace

KXStringStorage::KXStringStorage() = default;

KXStringStorage::KXStringStorage(const std::string &name, int type, const std::string &text,
                                 bool base64)
    : name_(name), type_(type) {
  // Binary types are accepted only as base64; with base64 false they throw instead of storing the
  // text.
  if (isBinaryType(type)) {
    if (!base64)
      throw KXException("can't read that type from direct string", __LINE__, "src");
    bytes_ = std::make_unique<KXByteBuffer>(bytesGrowStep_);
    Base64Decode(text, *bytes_);
    size_ = bytes_->Size();
    return;
  }
  if (base64) {
    KXByteBuffer decoded(bytesGrowStep_);
    Base64Decode(text, decoded);
    // Data() is zero-terminated, so the text ends at the first zero byte of the decoded bytes.
    text_.assign(decoded.Data(), ::strnlen(decoded.Data(), decoded.Size()));
  } else {
    text_ = text;
  }
  // Measured after the cut at the first zero byte: decoded bytes "a", "b", 0, "c" leave the text
  // "ab" and size 2.
  size_ = text_.size();
}

// Members are assigned only after the whole file has been read, so a type that is not binary, a
// file that cannot be opened or a read error leaves the default member values. None of these
// throws, so the caller gets no other sign.
KXStringStorage::KXStringStorage(const std::string &name, const std::string &filePath, int type) {
  if (!isBinaryType(type))
    return;
  std::ifstream file(filePath, std::ios::binary);
  if (!file.is_open())
    return;
  auto bytes = std::make_unique<KXByteBuffer>(bytesGrowStep_);
  char block[8192];
  // The last short block sets the fail state but still has a count, so the second test keeps it. A
  // file of 10000 bytes gives blocks of 8192 and 1808, then a count of 0 ends the loop.
  while (file.read(block, sizeof block) || file.gcount() > 0)
    bytes->Append(block, static_cast<std::uint64_t>(file.gcount()));
  // A read error (a directory, a failing device) is no content: keep the empty resource.
  if (file.bad())
    return;
  bytes_ = std::move(bytes);
  name_ = name;
  size_ = bytes_->Size();
  type_ = type;
}

KXStringStorage::KXStringStorage(const KXStringStorage &other)
    : text_(other.text_), name_(other.name_), size_(other.size_), type_(other.type_) {
  if (!other.bytes_)
    return;
  // The buffer has a single owner, so a copy needs its own; changes through Buffer() of one
  // resource then do not reach the other.
  bytes_ = std::make_unique<KXByteBuffer>(bytesGrowStep_);
  bytes_->Assign(*other.bytes_);
}

KXStringStorage::KXStringStorage(KXStringStorage &&other) noexcept
    : text_(std::move(other.text_)), bytes_(std::move(other.bytes_)), name_(std::move(other.name_)),
      size_(std::exchange(other.size_, 0)), type_(std::exchange(other.type_, KX_MIME_TYPE_NONE)) {
  // A moved-from string has an unspecified value, so the strings are cleared to match the size 0
  // and the type KX_MIME_TYPE_NONE left in the source.
  other.text_.clear();
  other.name_.clear();
}

KXStringStorage &KXStringStorage::operator=(const KXStringStorage &other) {
  if (this == &other)
    return *this;
  // Copy first, then take the copy over, so a failing copy leaves this resource as it was.
  KXStringStorage copy(other);
  return *this = std::move(copy);
}

KXStringStorage &KXStringStorage::operator=(KXStringStorage &&other) noexcept {
  // Without this test a self-move would end in the clear() calls below and lose the resource's own
  // text and name.
  if (this == &other)
    return *this;
  text_ = std::move(other.text_);
  bytes_ = std::move(other.bytes_);
  name_ = std::move(other.name_);
  size_ = std::exchange(other.size_, 0);
  type_ = std::exchange(other.type_, KX_MIME_TYPE_NONE);
  other.text_.clear();
  other.name_.clear();
  return *this;
}

KXStringStorage::~KXStringStorage() = default;

std::string KXStringStorage::Content() const {
  // An existing buffer takes precedence over text_, also one that Buffer() made for a text
  // resource. The explicit length keeps zero bytes in the result.
  if (bytes_)
    return std::string(bytes_->Data(), bytes_->Size());
  return text_;
}

// Makes the buffer on first use, so the answer is never null. The resource keeps ownership, and
// assigning to the resource can end the buffer's life.
KXByteBuffer *KXStringStorage::Buffer() {
  if (!bytes_)
    bytes_ = std::make_unique<KXByteBuffer>(1);
  return bytes_.get();
}

void KXStringStorage::Base64Encode(const void *data, std::size_t length, std::ostream &out) {
  if (length == 0)
    return;
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::string encoded;
  // Four characters for each started group of three bytes, plus one newline per 57 bytes. For 100
  // bytes this reserves 136 + 1 + 1 = 138, and 137 are used.
  encoded.reserve((length + 2) / 3 * 4 + length / 57 + 1);
  int lineCharacters = 0;
  for (std::size_t position = 0; position < length; position += 3) {
    const std::size_t groupBytes = std::min<std::size_t>(3, length - position);
    // Up to three bytes fill 24 bits from the top, then are read as four 6-bit digits. "Ma" is
    // 0x4d6100, giving the indexes 19, 22 and 4, so "TWE" and one "=" for the absent third byte.
    std::uint32_t group = static_cast<std::uint32_t>(bytes[position]) << 16;
    if (groupBytes > 1)
      group |= static_cast<std::uint32_t>(bytes[position + 1]) << 8;
    if (groupBytes > 2)
      group |= bytes[position + 2];
    encoded += base64Alphabet[(group >> 18) & 0x3f];
    encoded += base64Alphabet[(group >> 12) & 0x3f];
    encoded += groupBytes > 1 ? base64Alphabet[(group >> 6) & 0x3f] : '=';
    encoded += groupBytes > 2 ? base64Alphabet[group & 0x3f] : '=';
    lineCharacters += 4;
    // The newline follows each full line, also the last one: 57 bytes give 76 characters and a
    // newline. Base64Decode skips it.
    if (lineCharacters >= base64LineCharacters) {
      encoded += '\n';
      lineCharacters = 0;
    }
  }
  out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
}

// Appends to the buffer without clearing it. Characters outside the alphabet are skipped, and a
// last group of fewer than four characters adds nothing, so the padding must be present: "TWE="
// gives two bytes, "TWE" none.
void KXStringStorage::Base64Decode(const std::string &text, KXByteBuffer &buffer) {
  std::uint32_t group = 0;
  int groupCharacters = 0;
  int padCharacters = 0; // counted over the whole text, not per group
  for (char character : text) {
    const int value = base64Index[static_cast<unsigned char>(character)];
    if (value == notInAlphabet)
      continue;
    if (value == base64PadIndex) {
      ++padCharacters;
      // The pad shifts in six zero bits so that the real digits reach their places in the 24-bit
      // group.
      group <<= 6;
    } else {
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    if (++groupCharacters < 4)
      continue;
    buffer.PushByte(static_cast<unsigned char>((group >> 16) & 0xff));
    // No pad gives three bytes, one pad two, two pads one. As the count is never reset, padding
    // belongs only at the end of the text.
    if (padCharacters < 2)
      buffer.PushByte(static_cast<unsigned char>((group >> 8) & 0xff));
    if (padCharacters == 0)
      buffer.PushByte(static_cast<unsigned char>(group & 0xff));
    group = 0;
    groupCharacters = 0;
  }
}

void KXStringStorage::WriteAsInitialiser(std::ostream &out) const {
  const KXMimeTypeTable table;
  // Writes a C++ map entry whose constructor call decodes the text again, hence the final true.
  // Base64 has no parenthesis or quote, so the content cannot end the raw string early.
  out << "{\"" << name_ << "\", KXStringStorage(\"" << name_ << "\", " << table.EnumName(type_)
      << ",\nR\"vorka(";
  if (isBinaryType(type_) && bytes_)
    Base64Encode(bytes_->Data(), bytes_->Size(), out);
  else
    Base64Encode(text_.data(), text_.size(), out);
  out << ")vorka\", true)}";
}

KXMimeTypeTable::KXMimeTypeTable() {
  for (const MimeRow &row : mimeRows) {
    nameOfCode_[row.code] = row.name;
    mimeTextOfCode_[row.code] = row.mimeText;
  }
  // The reverse map is built in ascending code order, so if two rows shared a MIME text the higher
  // code would win.
  for (const auto &[code, mimeText] : mimeTextOfCode_)
    codeOfMimeText_[mimeText] = code;
}

std::string KXMimeTypeTable::MimeString(int code) const { return lookup(mimeTextOfCode_, code); }

std::string KXMimeTypeTable::EnumName(int code) const { return lookup(nameOfCode_, code); }

// The match is exact: "text/html" is found, "text/html; charset=utf-8" is not. KX_MIME_TYPE_NONE
// is the answer both for unknown texts and for "application/octet-stream".
int KXMimeTypeTable::TypeOf(const std::string &mimeText) const {
  auto found = codeOfMimeText_.find(mimeText);
  return found == codeOfMimeText_.end() ? KX_MIME_TYPE_NONE : found->second;
}
