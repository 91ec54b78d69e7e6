// Tests of named resources, base64 coding and the MIME table.
#include "app/kxstringstorage.h"

#include "core/kxexception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

std::string encode(const std::string &bytes) {
  std::ostringstream out;
  KXStringStorage::Base64Encode(bytes.data(), bytes.size(), out);
  return out.str();
}

std::string decode(const std::string &text) {
  // The starting size of 16 is below what the longer round trips need, so decoding must make the
  // buffer grow.
  KXByteBuffer buffer(16);
  KXStringStorage::Base64Decode(text, buffer);
  // The size is passed along because decoded data may contain zero bytes, at which a plain C
  // string would end.
  return std::string(buffer.Data(), buffer.Size());
}

// Every byte value, several times over, so encoding crosses many line ends.
std::string allByteValues(std::size_t length) {
  std::string bytes;
  for (std::size_t position = 0; position < length; ++position)
    bytes += static_cast<char>((position * 7 + 3) % 256);
  return bytes;
}

// Owns one directory of its own for as long as the object lives; paths handed out by file() are
// dead after that.
class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kxstorage-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the writable characters of
    // a string and not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    // The error code overload is used so that a failed removal is ignored and doesn't throw out of
    // the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string &name, const std::string &content) const {
    const std::string filePath = path_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the content is written
    // out before the path is returned. Binary mode keeps line end bytes as they are.
    std::ofstream(filePath, std::ios::binary) << content;
    return filePath;
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace

TEST(KXStringStorageTest, Base64MatchesTheStandardVectorsBothWays) {
  // Lengths 0 to 6 cover each way a group of three can end: one byte left gives two padding signs,
  // two bytes give one, and a full group gives none.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
  };
  for (const auto &[bytes, text] : vectors) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes);
  }
}

TEST(KXStringStorageTest, Base64BreaksLinesAfterSeventySixCharacters) {
  // 57 bytes are 19 groups of three and thus 76 characters. The line end follows at once, even
  // with no more data, which makes 77.
  const std::string of57 = encode(std::string(57, 'x'));
  EXPECT_EQ(of57.size(), 77u);
  EXPECT_EQ(of57.find('\n'), 76u);

  // The first 57 bytes take 76 characters and a line end, and the last byte gives four more, so
  // 81. The unfinished line gets no line end.
  const std::string of58 = encode(std::string(58, 'x'));
  ASSERT_EQ(of58.size(), 81u);
  EXPECT_EQ(of58.find('\n'), 76u);
  EXPECT_EQ(of58.substr(77), "eA==");

  // Ten full lines of 77 characters each make 770, the last line end included.
  const std::string of570 = encode(std::string(570, 'x'));
  EXPECT_EQ(of570.size(), 770u);
  EXPECT_EQ(of570.back(), '\n');
}

TEST(KXStringStorageTest, Base64DecodingSkipsOtherCharactersAndRoundTrips) {
  // The skipped characters also fall inside a group: "Ym" and "Fy" are joined across the line
  // break and give "bar".
  EXPECT_EQ(decode(" Zm9v\nYm\r\nFy!* "), "foobar");
  // An unfinished last group yields nothing.
  EXPECT_EQ(decode("Zm9vYm"), "foo");

  const std::string bytes = allByteValues(1000);
  // 1000 bytes give 17 full lines and a rest, so the decoder has to step over 17 line ends.
  const std::string text = encode(bytes);
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_EQ(decode(text), bytes);
}

TEST(KXStringStorageTest, DecodingAppendsToTheBuffer) {
  KXByteBuffer buffer(4);
  buffer.Append("ab", 2);
  // The buffer already holds two bytes, and three more exceed its starting size of 4, so the old
  // content must also survive the growth.
  KXStringStorage::Base64Decode("YWJj", buffer);
  EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), "ababc");
}

TEST(KXStringStorageTest, TextResourcesKeepTheirTextAndStopAtAZeroByte) {
  const KXStringStorage plain("page", KX_MIME_TYPE_TEXT_HTML, "<p>hello</p>", false);
  EXPECT_EQ(plain.Content(), "<p>hello</p>");
  EXPECT_EQ(plain.Size(), 12u);
  EXPECT_EQ(plain.Type(), KX_MIME_TYPE_TEXT_HTML);

  // The length 5 is given because a string made from the bare literal would end at the zero byte,
  // and the test would then show nothing. The cut to "ab" has to happen in the resource.
  const KXStringStorage fromBase64("page", KX_MIME_TYPE_TEXT_CSS, encode(std::string("ab\0cd", 5)),
                                   true);
  EXPECT_EQ(fromBase64.Content(), "ab");
  EXPECT_EQ(fromBase64.Size(), 2u);
}

TEST(KXStringStorageTest, BinaryResourcesKeepEveryByte) {
  const std::string bytes("\x89PNG\0\r\n\0", 8);
  const KXStringStorage image("logo.png", KX_MIME_TYPE_IMAGE_PNG, encode(bytes), true);
  EXPECT_EQ(image.Content(), bytes);
  EXPECT_EQ(image.Size(), 8u);
  EXPECT_EQ(image.Type(), KX_MIME_TYPE_IMAGE_PNG);

  try {
    // Raw bytes for an image kind are refused in the constructor; image content comes in as base64
    // or from a file.
    KXStringStorage("logo.png", KX_MIME_TYPE_IMAGE_JPEG, bytes, false);
    FAIL() << "an image kind from plain text must be refused";
  } catch (const KXException &error) {
    EXPECT_STREQ(error.what(), "can't read that type from direct string");
  }
}

TEST(KXStringStorageTest, FileConstructorReadsOnlyImageKinds) {
  const TemporaryDirectory directory;
  const std::string bytes = allByteValues(5000);
  const std::string filePath = directory.file("icon.ico", bytes);

  // Here the file path is the second argument and the kind the third, while the constructor for
  // given text takes the kind second.
  const KXStringStorage icon("favicon.ico", filePath, KX_MIME_TYPE_IMAGE_X_ICON);
  EXPECT_EQ(icon.Content(), bytes);
  EXPECT_EQ(icon.Size(), bytes.size());
  EXPECT_EQ(icon.Type(), KX_MIME_TYPE_IMAGE_X_ICON);

  struct Case {
    const char *label;
    std::string path;
    int type;
  };
  // The first case uses the file that was read successfully above, so the text kind alone is the
  // reason for its empty result.
  const Case emptyCases[] = {
      {"text kind", filePath, KX_MIME_TYPE_TEXT_HTML},
      {"missing file", directory.path() + "/missing.png", KX_MIME_TYPE_IMAGE_PNG},
      {"directory", directory.path(), KX_MIME_TYPE_IMAGE_PNG},
  };
  for (const Case &emptyCase : emptyCases) {
    SCOPED_TRACE(emptyCase.label);
    // A failed read doesn't throw. The resource ends up empty, with the kind KX_MIME_TYPE_NONE,
    // and even loses the name it was given, as the written entry shows. Callers must check the
    // type or the size.
    KXStringStorage resource("name", emptyCase.path, emptyCase.type);
    EXPECT_EQ(resource.Type(), KX_MIME_TYPE_NONE);
    EXPECT_EQ(resource.Size(), 0u);
    EXPECT_EQ(resource.Content(), "");
    std::ostringstream entry;
    resource.WriteAsInitialiser(entry);
    EXPECT_EQ(entry.str(),
              "{\"\", KXStringStorage(\"\", KX_MIME_TYPE_NONE,\nR\"vorka()vorka\", true)}");
  }
}

TEST(KXStringStorageTest, CopiesAreDeepAndMovesHandTheBufferOver) {
  const std::string bytes("\0\1\2\3\4", 5);
  auto original =
      std::make_unique<KXStringStorage>("a.png", KX_MIME_TYPE_IMAGE_PNG, encode(bytes), true);
  KXStringStorage copy(*original);
  KXStringStorage assigned;
  assigned = *original;
  EXPECT_NE(copy.Buffer(), original->Buffer());
  EXPECT_NE(assigned.Buffer(), original->Buffer());
  // The original is changed and then destroyed. A shared buffer would show the extra "x" or be
  // read after its release.
  original->Buffer()->PushByte('x');
  original.reset();
  EXPECT_EQ(copy.Content(), bytes);
  EXPECT_EQ(assigned.Content(), bytes);

  // An assignment that dropped its own buffer before copying would lose the content here.
  assigned = assigned; // self-assignment keeps the content
  EXPECT_EQ(assigned.Content(), bytes);

  KXByteBuffer *buffer = copy.Buffer();
  KXStringStorage moved(std::move(copy));
  // The same address proves that the buffer was handed over and not copied. The source stays
  // usable and reads as empty.
  EXPECT_EQ(moved.Buffer(), buffer);
  EXPECT_EQ(moved.Content(), bytes);
  EXPECT_EQ(copy.Size(), 0u);
  EXPECT_EQ(copy.Content(), "");

  KXStringStorage text("t", KX_MIME_TYPE_TEXT_HTML, "text", false);
  text = std::move(moved);
  EXPECT_EQ(text.Content(), bytes);
  EXPECT_EQ(text.Type(), KX_MIME_TYPE_IMAGE_PNG);

  // Resource maps are copied and reassigned as a whole.
  std::map<std::string, KXStringStorage> resources;
  resources["a.png"] = text;
  resources.emplace("page", KXStringStorage("page", KX_MIME_TYPE_TEXT_HTML, "<b>", false));
  std::map<std::string, KXStringStorage> copies = resources;
  // The source map is emptied before the copies are read, so they must hold content of their own.
  resources.clear();
  EXPECT_EQ(copies.at("a.png").Content(), bytes);
  EXPECT_EQ(copies.at("page").Content(), "<b>");
}

TEST(KXStringStorageTest, BufferGivesATextResourceAnEmptyBuffer) {
  KXStringStorage text("t", KX_MIME_TYPE_TEXT_HTML, "text", false);
  // Asking a text resource for its buffer changes it: an empty buffer is made and kept, and from
  // then on Content() reads that buffer, so the text is no longer returned.
  KXByteBuffer *buffer = text.Buffer();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Size(), 0u);
  EXPECT_EQ(text.Buffer(), buffer);
  EXPECT_EQ(text.Content(), "");
}

TEST(KXStringStorageTest, WritesItselfAsAResourceTableEntry) {
  const KXStringStorage page("index.html", KX_MIME_TYPE_TEXT_HTML, "<p>hi</p>", false);
  std::ostringstream entry;
  page.WriteAsInitialiser(entry);
  // Text is written as base64 too, with the flag true, so the entry doesn't depend on the
  // characters in the content. The closing bracket of the raw string can't occur in base64.
  EXPECT_EQ(entry.str(), "{\"index.html\", KXStringStorage(\"index.html\", "
                         "KX_MIME_TYPE_TEXT_HTML,\nR\"vorka(PHA+aGk8L3A+)vorka\", true)}");

  // The entry of a binary resource rebuilds the same bytes through the base64 constructor.
  const std::string bytes = allByteValues(200);
  const KXStringStorage image("big.jpg", KX_MIME_TYPE_IMAGE_JPEG, encode(bytes), true);
  std::ostringstream imageEntry;
  image.WriteAsInitialiser(imageEntry);
  const std::string written = imageEntry.str();
  const std::string opener = "KX_MIME_TYPE_IMAGE_JPEG,\nR\"vorka(";
  const std::size_t start = written.find(opener);
  const std::size_t end = written.find(")vorka\", true)}");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string base64 = written.substr(start + opener.size(), end - start - opener.size());
  EXPECT_EQ(KXStringStorage("big.jpg", KX_MIME_TYPE_IMAGE_JPEG, base64, true).Content(), bytes);
}

TEST(KXMimeTypeTableTest, MapsCodesNamesAndMimeTexts) {
  const struct {
    int code;
    const char *name;
    const char *mimeText;
  } rows[] = {
      {KX_MIME_TYPE_NONE, "KX_MIME_TYPE_NONE", "application/octet-stream"},
      {KX_MIME_TYPE_TEXT_HTML, "KX_MIME_TYPE_TEXT_HTML", "text/html"},
      {KX_MIME_TYPE_TEXT_JAVASCRIPT, "KX_MIME_TYPE_TEXT_JAVASCRIPT", "text/javascript"},
      {KX_MIME_TYPE_TEXT_CSS, "KX_MIME_TYPE_TEXT_CSS", "text/css"},
      {KX_MIME_TYPE_IMAGE_PNG, "KX_MIME_TYPE_IMAGE_PNG", "image/png"},
      {KX_MIME_TYPE_IMAGE_JPEG, "KX_MIME_TYPE_IMAGE_JPEG", "image/jpeg"},
      {KX_MIME_TYPE_IMAGE_X_ICON, "KX_MIME_TYPE_IMAGE_X_ICON", "image/x-icon"},
  };
  const KXMimeTypeTable table;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(table.EnumName(row.code), row.name);
    EXPECT_EQ(table.MimeString(row.code), row.mimeText);
    // The lookup must also work backwards, including for the row of KX_MIME_TYPE_NONE itself.
    EXPECT_EQ(table.TypeOf(row.mimeText), row.code);
  }
  // Codes without a row give empty texts instead of an error.
  EXPECT_EQ(table.MimeString(7), "");
  EXPECT_EQ(table.EnumName(-1), "");
  // An unknown text gives the same code as "application/octet-stream", so the result can't tell
  // the two apart. The comparison minds upper and lower case, so callers must pass the lower-case
  // form.
  EXPECT_EQ(table.TypeOf("text/plain"), KX_MIME_TYPE_NONE);
  EXPECT_EQ(table.TypeOf("IMAGE/PNG"), KX_MIME_TYPE_NONE);
}
