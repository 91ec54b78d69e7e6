// Tests of form bodies: url-encoded and multipart blocks, form values and message blocks.
#include "http/kxxheader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/kxexception.h"

namespace {

// A request parsed from a head and a body; the parse is expected to complete.
std::unique_ptr<KXXHeader> requestWith(const std::string &firstLine, const std::string &contentType,
                                       const std::string &body) {
  auto request = std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP);
  std::string bytes = firstLine + "\r\n";
  if (!contentType.empty())
    bytes += "Content-Type: " + contentType + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  request->body().Append(bytes);
  EXPECT_EQ(request->feedInput(nullptr), kFeedComplete);
  return request;
}

std::string formValue(KXXHeader &message, const std::string &name) {
  std::string value = "<absent>";
  message.getFormValue(name, value);
  return value;
}

const char *const kMultipartType = "multipart/form-data; boundary=XyZ";

} // namespace

TEST(KXXHeaderFormsTest, UrlEncodedBodyGivesOneBlockPerField) {
  auto request =
      requestWith("POST /f HTTP/1.1", "application/x-www-form-urlencoded", "a=1&b=x+y%21&c");
  EXPECT_EQ(request->parseBody(), kFeedComplete);
  ASSERT_EQ(request->blocks().size(), 2u);
  EXPECT_EQ(formValue(*request, "a"), "1");
  EXPECT_EQ(formValue(*request, "b"), "x y!");
  EXPECT_EQ(formValue(*request, "c"), "<absent>");
  EXPECT_EQ(request->byNumber().find("0"), request->byName().find("a"));
  EXPECT_EQ(request->byNumber().find("1"), request->bodyByName().find("b"));
  // The body stays unread for later readers (a CGI program).
  EXPECT_EQ(request->body().UnreadText(), "a=1&b=x+y%21&c");
  // A second call parses nothing again.
  EXPECT_EQ(request->parseBody(), kFeedComplete);
  EXPECT_EQ(request->blocks().size(), 2u);
}

TEST(KXXHeaderFormsTest, ParseBodyWaitsForTheWholeBodyAndRefusesMore) {
  KXXHeader shorter(kMethodPost, false, kProtocolHTTP);
  shorter.body().Append("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: 20\r\n\r\na=1&b=x+y%21&c");
  EXPECT_EQ(shorter.feedInput(nullptr), kFeedNeedMore);
  EXPECT_EQ(shorter.parseBody(), kFeedNeedMore);
  EXPECT_TRUE(shorter.blocks().empty());

  auto longer = requestWith("POST / HTTP/1.1", "application/x-www-form-urlencoded", "a=1");
  longer->body().Append("&b=2");
  EXPECT_EQ(longer->parseBody(), kFeedRefused);
  EXPECT_TRUE(longer->blocks().empty());
}

TEST(KXXHeaderFormsTest, BodyFieldsWinOverQueryFieldsAndPostKeepsNoQuery) {
  auto get =
      requestWith("GET /?n=query&q=1 HTTP/1.1", "application/x-www-form-urlencoded", "n=body");
  get->parseBody();
  EXPECT_EQ(formValue(*get, "n"), "body");
  EXPECT_EQ(formValue(*get, "q"), "1");
  EXPECT_EQ(get->queryByName().find("n")->value(), "query");

  auto post = requestWith("POST /?n=query HTTP/1.1", "application/x-www-form-urlencoded", "m=1");
  post->parseBody();
  EXPECT_EQ(formValue(*post, "n"), "<absent>");
  EXPECT_EQ(formValue(*post, "m"), "1");
}

TEST(KXXHeaderFormsTest, UnknownContentTypeGivesNoBlocks) {
  auto request = requestWith("POST / HTTP/1.1", "text/plain", "a=1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(request->parseBody(), kFeedComplete);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "content type not defined (text/plain)\n");
  EXPECT_TRUE(request->blocks().empty());
}

TEST(KXXHeaderFormsTest, MultipartPartsGiveNamesFileNamesTypesAndContent) {
  const std::string binary("\x00\r\n--Xy\x01\xff", 9);
  const std::string body = "preamble\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"file\"; filename=\"a b.txt\"\r\n"
                           "Content-Type: text/plain\r\n"
                           "\r\n"
                           "line 1\r\nline 2\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"empty\"\r\n"
                           "\r\n"
                           "\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"twice\"\r\n"
                           "\r\n"
                           "first\r\n"
                           "--XyZ\r\n"
                           "content-disposition: form-data; name=\"bin\"\r\n"
                           "\r\n" +
                           binary +
                           "\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"twice\"\r\n"
                           "\r\n"
                           "second\r\n"
                           "--XyZ--\r\n"
                           "epilogue";
  auto request = requestWith("POST /upload HTTP/1.1", kMultipartType, body);
  EXPECT_EQ(request->parseBody(), kFeedComplete);
  ASSERT_EQ(request->blocks().size(), 5u);

  const KXHTTPMessageBlock *file = request->byName().find("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->attributes.at("filename"), "a b.txt");
  EXPECT_EQ(file->attributes.at("mimetype"), "text/plain");
  EXPECT_EQ(file->fields.size(), 2u);
  EXPECT_EQ(file->fields.at("content-type").front(), "text/plain");
  EXPECT_EQ(file->value(), "line 1\r\nline 2");

  const KXHTTPMessageBlock *empty = request->byName().find("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data, nullptr);
  EXPECT_EQ(empty->attributes.at("mimetype"), "application/octet-stream");
  EXPECT_EQ(formValue(*request, "empty"), "");

  EXPECT_EQ(formValue(*request, "twice"), "second"); // the last block of a name wins
  EXPECT_EQ(formValue(*request, "bin"), binary);
  EXPECT_EQ(request->byNumber().find("4"), request->byName().find("twice"));
}

TEST(KXXHeaderFormsTest, MalformedPartsAreSkippedAndSearchesStayInsideTheirPart) {
  const std::string body = "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\r\n"
                           "\r\n"
                           "no quoted name\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=unquoted\r\n"
                           "\r\n"
                           "x\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"open\r\n"
                           "\r\n"
                           "x\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"nohead\"\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"good\"\r\n"
                           "just a line\r\n"
                           "\r\n"
                           "fine\r\n"
                           "--XyZ--\r\n";
  auto request = requestWith("POST / HTTP/1.1", kMultipartType, body);
  testing::internal::CaptureStderr();
  EXPECT_EQ(request->parseBody(), kFeedComplete);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "oh oh ... problem...\n");
  ASSERT_EQ(request->blocks().size(), 1u);
  EXPECT_EQ(formValue(*request, "good"), "fine");
  EXPECT_EQ(formValue(*request, "nohead"), "<absent>");
}

TEST(KXXHeaderFormsTest, BodiesWithoutUsableDelimitersGiveNoBlocks) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\""},
      {"parameters after the boundary", "multipart/form-data; boundary=XyZ; charset=utf-8"},
      {"empty boundary", "multipart/form-data; boundary="},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.first);
    auto request = requestWith("POST / HTTP/1.1", testCase.second, part + "--XyZ--\r\n");
    EXPECT_EQ(request->parseBody(), kFeedComplete);
    EXPECT_TRUE(request->blocks().empty());
  }
  auto single = requestWith("POST / HTTP/1.1", kMultipartType, part);
  EXPECT_EQ(single->parseBody(), kFeedComplete);
  EXPECT_TRUE(single->blocks().empty()); // one delimiter encloses no part
}

TEST(KXXHeaderFormsTest, GetFormValueOfAnUnknownNameLeavesTheValue) {
  KXXHeader message(kMethodPost, false, kProtocolHTTP);
  std::string value = "unchanged";
  EXPECT_FALSE(message.getFormValue("nothing", value));
  EXPECT_EQ(value, "unchanged");
}

TEST(KXXHeaderFormsTest, MakeMessageBlockTakesNameAndValueUndecoded) {
  const KXHTTPMessageBlock pair = KXXHeader::MakeMessageBlock("  a = b%20 ");
  EXPECT_EQ(pair.name(), "a");
  EXPECT_EQ(pair.value(), "b%20");
  const KXHTTPMessageBlock single = KXXHeader::MakeMessageBlock("a");
  EXPECT_EQ(single.name(), "a");
  EXPECT_EQ(single.data, nullptr);
  for (const std::string text : {"", "a=b=c"}) {
    SCOPED_TRACE(text);
    try {
      KXXHeader::MakeMessageBlock(text);
      ADD_FAILURE() << "no exception";
    } catch (const KXException &error) {
      EXPECT_STREQ(error.what(), "can't create message block from empty question");
    }
  }
}

namespace {

std::string repeated(const std::string &piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t index = 0; index < count; ++index)
    text += piece;
  return text;
}

std::string multipartBody(const std::string &boundary, std::size_t parts) {
  const std::string part =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  return repeated(part, parts) + "--" + boundary + "--\r\n";
}

} // namespace

TEST(KXXHeaderFormsTest, FormBodiesBeyondTheFieldAndBoundaryLimitsAreRefusedWith400) {
  const std::string boundary70(70, '-');
  const std::string boundary71(71, '-');
  struct Case {
    const char *label;
    std::string contentType;
    std::string body;
    bool accepted;
    std::size_t blocks;
  };
  const Case cases[] = {
      {"10000 fields", "application/x-www-form-urlencoded", repeated("a=1&", 10000), true, 10000},
      {"10001 fields", "application/x-www-form-urlencoded", repeated("a=1&", 10001), false, 0},
      {"10001 empty fields", "application/x-www-form-urlencoded", repeated("=&", 10001), false, 0},
      {"pieces without = are no fields", "application/x-www-form-urlencoded",
       repeated("&", 20000) + "a=1", true, 1},
      {"10000 parts", kMultipartType, multipartBody("XyZ", 10000), true, 10000},
      {"10001 parts", kMultipartType, multipartBody("XyZ", 10001), false, 0},
      {"70-character boundary", "multipart/form-data; boundary=" + boundary70,
       multipartBody(boundary70, 2), true, 2},
      {"71-character boundary", "multipart/form-data; boundary=" + boundary71,
       multipartBody(boundary71, 2), false, 0},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.label);
    auto request = std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP);
    request->body().Append("POST / HTTP/1.1\r\nContent-Type: " + testCase.contentType +
                           "\r\nContent-Length: " + std::to_string(testCase.body.size()) +
                           "\r\n\r\n" + testCase.body);
    const int fed = request->feedInput(nullptr);
    EXPECT_EQ(fed, testCase.accepted ? kFeedComplete : kFeedRefused);
    EXPECT_EQ(request->refusalStatus(), testCase.accepted ? 0u : kStatusBadRequest);
    EXPECT_EQ(request->parseBody(), testCase.accepted ? kFeedComplete : kFeedRefused);
    EXPECT_EQ(request->blocks().size(), testCase.blocks);
  }
}

TEST(KXXHeaderFormsTest, MultipartDelimitersMadeOfRepeatedBytesAreFoundExactly) {
  // Near-misses of a delimiter made of one repeated byte: every partial run must be passed over
  // and the real delimiter found right after it.
  const std::string boundary(70, '-');
  const std::string delimiter = "--" + boundary;
  const std::string nearMiss = std::string(delimiter.size() - 1, '-') + "x";
  const std::string body = repeated(nearMiss, 100) + delimiter +
                           "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                           repeated(nearMiss, 3) + "\r\n" + delimiter + "--\r\n";
  auto request = requestWith("POST / HTTP/1.1", "multipart/form-data; boundary=" + boundary, body);
  EXPECT_EQ(request->parseBody(), kFeedComplete);
  EXPECT_EQ(formValue(*request, "a"), repeated(nearMiss, 3));
}

TEST(KXXHeaderFormsTest, EmptyUrlEncodedValuesKeepNoBuffer) {
  auto request = requestWith("POST / HTTP/1.1", "application/x-www-form-urlencoded", "a=&b=2");
  EXPECT_EQ(request->parseBody(), kFeedComplete);
  ASSERT_NE(request->byName().find("a"), nullptr);
  EXPECT_EQ(request->byName().find("a")->data, nullptr);
  EXPECT_EQ(formValue(*request, "a"), "");
  EXPECT_EQ(formValue(*request, "b"), "2");
}
