#include "outgoing/kxtransceiverclientwebclient.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "common/kxtransceiver_testing.h"

namespace {

// An answer as the HTTP server assembles it from the bytes received.
std::shared_ptr<KXXHeader> receivedAnswer(const std::string &body) {
  auto answer = std::make_shared<KXXHeader>(kMethodPost, false, kProtocolHTTP);
  std::lock_guard<std::mutex> lock(answer->mutex());
  answer->body().Append("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
  EXPECT_EQ(answer->feedInput([](KXXHeader &) { return true; }), kFeedComplete);
  return answer;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    result.push_back(line);
  return result;
}

class KXTransceiverClientWEBClientTest : public ::testing::Test {
protected:
  // Without an engine every request is recorded under the empty id.
  std::string sendPage(const std::string &url) {
    request_ = std::make_shared<KXXHeader>(kMethodGet, false, kProtocolHTTP);
    request_->fromURL(url, "");
    return client_.sendRequest(request_, true);
  }

  kxtest::EventRecorder events_;
  KXTransceiverClientWEBClient client_{events_.callback(), {}};
  std::shared_ptr<KXXHeader> request_;
};

TEST_F(KXTransceiverClientWEBClientTest, RecordsTheRequestUntilItsAnswerComes) {
  const std::string id = sendPage("http://example.test/dir/page.html");
  EXPECT_EQ(id, "");
  EXPECT_EQ(client_.requestHead(id), "GET /dir/page.html HTTP/1.1\r\nHost: example.test\r\n"
                                     "User-Agent: drenwal/1.28.1(96)\r\n\r\n");
  EXPECT_EQ(client_.answerHead(id), "");
  EXPECT_EQ(client_.imageList(id), "");
  EXPECT_FALSE(client_.isDone(id));
  // Recording the head leaves the request ready to be written.
  EXPECT_TRUE(request_->isReadyToWrite());

  const std::string page = "<p>x</p>";
  auto answer = receivedAnswer(page);
  EXPECT_TRUE(client_.onHTTPAnswer(id, *answer));
  EXPECT_TRUE(answer->isAnswered());
  EXPECT_TRUE(client_.isDone(id));
  EXPECT_EQ(client_.answerHead(id), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
  EXPECT_EQ(client_.answerBody(id), page);
  EXPECT_EQ(client_.requestHead(id).rfind("GET /dir/page.html", 0), 0u);
  EXPECT_EQ(client_.imageList(id), "AA noch nix fertig : nixda\n");

  client_.forget(id);
  EXPECT_FALSE(client_.isDone(id));
  EXPECT_EQ(client_.answerBody(id), "");
  EXPECT_EQ(client_.requestHead(id), "");
}

TEST_F(KXTransceiverClientWEBClientTest, ListsImagesOfThePageResolvedAgainstTheRequest) {
  const std::string id = sendPage("http://example.test/dir/page.html");
  const std::string page = "<html><body><img src=\"a.png\"/> text <img src=\"/top/b.png\" />"
                           "<img src=\"http://other.test/c.png\"/><img src=\"unclosed.png\"></body>"
                           "</html>";
  auto answer = receivedAnswer(page);
  client_.onAnswer(id, *answer);
  const auto list = lines(client_.imageList(id));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].rfind(std::to_string(page.find("<img src=\"a.png")) + ":", 0), 0u) << list[0];
  std::vector<std::string> sources;
  for (const std::string &line : list)
    sources.push_back(line.substr(line.find(" : ") + 3));
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"http://example.test:80/dir/a.png",
                                               "http://example.test:80/top/b.png",
                                               "http://other.test:80/c.png", "nixda"}));
}

TEST_F(KXTransceiverClientWEBClientTest, AnswerForAnUnknownIdIsOnlyMarkedAnswered) {
  auto answer = receivedAnswer("body");
  EXPECT_TRUE(client_.onAnswer("nobody", *answer));
  EXPECT_TRUE(answer->isAnswered());
  EXPECT_FALSE(client_.isDone("nobody"));
  EXPECT_EQ(answer->body().UnreadText(), "body");
}

} // namespace
