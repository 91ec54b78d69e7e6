// Tests of the message model: defaults, tables, URL parts, bodies, routes and endpoint settings.
#include "http/kxxheader.h"

#include <gtest/gtest.h>

#include "core/kxexception.h"

// The starting status is the internal error, so a message whose status nobody sets goes out as a
// 500 and not as a success. Readiness hangs on the state here: setting it to complete is enough,
// with no body and no status given.
TEST(KXXHeaderTest, NewMessageDefaults) {
  KXXHeader message(kMethodPost, false, kProtocolHTTP);
  EXPECT_EQ(message.version(), "1.1");
  EXPECT_EQ(message.status(), kStatusInternalError);
  EXPECT_EQ(message.kind(), kKindUnknown);
  EXPECT_FALSE(message.hasBody());
  EXPECT_TRUE(message.isInHead());
  EXPECT_FALSE(message.isReadyToWrite());
  message.setState(kMessageStateComplete);
  EXPECT_TRUE(message.isReadyToWrite());
  EXPECT_FALSE(message.reservedTest());
  EXPECT_EQ(message.protocol(), kProtocolHTTP);
}

// 299 is missing from the table, so setStatus leaves the old value in place instead of storing it
// or throwing. The loop then feeds back each key of the table, which keeps the table and the check
// in step.
TEST(KXXHeaderTest, SetStatusTakesOnlyCodesOfTheTable) {
  KXXHeader message(kMethodAnswer, false, kProtocolHTTP);
  message.setStatus(299);
  EXPECT_EQ(message.status(), kStatusInternalError);
  for (const auto &entry : KXXHeader::reasonPhrases()) {
    message.setStatus(entry.first);
    EXPECT_EQ(message.status(), entry.first);
  }
  EXPECT_EQ(KXXHeader::reasonPhrases().size(), 12u);
  EXPECT_EQ(KXXHeader::reasonPhrases().at(100), "Continue");
  EXPECT_EQ(KXXHeader::reasonPhrases().at(302), "Found");
  EXPECT_EQ(KXXHeader::reasonPhrases().at(503), "Service Unavailable");
  EXPECT_EQ(KXXHeader::reasonPhrases().at(504), "Gateway Timeout");
  EXPECT_EQ(KXXHeader::reasonPhrases().at(303), "Redirect");
  EXPECT_EQ(KXXHeader::reasonPhrases().at(500), "Internal Error");
  EXPECT_EQ(KXXHeader::methodTable(),
            (std::map<std::string, int>{{"NONE", 0}, {"GET", 1}, {"POST", 2}, {"ANSWER", 3}}));
}

TEST(KXXHeaderTest, ProtocolNames) {
  // Numbers without a name of their own, such as 5, 0 and 42, fall back to "unknown".
  const std::pair<int, std::string> cases[] = {{3, "http"},    {4, "https"},   {6, "vorka"},
                                               {7, "vorkas"},  {9, "socket"},  {5, "unknown"},
                                               {0, "unknown"}, {42, "unknown"}};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.first);
    EXPECT_EQ(KXXHeader::protocolName(testCase.first), testCase.second);
  }
}

TEST(KXXHeaderTest, PathDirectoryAndFileName) {
  // The directory comes without its outer slashes: "/a/b/c.html" splits into "a/b" and "c.html". A
  // path with no slash, such as "plain", gives neither part, and one that ends in a slash has an
  // empty file name.
  const struct {
    std::string path, directory, fileName;
  } cases[] = {{"/a/b/c.html", "a/b", "c.html"},
               {"/index.html", "", "index.html"},
               {"", "", ""},
               {"plain", "", ""},
               {"/dir/", "dir", ""}};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.path);
    KXXHeader message(kMethodGet, false, kProtocolHTTP);
    message.path() = testCase.path;
    EXPECT_EQ(message.pathDirectory(), testCase.directory);
    EXPECT_EQ(message.pathFileName(), testCase.fileName);
  }
}

TEST(KXXHeaderTest, UrlIsEmptyWithoutHost) {
  KXXHeader message(kMethodGet, false, kProtocolHTTPS);
  EXPECT_EQ(message.url(), "");
  // The host alone decides whether there is a URL. The port is printed even while it is unset,
  // hence ":0".
  message.host() = "h";
  EXPECT_EQ(message.url(), "https://h:0");
}

TEST(KXXHeaderTest, FieldsRoutesAndBodies) {
  KXXHeader message(kMethodAnswer, false, kProtocolHTTP);
  message.addField("a", "1");
  message.addField("a", "2");
  message.addField("", "x");
  message.addField("b", "");
  EXPECT_EQ(message.field("a"), (KXFieldValues{"1", "2"}));
  // An empty value is not stored, so "b" stays unknown. Asking with field("b") first would spoil
  // this check, because that call creates the name.
  EXPECT_FALSE(message.hasField("b"));
  EXPECT_TRUE(message.field("c").empty());
  EXPECT_TRUE(message.hasField("c")); // field() inserts the name

  message.addRoute("s");
  message.addRoute("c");
  EXPECT_EQ(message.routeEntry(1), "c");
  // An index past the end gives an empty string, not a failure.
  EXPECT_EQ(message.routeEntry(5), "");

  // setBody appends, and it also moves the status from 500 to 200 and the state to complete. Code
  // that wants another status has to set it afterwards.
  message.setBody("one ");
  message.setBody("two");
  EXPECT_EQ(message.body().UnreadText(), "one two");
  EXPECT_EQ(message.status(), kStatusOK);
  EXPECT_EQ(message.state(), kMessageStateComplete);
  // Ownership of the buffer passes to the caller and the message is left without a body. Taking
  // again gives an empty buffer, not null, so the result can be dereferenced.
  std::unique_ptr<KXStringBuf> taken = message.takeBody();
  EXPECT_EQ(taken->UnreadText(), "one two");
  EXPECT_FALSE(message.hasBody());
  EXPECT_EQ(message.takeBody()->Size(), 0u);
}

TEST(KXXHeaderTest, BodyStateComparesTheUnreadBodyWithContentLength) {
  const std::pair<std::string, int> cases[] = {{"abc", kFeedNeedMore}, {"abcde", kFeedComplete}};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.first);
    KXXHeader message(kMethodPost, false, kProtocolHTTP);
    // The raw bytes go straight into the body buffer, and feedInput(nullptr) parses what is
    // already there. Once the head is consumed, 3 of 5 announced bytes need more input, while 5 of
    // 5 are complete.
    message.body().Append("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n" + testCase.first);
    message.feedInput(nullptr);
    EXPECT_EQ(message.bodyState(), testCase.second);
  }
}

TEST(KXXHeaderTest, BlockIndexGivesTheLaterBlockOfAName) {
  KXHTTPMessageBlock first;
  KXHTTPMessageBlock second;
  // The index stores addresses, not blocks, so the blocks must outlive it. A copy of the index
  // therefore finds the very same block.
  KXHTTPMessageBlockDisposition index;
  index.set("n", &first);
  index.set("n", &second);
  EXPECT_EQ(index.find("n"), &second);
  EXPECT_EQ(index.find("m"), nullptr);
  const KXHTTPMessageBlockDisposition copy = index;
  EXPECT_EQ(copy.find("n"), &second);
  EXPECT_EQ(first.attributes.at("mimetype"), "application/octet-stream");
  EXPECT_EQ(first.attributes.at("name"), "");
}

TEST(KXXHeaderTest, ServerHeaderSettings) {
  KXXServerHeader header(kProtocolHTTPS);
  // A second value under the same name replaces the first. The default passed to GetServerSetting
  // counts only for a name that was never set, as with "tcp_address".
  header.setSetting("tcp_port", "8001");
  header.setSetting("tcp_port", "8002");
  EXPECT_EQ(GetServerSetting(header, "tcp_port", "2098"), "8002");
  EXPECT_EQ(GetServerSetting(header, "tcp_address", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(header.method(), kMethodPost);
  EXPECT_EQ(header.protocol(), kProtocolHTTPS);
  EXPECT_EQ(header.server(), nullptr);
  header.stopServer(); // without a server: nothing
}

TEST(KXXHeaderTest, RequestHeaderStartsInStateOneAndRefusesOpenContent) {
  KXXRequestHeader request(kMethodGet, false, kProtocolHTTP);
  EXPECT_EQ(request.state(), 1);
  EXPECT_EQ(request.status(), kStatusOK);
  // The refusal comes from the constructor, so reaching ADD_FAILURE means that it accepted the
  // open content flag.
  try {
    KXXRequestHeader open(kMethodGet, true, kProtocolHTTP);
    ADD_FAILURE() << "no exception";
  } catch (const KXException &error) {
    EXPECT_STREQ(error.what(), "_opencontent not yet implemented");
  }
}

TEST(KXXHeaderTest, ResponseHeaderKeepsTheContextToClose) {
  KXXResponseHeader answer(kMethodAnswer, false, kProtocolHTTP);
  EXPECT_EQ(answer.kontextToClose().kontextName, "");
  EXPECT_EQ(answer.kontextToClose().kontext, nullptr);
  // The name is kept even when the context pointer is null.
  answer.setKontextToClose("page", nullptr);
  EXPECT_EQ(answer.kontextToClose().kontextName, "page");
}
