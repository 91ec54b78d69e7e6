// Named application resources (text or bytes with a MIME code), base64 coding and the MIME table.
#pragma once

#include "core/kxbytebuffer.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

// MIME codes of resources. The image kinds (4 to 6) keep their content as bytes, every other code
// as text.
constexpr int KX_MIME_TYPE_NONE = 0;
constexpr int KX_MIME_TYPE_TEXT_HTML = 1;
constexpr int KX_MIME_TYPE_TEXT_JAVASCRIPT = 2;
constexpr int KX_MIME_TYPE_TEXT_CSS = 3;
constexpr int KX_MIME_TYPE_IMAGE_PNG = 4;
constexpr int KX_MIME_TYPE_IMAGE_JPEG = 5;
constexpr int KX_MIME_TYPE_IMAGE_X_ICON = 6;

// One named resource of an application: a text, or for the image kinds a byte string, with its
// MIME code. A resource does not change after construction (except through Buffer). It owns its
// byte buffer: copies are deep, moves hand the buffer over and leave the source empty.
class KXStringStorage {
public:
  // Empty text, no bytes, empty name, size 0, type KX_MIME_TYPE_NONE.
  KXStringStorage();
  // From text, or with base64 set from the base64 form of the content. A text kind made from
  // base64 keeps the decoded bytes up to the first zero byte. Throws KXException "can't read that
  // type from direct string" for an image kind without base64.
  KXStringStorage(const std::string &name, int type, const std::string &text, bool base64);
  // Only the image kinds read the file; a file that cannot be read, or any other type, leaves
  // the resource as the default constructor makes it (no name, type 0). Nothing is reported.
  KXStringStorage(const std::string &name, const std::string &filePath, int type);
  KXStringStorage(const KXStringStorage &other);
  KXStringStorage(KXStringStorage &&other) noexcept;
  KXStringStorage &operator=(const KXStringStorage &other);
  KXStringStorage &operator=(KXStringStorage &&other) noexcept;
  ~KXStringStorage();

  // Content length in bytes.
  std::size_t Size() const { return size_; }
  // All bytes (zero bytes included) when there is a byte buffer, else a copy of the text.
  std::string Content() const;
  // The byte buffer; a resource without one gets an empty buffer, which it keeps (Content then
  // answers its empty bytes). The resource owns the buffer.
  KXByteBuffer *Buffer();
  int Type() const { return type_; }

  // Writes the base64 form of the bytes: groups of four characters, a line feed after every 76
  // characters (so an output of a multiple of 76 characters ends with one). Nothing for length 0.
  static void Base64Encode(const void *data, std::size_t length, std::ostream &out);
  // Appends the decoded bytes to the buffer. Characters outside the base64 alphabet (line feeds,
  // blanks, any other) are skipped; an unfinished last group yields nothing.
  static void Base64Decode(const std::string &text, KXByteBuffer &buffer);

  // Writes the resource as one entry of a resource table in source form: the name and a call of
  // the constructor from base64 text that rebuilds it.
  void WriteAsInitialiser(std::ostream &out) const;

private:
  static constexpr std::uint64_t bytesGrowStep_ = 2048;

  std::string text_;
  std::unique_ptr<KXByteBuffer> bytes_; // null for a text resource
  std::string name_;
  std::size_t size_ = 0;
  int type_ = KX_MIME_TYPE_NONE;
};

// The MIME codes with their MIME texts and their names in source form.
class KXMimeTypeTable {
public:
  KXMimeTypeTable();

  // The MIME text of a code; "" for a code outside the table.
  std::string MimeString(int code) const;
  // The code's name as spelled in source ("KX_MIME_TYPE_IMAGE_PNG"); "" outside the table.
  std::string EnumName(int code) const;
  // The code of a MIME text; KX_MIME_TYPE_NONE for a text outside the table.
  int TypeOf(const std::string &mimeText) const;

private:
  std::map<std::string, int> codeOfMimeText_;
  std::map<int, std::string> mimeTextOfCode_;
  std::map<int, std::string> nameOfCode_;
};
