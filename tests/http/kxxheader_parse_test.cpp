// Tests of the request parser: raw request bytes fed whole, in pieces and byte by byte.
#include "http/kxxheader.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// How a message is cut must not change its result, because a connection may deliver bytes in any
// grouping.
enum class FeedMode { Whole, Pieces, ByteByByte };

std::string modeName(FeedMode mode) {
  switch (mode) {
  case FeedMode::Whole:
    return "whole";
  case FeedMode::Pieces:
    return "pieces";
  default:
    return "byte by byte";
  }
}

// Feeds the bytes as the HTTP server does (append, then feedInput) and checks that the result
// stays 0 until it first changes and then keeps that value. Answers the last result.
int feed(KXXHeader &message, const std::string &bytes, FeedMode mode, int *headChecks = nullptr,
         bool acceptHead = true) {
  // Seven bytes cut through words and line ends alike: "GET / HTTP/1.1" arrives as "GET / H" and
  // "TTP/1.1", and its line end comes with the third piece. Single bytes also part each CR from
  // its LF.
  const std::size_t step =
      mode == FeedMode::Whole ? bytes.size() : (mode == FeedMode::Pieces ? 7 : 1);
  // Stands in for the server's decision on a finished head. Counting the calls lets a test prove
  // that it is asked once, or not at all for a refused head.
  const auto check = [&](KXXHeader &) {
    if (headChecks != nullptr)
      ++*headChecks;
    return acceptHead;
  };
  int result = kFeedNeedMore;
  // -1 means that nothing has been decided yet.
  int firstDecided = -1;
  std::size_t position = 0;
  // The body runs at least once, so even empty input reaches feedInput. Feeding goes on after the
  // result is decided, which shows that later bytes do not change it.
  do {
    const std::size_t count = std::min(step, bytes.size() - position);
    message.body().Append(bytes.data() + position, count);
    position += count;
    result = message.feedInput(check);
    if (firstDecided < 0 && result != kFeedNeedMore)
      firstDecided = result;
    if (firstDecided >= 0) {
      EXPECT_EQ(result, firstDecided) << "at byte " << position;
    }
  } while (position < bytes.size());
  return result;
}

// Takes the surplus out of the message, so a second call on the same message finds nothing.
std::string surplusOf(KXXHeader &message) {
  KXStringBuf surplus;
  message.takeSurplusInput(surplus);
  return surplus.UnreadText();
}

struct ParseCase {
  std::string name;
  std::string bytes;
  int result;
  int kind;
  int method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> fields; // first values; "" means absent
  bool closeRequested;
  std::string body;    // unread body bytes after the parse
  std::string surplus; // bytes that start the next request
};

// The parameter is the feed mode; each TEST_P of this class runs once for every value listed in
// the instantiation below.
class KXXHeaderParseTest : public ::testing::TestWithParam<FeedMode> {};

} // namespace

TEST_P(KXXHeaderParseTest, ParsesWellFormedMessages) {
  // The three numbers are result, kind and method. Result 2 is complete and 0 needs more; kind 2
  // is a request and 1 an answer; method 1 is GET and 2 POST. Messages are created with POST, so a
  // 1 proves that the parser set it, while an answer, which names no method, keeps 2 and puts its
  // status into the path. Field names lose their case but values keep it, and repeated lengths are
  // compared as numbers, so "2" and "02" agree.
  const ParseCase cases[] = {
      {"simple GET",
       "GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n",
       2,
       2,
       1,
       "/index.html",
       "",
       {{"host", "example.org"}},
       false,
       "",
       ""},
      {"query", "GET /a?x=1&y=%41 HTTP/1.1\r\n\r\n", 2, 2, 1, "/a", "x=1&y=%41", {}, false, "", ""},
      {"POST drops its query",
       "POST /a?x=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       2,
       2,
       2,
       "/a",
       "",
       {{"content-length", "3"}},
       false,
       "abc",
       ""},
      {"lower-case method", "get / http/1.1\r\n\r\n", 2, 2, 1, "/", "", {}, false, "", ""},
      {"names lower-cased, blanks removed from values",
       "GET / HTTP/1.1\r\nX-Custom: Hello World\r\nContent-Type: multipart/form-data; "
       "boundary=X\r\nAccept:\ttext/html\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {{"x-custom", "HelloWorld"},
        {"content-type", "multipart/form-data;boundary=X"},
        {"accept", "text/html"}},
       false,
       "",
       ""},
      {"lines without colon or value are dropped",
       "GET / HTTP/1.1\r\nnocolon\r\nEmpty:\r\nKept: 1\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {{"nocolon", ""}, {"empty", ""}, {"kept", "1"}},
       false,
       "",
       ""},
      {"tabs and bytes above 127 inside long values",
       "GET / HTTP/1.1\r\nX-Long-Value: abcdefgh\tijklmnop\xc3\xa4qrstuvwx~yz0123456789\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {{"x-long-value", "abcdefghijklmnop\xc3\xa4qrstuvwx~yz0123456789"}},
       false,
       "",
       ""},
      {"value with colons",
       "GET / HTTP/1.1\r\nHost: h:8000\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {{"host", "h:8000"}},
       false,
       "",
       ""},
      {"close anywhere in the value",
       "GET / HTTP/1.1\r\nConnection: Keep-Alive, close\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {{"connection", "Keep-Alive,close"}},
       true,
       "",
       ""},
      {"Close in capitals is not close",
       "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {},
       false,
       "",
       ""},
      {"empty lines before the request line",
       "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {},
       false,
       "",
       ""},
      {"body still coming",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc",
       0,
       2,
       2,
       "/",
       "",
       {},
       false,
       "abc",
       ""},
      {"body beyond its length starts the next request",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdeGET",
       2,
       2,
       2,
       "/",
       "",
       {},
       false,
       "abcde",
       "GET"},
      {"bytes after a head without length start the next request",
       "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n",
       2,
       2,
       1,
       "/one",
       "",
       {},
       false,
       "",
       "GET /two HTTP/1.1\r\n\r\n"},
      {"same length twice",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\nok",
       2,
       2,
       2,
       "/",
       "",
       {},
       false,
       "ok",
       ""},
      {"bytes of 128 and more in values",
       "GET / HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n",
       2,
       2,
       1,
       "/",
       "",
       {{"x-name", "caf\xc3\xa9"}},
       false,
       "",
       ""},
      {"answer",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       2,
       1,
       2,
       "200",
       "",
       {},
       false,
       "hi",
       ""},
      {"VORKA answer", "VORKA/1.0 200 OK\r\n\r\n", 2, 1, 2, "200", "", {}, false, "", ""},
  };
  for (const ParseCase &testCase : cases) {
    SCOPED_TRACE(testCase.name + " (" + modeName(GetParam()) + ")");
    KXXHeader message(kMethodPost, false, kProtocolHTTP);
    int headChecks = 0;
    EXPECT_EQ(feed(message, testCase.bytes, GetParam(), &headChecks), testCase.result);
    // The head check runs once as soon as the head ends, even if the body is still coming, and not
    // again for body bytes or for the start of a next request.
    EXPECT_EQ(headChecks, message.isInHead() ? 0 : 1);
    EXPECT_EQ(message.kind(), testCase.kind);
    EXPECT_EQ(message.method(), testCase.method);
    EXPECT_EQ(message.path(), testCase.path);
    EXPECT_EQ(message.query(), testCase.query);
    for (const auto &field : testCase.fields) {
      SCOPED_TRACE(field.first);
      if (field.second.empty())
        EXPECT_FALSE(message.hasField(field.first));
      else
        EXPECT_EQ(message.firstField(field.first), field.second);
    }
    EXPECT_EQ(message.closeRequested(), testCase.closeRequested);
    // The unread body already stops at the announced length while the surplus is still in the
    // message: of "abcdeGET" with length 5, only "abcde" shows here.
    EXPECT_EQ(message.body().UnreadText(), testCase.body);
    EXPECT_EQ(surplusOf(message), testCase.surplus);
    // Zero means that there is no error status to send.
    EXPECT_EQ(message.refusalStatus(), 0u);
  }
}

TEST_P(KXXHeaderParseTest, RefusesMalformedAndOversizedRequestsWithBadRequest) {
  // 71680 bytes, enough to pass the limit of the head with this one value.
  const std::string longValue(70 * 1024, 'v');
  std::string manyFields = "GET / HTTP/1.1\r\n";
  // Fields X-0 to X-100 make 101, one more than is allowed.
  for (int index = 0; index < 101; ++index)
    manyFields += "X-" + std::to_string(index) + ": 1\r\n";
  manyFields += "\r\n";
  // Texts with a NUL are built with their length, such as 21 for the request line, because the
  // literal alone would end at the NUL. Many cases concern the length, since a wrong one would
  // shift where the next request starts. Twenty digits are refused although the value is just 1,
  // and a list "5, 5" is refused although two equal lines are accepted. 67108865 is one byte past
  // the body limit and fails on the number alone, before any body byte arrives.
  const std::pair<std::string, std::string> cases[] = {
      {"unknown method HEAD", "HEAD / HTTP/1.1\r\n\r\n"},
      {"unknown method PUT", "PUT /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"},
      {"a single word", "garbage\r\n\r\n"},
      {"binary first line", std::string("\x16\x03\x01\x02\x00", 5) + "\r\n"},
      {"NUL in the request line", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21)},
      {"NUL in a field", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26)},
      {"lone CR in a field", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n"},
      {"lone LF ends a line", "GET / HTTP/1.1\nHost: h\r\n\r\n"},
      {"DEL in a field", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n"},
      {"DEL inside a long value", "GET / HTTP/1.1\r\nX-Long-Value: abcdefgh\x7fijklmnop\r\n\r\n"},
      {"escape inside a long value",
       "GET / HTTP/1.1\r\nX-Long-Value: abcdefghijklmnopqrstu\x1bvwxyz\r\n\r\n"},
      {"space before the colon", "GET / HTTP/1.1\r\nContent-Type : text/html\r\n\r\n"},
      {"space inside a name", "GET / HTTP/1.1\r\nContent Length: 1\r\n\r\nx"},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nabcde"},
      {"length with inner blank", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n"},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nabcde"},
      {"twenty digits", "POST / HTTP/1.1\r\nContent-Length: 00000000000000000001\r\n\r\nx"},
      {"two differing lengths",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"any transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + longValue + "\r\n\r\n"},
      {"more than 100 fields", manyFields},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.first + " (" + modeName(GetParam()) + ")");
    KXXHeader message(kMethodPost, false, kProtocolHTTP);
    int headChecks = 0;
    EXPECT_EQ(feed(message, testCase.second, GetParam(), &headChecks), kFeedRefused);
    // Here the parser itself found the fault, so there is a status to answer with. When the head
    // check says no, the status stays 0.
    EXPECT_EQ(message.refusalStatus(), kStatusBadRequest);
    // A malformed head never gets as far as the head check, so that check can rely on a head that
    // was parsed to its end.
    EXPECT_EQ(headChecks, 0);
    // A refused message stays refused, whatever follows.
    message.body().Append("GET / HTTP/1.1\r\n\r\n");
    // The check passed here accepts everything, so only the state kept in the message can cause
    // the refusal.
    EXPECT_EQ(message.feedInput([](KXXHeader &) { return true; }), kFeedRefused);
  }
}

// A further TEST_P added to this class is run in all three modes without changes here.
INSTANTIATE_TEST_SUITE_P(FeedModes, KXXHeaderParseTest,
                         ::testing::Values(FeedMode::Whole, FeedMode::Pieces,
                                           FeedMode::ByteByByte));

TEST(KXXHeaderParseLimitsTest, AcceptsHeadsAtTheLimits) {
  std::string hundredFields = "GET / HTTP/1.1\r\n";
  // X-0 to X-99 are exactly 100 fields, the counterpart to the 101 that are refused above.
  for (int index = 0; index < 100; ++index)
    hundredFields += "X-" + std::to_string(index) + ": 1\r\n";
  hundredFields += "\r\n";
  KXXHeader fields(kMethodPost, false, kProtocolHTTP);
  EXPECT_EQ(feed(fields, hundredFields, FeedMode::Whole), kFeedComplete);

  const std::string prefix = "GET / HTTP/1.1\r\nX: ";
  const std::string suffix = "\r\n\r\n";
  // The limit covers the whole head, from the request line to the empty line at its end. The
  // prefix takes 19 bytes and the suffix 4, so the value is 23 bytes shorter than the limit and
  // the head fills it exactly.
  const std::string atLimit =
      prefix + std::string(kMaxHeadBytes - prefix.size() - suffix.size(), 'v') + suffix;
  KXXHeader head(kMethodPost, false, kProtocolHTTP);
  EXPECT_EQ(feed(head, atLimit, FeedMode::Whole), kFeedComplete);

  KXXHeader body(kMethodPost, false, kProtocolHTTP);
  // 67108864 is 64 times 1024 times 1024, the largest length accepted. No body byte has been sent,
  // so the parser waits for more instead of completing.
  EXPECT_EQ(feed(body, "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n", FeedMode::Whole),
            kFeedNeedMore);
  EXPECT_EQ(body.contentLength(), kMaxBodyBytes);
}

TEST(KXXHeaderParseLimitsTest, ADrippingClientIsRefusedOnceItsHeadPassesTheLimit) {
  KXXHeader message(kMethodPost, false, kProtocolHTTP);
  message.body().Append("GET / HTTP/1.1\r\nX: ");
  // Without a head check the parser goes on as if the head had been accepted.
  int result = message.feedInput(nullptr);
  std::uint64_t sent = 0;
  // The bound ends the loop even if the parser never refuses; the check below then fails and the
  // test does not hang.
  while (result == kFeedNeedMore && sent < 2 * kMaxHeadBytes) {
    message.body().Append("v", 1);
    ++sent;
    result = message.feedInput(nullptr);
  }
  EXPECT_EQ(result, kFeedRefused);
  EXPECT_EQ(message.refusalStatus(), kStatusBadRequest);
  // The line never ends, so the limit has to be applied while bytes come in and not when a line is
  // finished. At most one byte beyond it may have been stored.
  EXPECT_LE(message.body().WrittenSize(), kMaxHeadBytes + 1);
}

TEST(KXXHeaderParseTest2, AnAnswerWithMoreThanItsLengthIsTooMuch) {
  KXXHeader answer(kMethodPost, false, kProtocolHTTP);
  answer.body().Append("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nhi");
  // For a request the extra byte would start the next one. An answer has no successor in its
  // buffer, so a byte too many is refused, without a status to send back, and both bytes stay
  // readable in the body.
  EXPECT_EQ(answer.feedInput(nullptr), kFeedRefused);
  EXPECT_EQ(answer.kind(), kKindAnswer);
  EXPECT_EQ(answer.refusalStatus(), 0u);
  EXPECT_EQ(answer.body().UnreadText(), "hi");
  EXPECT_EQ(answer.bodyState(), kFeedRefused);
}

TEST(KXXHeaderParseTest2, HeadCheckThatRefusesClosesWithoutAnAnswer) {
  KXXHeader message(kMethodPost, false, kProtocolHTTP);
  int headChecks = 0;
  // The head ends with the very last byte, so a count of one also shows that the check was not
  // asked while the head was still incomplete.
  EXPECT_EQ(feed(message, "GET /secret HTTP/1.1\r\n\r\n", FeedMode::ByteByByte, &headChecks, false),
            kFeedRefused);
  EXPECT_EQ(headChecks, 1);
  // With no status set, the caller has nothing to answer and can only close the connection.
  EXPECT_EQ(message.refusalStatus(), 0u);
  EXPECT_EQ(message.path(), "/secret"); // what was parsed is kept
}

TEST(KXXHeaderParseTest2, PipelinedRequestsAreParsedOneAfterTheOther) {
  const std::string stream = "POST /first HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                             "GET /second?n=2 HTTP/1.1\r\n\r\n"
                             "GET /third HTTP/1.1\r\nConnection: close\r\n\r\n";
  std::vector<std::string> paths;
  // One message holds one request. The buffer of its body is also where the raw input goes, so the
  // surplus of one message can be handed directly to the next as its input.
  auto message = std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP);
  message->body().Append(stream);
  while (message) {
    ASSERT_EQ(message->feedInput(nullptr), kFeedComplete);
    paths.push_back(message->path());
    if (!message->hasSurplusInput())
      break;
    auto next = std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP);
    // The surplus lives in the old message and has to be moved out before that message is replaced
    // below.
    message->takeSurplusInput(next->body());
    EXPECT_FALSE(message->hasSurplusInput());
    message = std::move(next);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/first", "/second", "/third"}));
  // The loop leaves by break before the message is replaced, so this is still the third request,
  // the one that asked to close.
  EXPECT_TRUE(message->closeRequested());
}

TEST(KXXHeaderParseTest2, QueryBecomesFormBlocksOfAGet) {
  KXXHeader message(kMethodPost, false, kProtocolHTTP);
  // Five pieces that differ in form: two plain pairs, one of them escaped, a name without an
  // equals sign, a name with an empty value, and a value without a name.
  ASSERT_EQ(feed(message, "GET /a?x=1&y=%41&flag&x2=&=v HTTP/1.1\r\n\r\n", FeedMode::Whole),
            kFeedComplete);
  ASSERT_EQ(message.blocks().size(), 4u);
  std::string value;
  EXPECT_TRUE(message.getFormValue("x", value));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(message.getFormValue("y", value));
  EXPECT_EQ(value, "A");
  EXPECT_TRUE(message.getFormValue("x2", value));
  EXPECT_EQ(value, "");
  // A name without an equals sign is not found at all, while "x2=" is found with an empty value.
  // Callers can thus tell the two apart by the result, not by the text.
  EXPECT_FALSE(message.getFormValue("flag", value));
  // Numbers count from 0 in the order of the query and lead to the same blocks as the names.
  EXPECT_EQ(message.byNumber().find("0"), message.byName().find("x"));
  EXPECT_EQ(message.byNumber().find("1"), message.byName().find("y"));
  EXPECT_EQ(message.queryByName().size(), 3u);
  // The words of the first line are kept among the fields, with the target as it was sent, query
  // and escapes included. A field name ends at its first colon, so no header line can spell this
  // key.
  EXPECT_EQ(message.fields()[":first:"],
            (KXFieldValues{"GET", "/a?x=1&y=%41&flag&x2=&=v", "HTTP/1.1"}));
}

TEST(KXXHeaderParseTest2, ParseQueryBlocksKeepsTheQuestionMark) {
  KXXHeader message(kMethodGet, false, kProtocolHTTP);
  // This direct call differs from the parsing of a head in three ways: the query keeps its
  // question mark, a name without an equals sign is found with an empty value, and no numbers are
  // given to the blocks.
  message.parseQueryBlocks("/p?a=1&b");
  EXPECT_EQ(message.kind(), kKindRequest);
  EXPECT_EQ(message.query(), "?a=1&b");
  std::string value;
  EXPECT_TRUE(message.getFormValue("a", value));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(message.getFormValue("b", value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(message.byNumber().size(), 0u);
}

namespace {

// Feeds a request in pieces of `step` bytes; the head check tells whether the body is wanted.
int feedRequest(KXXHeader &message, const std::string &bytes, std::size_t step, bool bodyWanted) {
  const auto check = [bodyWanted](KXXHeader &head) {
    // The wish has to be stated in the head check, which runs after the head is parsed and before
    // the body is dealt with; there the message can still choose whether to keep or to drop the
    // bytes.
    head.setBodyWanted(bodyWanted);
    return true;
  };
  int result = kFeedNeedMore;
  // Unlike feed, this stops at the first decision. Bytes after the deciding piece are not passed
  // on, so a following request is complete only if it lies within that piece.
  for (std::size_t position = 0; position < bytes.size() && result == kFeedNeedMore;
       position += step) {
    message.body().Append(bytes.substr(position, step));
    result = message.feedInput(check);
  }
  return result;
}

std::string readAll(KXStringBuf &buffer) {
  std::string text;
  for (;;) {
    text += buffer.UnreadText();
    // What was read is consumed before the refill, so no bytes are returned twice. A body in a
    // file may arrive in several portions; the loop ends when no more is to come or a refill
    // brings nothing.
    buffer.Consume(buffer.Size());
    if (!buffer.MoreToCome() || !buffer.Refill())
      return text;
  }
}

} // namespace

TEST(KXXHeaderBodyTest, ABodyNobodyWantsIsCountedAndDroppedAndTheNextRequestKept) {
  const std::string body(3 * 1024 * 1024, 'd');
  // The head takes 52 bytes, so the body ends at byte 3145780 and the 22 bytes of the next request
  // end at 3145802. With steps of 1000 the last piece starts at 3145000 and brings both ends; the
  // other two steps do so as well.
  for (const std::size_t step : {std::size_t(1000), std::size_t(65536), body.size() * 2}) {
    SCOPED_TRACE(step);
    KXXHeader message(kMethodPost, false, kProtocolHTTP);
    ASSERT_EQ(
        feedRequest(message,
                    "POST /file.txt HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body + "GET /next HTTP/1.1\r\n\r\n",
                    step, false),
        kFeedComplete);
    EXPECT_EQ(message.body().Size(), 0u);
    EXPECT_FALSE(message.bodyInFile());
    // The bytes are counted although none is kept, because the count is what finds the end of the
    // body and the start of the next request.
    EXPECT_EQ(message.receivedBodyBytes(), body.size());
    EXPECT_EQ(message.bodyState(), kFeedComplete);
    // The counter is shared by all messages of the process, so a zero also depends on earlier
    // tests having released theirs.
    EXPECT_EQ(KXXHeader::MemoryBodyBytes(), 0u);
    KXXHeader next(kMethodPost, false, kProtocolHTTP);
    message.takeSurplusInput(next.body());
    EXPECT_EQ(next.feedInput(nullptr), kFeedComplete);
    EXPECT_EQ(next.path(), "/next");
  }
}

TEST(KXXHeaderBodyTest, ALargeBodyGoesToAFileThatTheFormParserAndAProgramRead) {
  const std::string value(2 * 1024 * 1024, 'v');
  const std::string body = "a=" + value + "&vorkaid=page%201";
  KXXHeader message(kMethodPost, false, kProtocolHTTP);
  ASSERT_EQ(feedRequest(message,
                        "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        100000, true),
            kFeedComplete);
  EXPECT_TRUE(message.bodyInFile());
  EXPECT_EQ(message.body().Size(), 0u);
  // Once the body has moved to its file, it no longer counts against the shared memory budget.
  EXPECT_EQ(KXXHeader::MemoryBodyBytes(), 0u);
  // Completing the input does not split the body into form values; that takes this separate call,
  // which reads the file here.
  ASSERT_EQ(message.parseBody(), kFeedComplete);
  std::string field;
  ASSERT_TRUE(message.getFormValue("vorkaid", field));
  EXPECT_EQ(field, "page 1");
  ASSERT_TRUE(message.getFormValue("a", field));
  EXPECT_EQ(field, value);
  // The large value is read from the file when asked for, not copied; a small one is copied.
  EXPECT_FALSE(message.blockByName("a")->data);
  EXPECT_TRUE(message.blockByName("a")->source);
  EXPECT_TRUE(message.blockByName("vorkaid")->data);
  // Hands the file over, after which the message no longer reports a body in a file.
  auto file = message.takeBodyFile();
  ASSERT_TRUE(file);
  EXPECT_FALSE(message.bodyInFile());
  // The form parser has already gone through the file, yet the new owner still reads the body from
  // its first byte.
  EXPECT_EQ(readAll(*file), body);
}

TEST(KXXHeaderBodyTest, ALargePartOfAMultipartBodyInAFileIsReadFromThereWhenAskedFor) {
  std::string content;
  // The repeating alphabet makes a wrong offset visible: content read one byte too early or too
  // late differs, which a run of equal letters would hide.
  for (int index = 0; index < 300000; ++index)
    content += static_cast<char>('a' + index % 26);
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"upload\"; "
                           "filename=\"f.bin\"\r\n\r\n" +
                           content +
                           "\r\n--B\r\nContent-Disposition: form-data; name=\"small\"\r\n\r\n"
                           "tiny\r\n--B--\r\n";
  // The padding stands after the closing delimiter, where it belongs to no part. It counts towards
  // the length and pushes the body into a file without changing the values.
  const std::string padding(2u << 20, 'p');
  const std::string padded = body + padding; // past the size kept in memory
  KXXHeader message(kMethodPost, false, kProtocolHTTP);
  ASSERT_EQ(feedRequest(message,
                        "POST /x HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                        "Content-Length: " +
                            std::to_string(padded.size()) + "\r\n\r\n" + padded,
                        65536, true),
            kFeedComplete);
  ASSERT_TRUE(message.bodyInFile());
  ASSERT_EQ(message.parseBody(), kFeedComplete);
  const KXHTTPMessageBlock *upload = message.blockByName("upload");
  ASSERT_NE(upload, nullptr);
  // No copy is held for the large part; value() fetches it from the file on each request.
  EXPECT_FALSE(upload->data);
  EXPECT_EQ(upload->value(), content);
  EXPECT_EQ(upload->attributes.at("filename"), "f.bin");
  std::string small;
  ASSERT_TRUE(message.getFormValue("small", small));
  EXPECT_EQ(small, "tiny");
  // The values stay readable after the body's file has gone to a program.
  message.takeBodyFile();
  EXPECT_EQ(upload->value(), content);
}

TEST(KXXHeaderBodyTest, SmallBodiesStayInMemoryWithinTheirBudget) {
  // Exactly the largest size that may stay in memory, so only the shared budget can send one of
  // these bodies to a file.
  const std::string body(kMemoryBodyBytes, 'm');
  const std::string request =
      "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<KXXHeader>> held;
  const std::size_t fitting = kMemoryBodyBudget / kMemoryBodyBytes;
  // The comparison with "less than or equal" adds one body more than fits. If the budget held 8,
  // indexes 0 to 7 would stay in memory and index 8 would go to a file. The vector keeps all
  // messages alive, since a destroyed one would give its share back.
  for (std::size_t index = 0; index <= fitting; ++index) {
    held.push_back(std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP));
    ASSERT_EQ(feedRequest(*held.back(), request, request.size(), true), kFeedComplete);
    SCOPED_TRACE(index);
    // Once the budget is spent, the next body goes to a file.
    EXPECT_EQ(held.back()->bodyInFile(), index == fitting);
    EXPECT_EQ(held.back()->receivedBodyBytes(), body.size());
  }
  // The last body lies in a file and is not counted.
  EXPECT_EQ(KXXHeader::MemoryBodyBytes(), fitting * kMemoryBodyBytes);
  // Destroying the messages is what returns their bytes to the budget; without that, later bodies
  // would go to files.
  held.clear();
  EXPECT_EQ(KXXHeader::MemoryBodyBytes(), 0u);
}
