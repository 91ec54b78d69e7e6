// Tests of answers and heads: the exact bytes of answer heads and outgoing request heads.
#include "http/kxxheader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// An outgoing request filled the way the request builders fill it.
class OutgoingRequest : public KXXHeader {
public:
  // The members are set directly because they belong to the base class. The kind has to be set by
  // hand too, since a new message starts with an unknown kind.
  OutgoingRequest(int method, const std::string &path, const std::string &query,
                  const std::string &host)
      : KXXHeader(method, false, kProtocolHTTP) {
    path_ = path;
    query_ = query;
    host_ = host;
    setKind(kKindRequest);
  }
  // The boundary leads to the multipart Content-Type line, and the length is announced as
  // Content-Length although no body is attached.
  void setMultipart(const std::string &boundary, std::uint64_t length) {
    boundary_ = boundary;
    sendLength_ = length;
  }
};

// Returns the bytes that writeHead produced, and its result through the optional pointer. The call
// changes the message: after a successful write the head counts as written, so a test that needs
// the text twice must keep the string.
std::string headOf(KXXHeader &message, bool *written = nullptr) {
  std::ostringstream out;
  const bool ok = message.writeHead(out);
  if (written != nullptr)
    *written = ok;
  return out.str();
}

// Runs the path of a real request: bytes into the body buffer, parsing, two route entries, then
// the answer. The request is destroyed on return, so the answer has to carry everything it needs
// by itself. The result of feedInput is not checked here.
std::shared_ptr<KXXResponseHeader> answerFor(const std::string &requestBytes) {
  KXXHeader request(kMethodPost, false, kProtocolHTTP);
  request.body().Append(requestBytes);
  request.feedInput(nullptr);
  request.addRoute("connection");
  request.addRoute("server");
  return request.makeResponse();
}

// Expected in every answer head below. The outgoing request tests spell the same product text out
// in their User-Agent lines, so a new version text has to be changed in both places.
const char *const kServerLine = "Server: drenwal/1.28.1(96)\r\n";

} // namespace

TEST(KXXHeaderWriteTest, AnswerWithBody) {
  auto answer = answerFor("GET / HTTP/1.1\r\n\r\n");
  answer->setBody("Hello");
  EXPECT_EQ(headOf(*answer),
            std::string("HTTP/1.1 200 OK\r\n") + kServerLine + "Content-Length: 5\r\n\r\n");
  // The length is taken from the body while the head is written. The body itself is not consumed;
  // it still waits to be sent after the head.
  EXPECT_EQ(answer->sendLength(), 5u);
  EXPECT_FALSE(answer->isReadyToWrite()); // the head is written once
  EXPECT_EQ(answer->body().UnreadText(), "Hello");
}

TEST(KXXHeaderWriteTest, AnswerWithFileTakesTheFileSize) {
  auto answer = answerFor("GET /big.bin HTTP/1.1\r\n\r\n");
  // With a file set, its size wins over the body: 1234 is announced, not the 7 bytes of "ignored".
  answer->setBody("ignored");
  answer->setFile("/tmp/big.bin", 1234);
  EXPECT_EQ(headOf(*answer),
            std::string("HTTP/1.1 200 OK\r\n") + kServerLine + "Content-Length: 1234\r\n\r\n");
}

TEST(KXXHeaderWriteTest, RedirectWritesLocationWithoutLineBreaks) {
  auto answer = answerFor("GET / HTTP/1.1\r\n\r\n");
  // redirect finishes the answer alone: it needs neither setBody nor setState before the head can
  // be written.
  answer->redirect("/next");
  EXPECT_EQ(headOf(*answer), std::string("HTTP/1.1 303 Redirect\r\n") + kServerLine +
                                 "Content-Length: 0\r\nLocation: /next\r\n\r\n");
  auto injected = answerFor("GET / HTTP/1.1\r\n\r\n");
  // Carriage returns and line feeds are removed from the target, so the text behind them stays
  // part of the Location value and cannot start a header line of its own.
  injected->redirect("/a\r\nSet-Cookie: x=1\n");
  EXPECT_EQ(headOf(*injected), std::string("HTTP/1.1 303 Redirect\r\n") + kServerLine +
                                   "Content-Length: 0\r\nLocation: /aSet-Cookie: x=1\r\n\r\n");
}

TEST(KXXHeaderWriteTest, NotFoundAndAStatusNeverSet) {
  auto notFound = answerFor("GET /missing HTTP/1.1\r\n\r\n");
  // The order matters: setBody sets the status to OK, so the 404 must follow it. The body counts 3
  // + 4 + 4 = 11 bytes.
  notFound->setBody("<p>gone</p>");
  notFound->setStatus(kStatusNotFound);
  EXPECT_EQ(headOf(*notFound),
            std::string("HTTP/1.1 404 Not Found\r\n") + kServerLine + "Content-Length: 11\r\n\r\n");

  auto unset = answerFor("GET / HTTP/1.1\r\n\r\n");
  // Completing the answer by its state alone leaves the initial status, and the head reports the
  // 500.
  unset->setState(kMessageStateComplete);
  EXPECT_EQ(headOf(*unset), std::string("HTTP/1.1 500 Internal Error\r\n") + kServerLine +
                                "Content-Length: 0\r\n\r\n");
}

TEST(KXXHeaderWriteTest, AnIncompleteMessageWritesNothing) {
  auto answer = answerFor("GET / HTTP/1.1\r\n\r\n");
  bool written = true;
  // Nothing has completed this answer, so writeHead returns false, leaves the stream untouched and
  // does not mark the head as written.
  EXPECT_EQ(headOf(*answer, &written), "");
  EXPECT_FALSE(written);
  EXPECT_FALSE(answer->isHeadWritten());

  // Being complete is not enough: a message with no method has no first line to write.
  KXXHeader other(kMethodNone, false, kProtocolHTTP);
  other.setState(kMessageStateComplete);
  EXPECT_EQ(headOf(other, &written), "");
  EXPECT_FALSE(written);

  // For a message built with open content, the open state already counts as ready; it need not be
  // complete.
  KXXHeader open(kMethodAnswer, true, kProtocolHTTP);
  open.setState(kMessageStateOpen);
  open.setStatus(kStatusOK);
  EXPECT_TRUE(open.isReadyToWrite());
  EXPECT_NE(headOf(open, &written), "");
  EXPECT_TRUE(written);
}

// A body marked as CGI may begin with a head block from the program. writeHead moves those lines
// into the answer's head and leaves the rest as content, so Content-Length covers only what
// remains.
TEST(KXXHeaderWriteTest, CGIHeadBlockIsPassedThroughWithoutFramingFields) {
  struct Case {
    std::string name;
    std::string body;
    std::string cgiLines;
    std::string content;
  };
  // A block is taken as a head only if all its lines are fields with a proper name. One bad line
  // turns the whole block back into content: "X-A: 1\nnot a field\n\nz" is sent unchanged. Lines
  // that describe the framing or the connection are dropped, even when written as "connection :
  // close", because the answer states its own length: 3 for "abc", not 999. Accepted lines leave
  // with CR LF endings, whatever the program used.
  const Case cases[] = {
      {"CR LF", "X-Script: 1\r\nContent-Type: text/html\r\n\r\nhi",
       "X-Script: 1\r\nContent-Type: text/html\r\n", "hi"},
      {"LF only", "Content-Type: text/plain\nX-A: 1\n\nbody\n",
       "Content-Type: text/plain\r\nX-A: 1\r\n", "body\n"},
      {"framing fields dropped",
       "Content-Length: 999\r\nTransfer-Encoding: chunked\r\nconnection : close\r\n"
       "Content-Type: text/html\r\n\r\nabc",
       "Content-Type: text/html\r\n", "abc"},
      {"stray carriage return", "X-A: 1\rX-B: 2\r\n\r\nz", "X-A: 1X-B: 2\r\n", "z"},
      {"no head block", "just content", "", "just content"},
      {"LF lines without a head", "hello world\n\nsecond paragraph\n", "",
       "hello world\n\nsecond paragraph\n"},
      {"CR LF lines without a head", "<p>a: b</p>\r\nX-A: 1\r\n\r\nz", "",
       "<p>a: b</p>\r\nX-A: 1\r\n\r\nz"},
      {"a line without a colon in the head", "X-A: 1\nnot a field\n\nz", "",
       "X-A: 1\nnot a field\n\nz"},
      {"a name with a blank", "Bad Name: 1\n\nz", "", "Bad Name: 1\n\nz"},
      {"a colon with no name", ": 1\n\nz", "", ": 1\n\nz"},
      {"LF head of one field", "Content-Type: text/plain\n\nthe body",
       "Content-Type: text/plain\r\n", "the body"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto answer = answerFor("GET /cgi-bin/x HTTP/1.1\r\n\r\n");
    answer->setCGI();
    answer->setBody(testCase.body);
    EXPECT_EQ(headOf(*answer), std::string("HTTP/1.1 200 OK\r\n") + kServerLine +
                                   "Content-Length: " + std::to_string(testCase.content.size()) +
                                   "\r\n" + testCase.cgiLines + "\r\n");
    // Must follow headOf, since writing the head is what cuts the program's block off the body.
    // The CGI mark survives only if a head block was found.
    EXPECT_EQ(answer->body().UnreadText(), testCase.content);
    EXPECT_EQ(answer->isCGI(), !testCase.cgiLines.empty());
  }
}

// A Status line from the program is turned into the first line of the answer and is not passed on
// as a field. A Location line is passed on, and makes the answer a 302 unless a status comes with
// it.
TEST(KXXHeaderWriteTest, AProgramsStatusAndLocationLinesSetTheStatusLine) {
  struct Case {
    std::string name;
    std::string body;
    std::string statusLine;
    std::string cgiLines;
  };
  // A usable code has three digits, so "hello" and "2000" leave the 200 that setBody had set. A
  // missing text is looked up in the table; 418 is not there, so its line ends in a blank. The
  // control byte case is split into two literals because a hex escape takes in every hex digit
  // that follows, and "b" is one.
  const Case cases[] = {
      {"a status of the table", "Status: 200 OK\r\nContent-Type: text/html\r\n\r\n",
       "HTTP/1.1 200 OK", "Content-Type: text/html\r\n"},
      {"a status with its own text", "Status: 503 Busy Now\r\n\r\n", "HTTP/1.1 503 Busy Now", ""},
      {"a status without a text takes the table's", "status:404\n\n", "HTTP/1.1 404 Not Found", ""},
      {"a code the table lacks, without a text", "Status: 418\r\n\r\n", "HTTP/1.1 418 ", ""},
      {"a location alone redirects", "Location: /elsewhere\r\n\r\n", "HTTP/1.1 302 Found",
       "Location: /elsewhere\r\n"},
      {"a location with a status keeps the status",
       "Status: 301 Moved Permanently\r\nLocation: /new\r\n\r\n", "HTTP/1.1 301 Moved Permanently",
       "Location: /new\r\n"},
      {"a status that is no code is dropped", "Status: hello\r\nX-A: 1\r\n\r\n", "HTTP/1.1 200 OK",
       "X-A: 1\r\n"},
      {"a code with more digits is dropped", "Status: 2000\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"control bytes of the text are dropped",
       "Status: 500 a\x01"
       "b\r\n\r\n",
       "HTTP/1.1 500 ab", ""},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto answer = answerFor("GET /cgi-bin/x HTTP/1.1\r\n\r\n");
    answer->setCGI();
    answer->setBody(testCase.body);
    const std::string head = headOf(*answer);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), testCase.statusLine);
    // These bodies end with their head block, so the length is 0. "Content-Length: 0" with its
    // line break is 19 characters, and what follows must be exactly the program's own lines and
    // the closing blank line.
    EXPECT_EQ(head.substr(head.find("Content-Length: 0\r\n") + 19), testCase.cgiLines + "\r\n");
  }
}

TEST(KXXHeaderWriteTest, OutgoingGetAndPostRequests) {
  // A GET announces no length. A POST does so even when it has nothing to send, as the last
  // request here shows, but it names a content type only when a boundary is set.
  OutgoingRequest get(kMethodGet, "/a", "?x=1", "h");
  get.setState(kMessageStateComplete);
  EXPECT_EQ(headOf(get),
            "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: drenwal/1.28.1(96)\r\n\r\n");

  OutgoingRequest post(kMethodPost, "/form", "", "example.org");
  post.setMultipart("B", 10);
  post.setState(kMessageStateComplete);
  EXPECT_EQ(headOf(post), "POST /form HTTP/1.1\r\nHost: example.org\r\n"
                          "User-Agent: drenwal/1.28.1(96)\r\nContent-Length: 10\r\n"
                          "Content-Type: multipart/form-data; boundary=B\r\n\r\n");

  OutgoingRequest emptyPost(kMethodPost, "/form", "", "h");
  emptyPost.setState(kMessageStateComplete);
  EXPECT_EQ(headOf(emptyPost), "POST /form HTTP/1.1\r\nHost: h\r\n"
                               "User-Agent: drenwal/1.28.1(96)\r\nContent-Length: 0\r\n\r\n");
}

TEST(KXXHeaderWriteTest, MakeResponseCopiesWhatTheAnswerNeeds) {
  KXXHeader request(kMethodPost, false, kProtocolHTTPS);
  request.body().Append("GET /p/q.html?x=1 HTTP/1.1\r\nReferer: r\r\n\r\n");
  // The checks below read parsed fields, so the test stops here if the request was not accepted.
  ASSERT_EQ(request.feedInput(nullptr), kFeedComplete);
  request.addRoute("c");
  request.addRoute("s");
  auto answer = request.makeResponse();
  EXPECT_EQ(answer->method(), kMethodAnswer);
  EXPECT_EQ(answer->kind(), kKindAnswer);
  EXPECT_EQ(answer->protocol(), kProtocolHTTPS);
  EXPECT_EQ(answer->created(), request.created());
  EXPECT_EQ(answer->path(), "/p/q.html");
  // The log text joins method, path and query and leaves the protocol version out.
  EXPECT_EQ(answer->logText(), "GET /p/q.html?x=1");
  EXPECT_EQ(answer->firstRequestField("referer"), "r");
  // The answer travels back the way the request came, so its route is the request's in reverse
  // order.
  EXPECT_EQ(answer->route(), (std::vector<std::string>{"s", "c"}));
  // The outcome is not inherited: the answer starts with the default status and stays unready
  // until someone fills it.
  EXPECT_EQ(answer->status(), kStatusInternalError);
  EXPECT_FALSE(answer->isReadyToWrite());

  KXXHeader single(kMethodPost, false, kProtocolHTTP);
  // One word under ":first:" does not make a request line, so the log text falls back to "-".
  single.addField(":first:", "ONLY");
  EXPECT_EQ(single.makeResponse()->logText(), "-");
}

// Two answers are made from one request, then the request and one of the answers change. Whatever
// the way the fields are held, no change may show on another side.
TEST(KXXHeaderWriteTest, TheAnswersRequestFieldsAreACopyWhicheverSideChanges) {
  KXXHeader request(kMethodPost, false, kProtocolHTTP);
  request.addField("referer", "r");
  auto first = request.makeResponse();
  auto second = request.makeResponse();
  // The request changes after its answers were made, through each changing access.
  request.addField("referer", "later");
  // field() returns a reference and creates the name if needed, so this adds a value to the
  // request itself; fields() opens the whole table in the same way. Both have to leave the
  // existing answers alone.
  request.field("user-agent").push_back("agent");
  request.fields()["x"].push_back("1");
  // One answer changes its own copy.
  first->requestField("referer").front() = "changed";
  EXPECT_EQ(first->firstRequestField("referer"), "changed");
  EXPECT_EQ(second->firstRequestField("referer"), "r");
  EXPECT_EQ(second->firstRequestField("user-agent"), "");
  // The const reference selects the reading access. The request's fields are kept apart from the
  // answer's own, which are still empty.
  const KXXHeader &unchanged = *second;
  EXPECT_EQ(unchanged.fields().size(), 0u);
  EXPECT_EQ(request.field("referer"), (KXFieldValues{"r", "later"}));
  EXPECT_EQ(request.firstField("user-agent"), "agent");
  // A request without fields gives answers without them.
  KXXHeader bare(kMethodPost, false, kProtocolHTTP);
  // Looking up a missing field gives an empty text and, unlike field(), creates no entry.
  EXPECT_EQ(bare.makeResponse()->firstRequestField("referer"), "");
  EXPECT_FALSE(bare.hasField("referer"));
}

TEST(KXXHeaderWriteTest, RefusalResponseIsACompleteBadRequest) {
  KXXHeader request(kMethodPost, false, kProtocolHTTP);
  request.body().Append("HEAD / HTTP/1.1\r\n\r\n");
  // The refusal comes from the parser. The answer is then complete at once, with status 400 and
  // the reversed route, so its head can be written without setBody or setState.
  ASSERT_EQ(request.feedInput(nullptr), kFeedRefused);
  request.addRoute("c");
  request.addRoute("s");
  auto answer = request.makeRefusalResponse();
  EXPECT_EQ(answer->route(), (std::vector<std::string>{"s", "c"}));
  EXPECT_EQ(headOf(*answer), std::string("HTTP/1.1 400 Bad Request\r\n") + kServerLine +
                                 "Content-Length: 0\r\n\r\n");
}

TEST(KXXHeaderWriteTest, AddLogFieldsWritesTimeAndStatus) {
  auto answer = answerFor("GET / HTTP/1.1\r\n\r\n");
  answer->setStatus(kStatusNotFound);
  std::map<std::string, std::string> fields;
  answer->addLogFields(fields);
  EXPECT_EQ(fields["status_code"], "404");
  const std::string &time = fields["time_used"];
  // The time ends in six decimals of zeros, so it holds whole seconds. Eight characters are the
  // least, one digit and the 7 of ".000000"; the assertion also keeps size() - 7 from wrapping
  // around.
  ASSERT_GE(time.size(), 8u);
  EXPECT_EQ(time.substr(time.size() - 7), ".000000");
}
