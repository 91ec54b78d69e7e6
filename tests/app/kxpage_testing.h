// Helpers of the page-context tests: an application with one page context, requests with form
// fields, and answers as the server writes them.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/kxhtmlkontextn.h"
#include "app/kxpersistentappstorage.h"
#include "app/kxstringstorage.h"
#include "app/kxvorkaapplication2.h"
#include "common/kxprinted.h"
#include "http/kxxheader.h"

namespace kxtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A POST of the fields as multipart/form-data to the path, parsed as the server parses it.
inline std::unique_ptr<KXXHeader> multipartRequest(const std::string &path, const Fields &fields) {
  std::string body;
  for (const auto &field : fields)
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field.first + "\"\r\n\r\n" +
            field.second + "\r\n";
  body += "--XyZ--\r\n";
  auto request = std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP);
  request->body().Append("POST " + path +
                         " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(request->feedInput(nullptr), kFeedComplete);
  request->parseBody();
  return request;
}

// An answer as the server writes it: the head, then the body.
struct WrittenAnswer {
  std::string head;
  std::string body;
  bool hasField(const std::string &line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

inline WrittenAnswer written(KXXResponseHeader &response) {
  WrittenAnswer answer;
  std::ostringstream head;
  response.writeHead(head);
  answer.head = head.str();
  if (response.hasBody())
    answer.body.assign(response.body().ReadPointer(),
                       static_cast<std::size_t>(response.body().Size()));
  return answer;
}

// An application without endpoints and one page context named "k1" (not registered; the
// fixture owns it). Page texts are given as resources and loaded with load().
class PageFixture : public ::testing::Test {
protected:
  // Loads the markup as the start page "page.html".
  void load(const std::string &markup) {
    resources_["page.html"] = KXStringStorage("page.html", KX_MIME_TYPE_TEXT_HTML, markup, false);
    ASSERT_TRUE(context_->LoadStartPage("page.html", resources_));
  }

  // The context's answer to a request, as written.
  WrittenAnswer dispatch(KXXHeader &request, const std::string &command = "") {
    auto response = request.makeResponse();
    context_->DispatchRequest(request, *response, command);
    return written(*response);
  }

  std::string page() { return context_->RenderDocument(); }

  KXPersistentAppStorage storage_;
  KXVorkaApplication2 application_{&storage_, {}, {{"no_browser_popup", "true"}}};
  std::map<std::string, std::string> options_;
  std::map<std::string, KXStringStorage> resources_;
  std::unique_ptr<KXHTMLKontextN> context_ =
      std::make_unique<KXHTMLKontextN>(&application_, "k1", 0, "", options_, nullptr);
};

} // namespace kxtest
