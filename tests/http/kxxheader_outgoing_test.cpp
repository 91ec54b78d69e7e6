/*
 * Builds outgoing requests from a URL, a link or a form and compares the exact bytes of head and
 * body that would be sent. Each test creates a fresh request, fills it through fromURL, fromLink
 * or fromForm, and then reads its state, kind and text. The filling call has to come first: a
 * request that it did not complete writes no head. Forms and links come from parsed markup, and
 * bytes that markup might not carry unchanged are set on the elements afterwards. Expected texts
 * are spelled out in full, so a change in line order, escaping or blanks fails a test.
 */
#include "http/kxxheader.h"

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "core/kxexception.h"
#include "html/kxhtml_forms.h"
#include "html/kxhtml_loader.h"
#include "markup/kxxmlelement.h"

#include "common/kxtransceiver_testing.h"

namespace {

const std::string kUserAgentLine = "User-Agent: drenwal/1.28.1(96)\r\n";

// The element of the markup; the test owns it.
std::unique_ptr<KXXMLGenericElement> element(const std::string &markup) {
  KXDTDLoader loader;
  // The loader reports a problem as text and hands the element back through this pointer. The
  // element outlives the loader, which ends with this function.
  KXXMLGenericElement *result = nullptr;
  const std::string error = loader.createHTMLElement(markup, result);
  // The fatal ASSERT_ macros return without a value, so they cannot stand in a function that
  // returns a pointer; EXPECT records the failure and goes on.
  EXPECT_EQ(error, "") << markup;
  EXPECT_NE(result, nullptr) << markup;
  return std::unique_ptr<KXXMLGenericElement>(result);
}

// The method given here is only a starting value for forms: fromForm replaces it with the method
// of the form, which the tests show by starting from the opposite one.
std::shared_ptr<KXXHeader> newRequest(int method = kMethodGet) {
  return std::make_shared<KXXHeader>(method, false, kProtocolHTTP);
}

std::string headOf(KXXHeader &request) {
  std::ostringstream head;
  // A refused write gets a text that no head can equal, so it cannot be mistaken for an empty head
  // that was written.
  if (!request.writeHead(head))
    return "(not written)";
  return head.str();
}

// The part boundary a POST request announces in its head.
std::string announcedBoundary(const std::string &head) {
  const std::string marker = "boundary=";
  const std::size_t start = head.find(marker);
  if (start == std::string::npos)
    return std::string();
  // The boundary must be the last thing on its line, as everything up to the line end counts. With
  // the marker at position 100 and the line end at 140, the 9 bytes of the marker are skipped and
  // 31 are taken. Without a line end the count becomes huge and substr stops at the end of the
  // text.
  const std::size_t end = head.find("\r\n", start);
  return head.substr(start + marker.size(), end - start - marker.size());
}

TEST(KXXHeaderOutgoingTest, FromURLBuildsTheRequestHead) {
  struct Case {
    std::string url;
    std::string base;
    std::string head;
    int protocol;
    std::uint64_t port;
  };
  // The port comes from the URL or, when it names none, from the scheme: 80 for http. User name
  // and fragment are left out of the head as well. A base path counts as a directory even without
  // a closing slash, so "page.html" on "/dir" gives "/dir/page.html" and does not replace "dir".
  const Case cases[] = {
      {"http://example.test/a/b.html", "",
       "GET /a/b.html HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine + "\r\n", kProtocolHTTP,
       80},
      // The port never appears in the Host line; the query of the URL is not taken.
      {"https://user@secure.test:8443/x?q=1#top", "",
       "GET /x HTTP/1.1\r\nHost: secure.test\r\n" + kUserAgentLine + "\r\n", kProtocolHTTPS, 8443},
      {"http://example.test", "",
       "GET / HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine + "\r\n", kProtocolHTTP, 80},
      // A text that is no URL by itself is joined to the base.
      {"page.html", "http://example.test/dir",
       "GET /dir/page.html HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine + "\r\n",
       kProtocolHTTP, 80},
      {"sub/page.html", "http://example.test:8080/dir/",
       "GET /dir/sub/page.html HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine + "\r\n",
       kProtocolHTTP, 8080},
      // Bytes that would split the request line are escaped: no head line can be added.
      {"http://example.test/a b\r\nX-Injected: 1", "",
       "GET /a%20b%0D%0AX-Injected:%201 HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine +
           "\r\n",
       kProtocolHTTP, 80},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.url);
    auto request = newRequest();
    request->fromURL(testCase.url, testCase.base);
    EXPECT_EQ(request->kind(), kKindRequest);
    EXPECT_EQ(request->state(), kMessageStateComplete);
    EXPECT_EQ(request->protocol(), testCase.protocol);
    EXPECT_EQ(request->port(), testCase.port);
    EXPECT_FALSE(request->isInvalid());
    EXPECT_EQ(headOf(*request), testCase.head);
  }
}

// The base is ignored for an empty URL. State and kind are independent here: the request is
// complete although its kind stays unknown, so code that needs a request must not infer the kind
// from the state.
TEST(KXXHeaderOutgoingTest, EmptyURLAsksLocalhostAndLeavesTheKind) {
  auto request = newRequest();
  request->fromURL("", "http://example.test/");
  EXPECT_EQ(request->path(), "/");
  EXPECT_EQ(request->host(), "localhost");
  EXPECT_EQ(request->state(), kMessageStateComplete);
  EXPECT_EQ(request->kind(), kKindUnknown);
}

TEST(KXXHeaderOutgoingTest, URLWithoutValidPortFailsWithClearErrorAndMarksTheRequest) {
  // Three ways to have no port: a text without scheme and with no base to join, a number above
  // 65535, and 24 digits, which overflow even a 64-bit integer and must not wrap round to a valid
  // port.
  const std::string urls[] = {"no url at all", "http://example.test:99999/",
                              "http://example.test:123456789012345678901234/"};
  for (const std::string &url : urls) {
    SCOPED_TRACE(url);
    auto request = newRequest();
    try {
      request->fromURL(url, "");
      // Records the failure without leaving the test, so the checks below the catch block still
      // run for this URL.
      ADD_FAILURE() << "no exception";
    } catch (const KXException &failure) {
      EXPECT_EQ(std::string(failure.what()), "URL without a valid port: " + url);
    }
    // The mark is set before the exception leaves fromURL, so a caller that catches it can still
    // tell that the request is unusable.
    EXPECT_TRUE(request->isInvalid());
    EXPECT_EQ(request->kind(), kKindUnknown);
    EXPECT_NE(request->state(), kMessageStateComplete);
  }
}

TEST(KXXHeaderOutgoingTest, FromLinkTakesHrefOrTheEmptyLink) {
  auto link = element("<a href=\"pics/cat.html\">cat</a>");
  auto request = newRequest();
  request->fromLink(*link, "http://example.test/zoo");
  EXPECT_EQ(headOf(*request),
            "GET /zoo/pics/cat.html HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine + "\r\n");

  // A link without href is not the same as an empty URL: the path becomes "#" and the kind is set
  // to request, while the host is localhost in both cases and the base is again unused.
  auto bare = element("<a>nowhere</a>");
  auto empty = newRequest();
  empty->fromLink(*bare, "http://example.test/");
  EXPECT_EQ(empty->path(), "#");
  EXPECT_EQ(empty->host(), "localhost");
  EXPECT_EQ(empty->kind(), kKindRequest);
  EXPECT_EQ(empty->state(), kMessageStateComplete);

  auto broken = element("<a href=\"http://example.test:port/\">x</a>");
  auto invalid = newRequest();
  // fromLink lets the exception of a bad port through, whereas fromForm keeps it in and only marks
  // the request.
  EXPECT_THROW(invalid->fromLink(*broken, ""), KXException);
  EXPECT_TRUE(invalid->isInvalid());
}

TEST(KXXHeaderOutgoingTest, GetFormSendsTextAndHiddenInputsAsQuery) {
  // Three of the six inputs reach the query: "a", the hidden one two levels down, and "line". The
  // input without a type, the one without a name and the submit button are left out, so both type
  // and name decide.
  auto form = element("<form action=\"http://example.test/search\" method=\"GET\">"
                      "<input type=\"text\" name=\"a\" value=\"x y\"/>"
                      "<input name=\"b\" value=\"untyped\"/>"
                      "<div><p><input type=\"hidden\" id=\"deep\"/></p></div>"
                      "<input type=\"text\" value=\"nameless\"/>"
                      "<input type=\"submit\" name=\"go\" value=\"Go\"/>"
                      "<input type=\"text\" id=\"line\"/>"
                      "</form>");
  // The elements are found by id and given name and value in code, so the separators and line ends
  // arrive as raw bytes whatever the markup parser does with them. The pointers still belong to
  // the form.
  KXXMLGenericElement *deep = form->findFirstByAttributeValue("id", "deep");
  ASSERT_NE(deep, nullptr);
  deep->setAttribute("name", "c&d");
  deep->setAttribute("value", "1=2");
  KXXMLGenericElement *line = form->findFirstByAttributeValue("id", "line");
  ASSERT_NE(line, nullptr);
  line->setAttribute("name", "line");
  line->setAttribute("value", "1\r\nX: y");
  auto request = newRequest(kMethodPost);
  request->fromForm(*form, "");
  EXPECT_EQ(request->method(), kMethodGet);
  EXPECT_EQ(request->state(), kMessageStateComplete);
  // Names and values are escaped alike, so "c&d" with "1=2" becomes "c%26d=1%3d2" and stays one
  // pair. The comparison is exact down to the case of the hex digits. An outgoing query includes
  // its question mark; the query parsed from a received head does not.
  EXPECT_EQ(request->query(), "?a=x%20y&c%26d=1%3d2&line=1%0D%0AX%3a%20y");
  EXPECT_EQ(headOf(*request), "GET /search?a=x%20y&c%26d=1%3d2&line=1%0D%0AX%3a%20y HTTP/1.1\r\n"
                              "Host: example.test\r\n" +
                                  kUserAgentLine + "\r\n");
  EXPECT_EQ(request->sendLength(), 0u);
}

TEST(KXXHeaderOutgoingTest, PostFormWritesMultipartBodyWithLengthAndBoundary) {
  auto form = element("<form action=\"/post\" method=\"POST\">"
                      "<input type=\"text\" name=\"a\" value=\"1\"/></form>");
  auto request = newRequest();
  request->fromForm(*form, "http://example.test");
  ASSERT_EQ(request->state(), kMessageStateComplete);
  const std::string boundary = request->boundary();
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(boundary.rfind("------VorkaFormBoundary", 0), 0u) << boundary;
  // Each part opens with two dashes and the boundary; the closing delimiter has two more dashes
  // after it. The length announced in the head must count all of this, not just the value.
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                           boundary + "--\r\n";
  EXPECT_EQ(request->body().UnreadText(), body);
  EXPECT_EQ(request->sendLength(), body.size());
  const std::string head = headOf(*request);
  EXPECT_EQ(head, "POST /post HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine +
                      "Content-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n");
  EXPECT_EQ(announcedBoundary(head), boundary);

  // Each form gets a boundary of its own.
  auto second = newRequest();
  second->fromForm(*form, "http://example.test");
  EXPECT_NE(second->boundary(), boundary);
}

TEST(KXXHeaderOutgoingTest, PostFormWithoutNamedInputsHasNoBodyAndNoContentType) {
  // Neither input yields a part: the text input has no name and the radio button is of a type that
  // is not sent. The length line is still written for a POST, as zero, but there is no boundary to
  // announce.
  auto form =
      element("<form action=\"http://example.test/post\" method=\"POST\">"
              "<input type=\"text\" value=\"1\"/><input type=\"radio\" name=\"r\"/></form>");
  auto request = newRequest();
  request->fromForm(*form, "");
  EXPECT_EQ(request->body().Size(), 0u);
  EXPECT_EQ(request->sendLength(), 0u);
  EXPECT_EQ(headOf(*request), "POST /post HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine +
                                  "Content-Length: 0\r\n\r\n");
}

TEST(KXXHeaderOutgoingTest, FormWithOtherMethodOrNoActionIsNotCompleted) {
  // The method is compared with its case, so "post" and "get" are as unknown as "PUT". The last
  // form has a good method but neither an action nor a base to fall back on.
  const std::string forms[] = {
      "<form action=\"http://example.test/\" method=\"post\"><input type=\"text\" "
      "name=\"a\"/></form>",
      "<form action=\"http://example.test/\" method=\"get\"></form>",
      "<form action=\"http://example.test/\" method=\"PUT\"></form>",
      "<form method=\"GET\"><input type=\"text\" name=\"a\" value=\"1\"/></form>"};
  for (const std::string &markup : forms) {
    SCOPED_TRACE(markup);
    auto form = element(markup);
    auto request = newRequest();
    request->fromForm(*form, "");
    EXPECT_NE(request->state(), kMessageStateComplete);
    EXPECT_TRUE(request->hasBody());
    EXPECT_EQ(request->query(), "");
    EXPECT_EQ(headOf(*request), "(not written)");
  }
}

TEST(KXXHeaderOutgoingTest, FormWhoseActionHasNoValidPortIsMarkedInvalid) {
  auto form = element("<form action=\"http://example.test:http/\" method=\"GET\"></form>");
  auto request = newRequest();
  // Unlike fromURL, a form with a bad port does not throw, so the caller has to ask isInvalid. The
  // kind is already set to request at that point.
  EXPECT_NO_THROW(request->fromForm(*form, ""));
  EXPECT_TRUE(request->isInvalid());
  EXPECT_EQ(request->kind(), kKindRequest);
}

TEST(KXXHeaderOutgoingTest, QuotesAndLineEndsOfPartNamesAreEncoded) {
  kxtest::TempDirectory directory;
  const std::string fileName = directory.file("we\"ird\r\nname.txt");
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the form reads it.
  std::ofstream(fileName) << "content";
  auto form = element("<form action=\"http://example.test/\" method=\"POST\"></form>");
  auto *field = new KXXMLGenericElement("input", false);
  field->setAttribute("type", "text");
  field->setAttribute("name", "a\"; name=\"b\r\n\r\nX");
  field->setAttribute("value", "v");
  form->appendChild(field);
  auto *upload = new KXXMLGenericElement("input", false);
  upload->setAttribute("type", "file");
  upload->setAttribute("name", "up");
  form->appendChild(upload);
  auto request = newRequest();
  request->fromForm(*form, "", {{"up", fileName}});
  const std::string body = request->body().UnreadText();
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"a%22; name=%22b%0D%0A%0D%0AX\"\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("name=\"up\"; filename=\"we%22ird%0D%0Aname.txt\"\r\n"), std::string::npos)
      << body;
  // Exactly the two parts and the closing delimiter: nothing was split off the names.
  std::size_t delimiters = 0;
  // The boundary starts with six dashes, so the searched text starts with eight. Going on by one
  // byte leaves seven and cannot find the same delimiter twice.
  for (std::size_t at = body.find("--" + request->boundary()); at != std::string::npos;
       at = body.find("--" + request->boundary(), at + 1))
    ++delimiters;
  EXPECT_EQ(delimiters, 3u);
}

TEST(KXXHeaderOutgoingTest, FileInputSendsOnlyTheFileTheCallerNamed) {
  kxtest::TempDirectory directory;
  const std::string secret = directory.file("secret.txt");
  const std::string chosen = directory.file("chosen.bin");
  std::ofstream(secret) << "SECRET";
  // The explicit length of 7 keeps the bytes after the NUL; built from the literal alone, the
  // string would end at "bin".
  std::ofstream(chosen, std::ios::binary) << std::string("bin\0ary", 7);
  // The markup names a file of its own; only the caller's choice may be read.
  const std::string markup = "<form action=\"http://example.test/up\" method=\"POST\">"
                             "<input type=\"file\" name=\"doc\" value=\"" +
                             secret + "\"/><input type=\"file\" name=\"other\" value=\"" + secret +
                             "\"/></form>";
  auto form = element(markup);

  auto unnamed = newRequest();
  unnamed->fromForm(*form, "");
  EXPECT_EQ(unnamed->body().Size(), 0u);

  auto request = newRequest();
  // The map leads from input name to file path. "missing" matches no input of the form and is
  // passed over, and "other" has no entry, so only "doc" gives a part.
  request->fromForm(*form, "", {{"doc", chosen}, {"missing", directory.file("none")}});
  const std::string body = request->body().UnreadText();
  EXPECT_EQ(body.find("SECRET"), std::string::npos);
  const std::string boundary = request->boundary();
  // The file name is sent without its directory, and the bytes of the file go out unescaped, NUL
  // included.
  EXPECT_EQ(body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"chosen.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                std::string("bin\0ary", 7) + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(request->sendLength(), body.size());

  // A named file that does not exist gives no part.
  auto absent = newRequest();
  absent->fromForm(*form, "", {{"doc", directory.file("none")}});
  EXPECT_EQ(absent->body().Size(), 0u);
}

TEST(KXXHeaderOutgoingTest, BlobInputSendsItsBytes) {
  auto form = element("<form action=\"http://example.test/blob\" method=\"POST\"></form>");
  // The data ends in a line end of its own. The body must therefore show two in a row before the
  // closing delimiter: one from the data and one that belongs to the delimiter.
  form->appendChild(new KXHTML_input2_blob("b1", std::string("\x01\x02\r\n", 4), "payload"));
  // An input that only says "blob" carries no data.
  auto *pretender = new KXXMLGenericElement("input", false);
  // The class of the element decides, not its type attribute, so this input gives no part even
  // though it has a name.
  pretender->setAttribute("type", "blob");
  pretender->setAttribute("name", "fake");
  form->appendChild(pretender);
  auto request = newRequest();
  request->fromForm(*form, "");
  const std::string boundary = request->boundary();
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"payload\"; blob\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           std::string("\x01\x02\r\n", 4) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(request->body().UnreadText(), body);
  EXPECT_EQ(request->sendLength(), body.size());
}

TEST(KXXHeaderOutgoingTest, OutgoingHeadTextLeavesTheRequestSendable) {
  auto request = newRequest();
  request->fromURL("http://example.test/x", "");
  const std::string head = request->outgoingHeadText();
  EXPECT_EQ(head, "GET /x HTTP/1.1\r\nHost: example.test\r\n" + kUserAgentLine + "\r\n");
  // Asking for the text must not use the request up: it is still ready and writes the same head
  // afterwards. A request that was never filled gives an empty text instead.
  EXPECT_TRUE(request->isReadyToWrite());
  EXPECT_EQ(headOf(*request), head);
  EXPECT_EQ(newRequest()->outgoingHeadText(), "");
}

} // namespace
