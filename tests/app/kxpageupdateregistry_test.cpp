// Tests of the page updates: the update script, poll answers, response functions and their
// results, posted elements, and failures of a response function.
#include "app/kxpageupdateregistry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "app/kxpage_testing.h"
#include "app/kxscenario.h"

namespace {

using kxtest::multipartRequest;

// The complete answer to a poll that has no response function. It is compared as a whole, so a
// change in line breaks or attribute order fails the tests. The value "sim" of quorvfim tells the
// page to stop polling, while "nao" tells it to poll again after quorvupdatetime.
const std::string kPlainAnswer = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
                                 "</head>\n<body>\n<div id=\"novidade\" quorvfim=\"sim\" "
                                 "quorvref=\"_none_\" quorvupdatetime=\"500\"></div>\n</body>\n"
                                 "</html>";

class KXPageUpdateRegistryTest : public kxtest::PageFixture {
protected:
  // An empty reference leaves the field out altogether, so the test covers a request without it.
  // The command is also passed as an argument, because that is what the context routes by.
  kxtest::WrittenAnswer poll(const std::string &reference) {
    kxtest::Fields fields{{"vorkacommand", "quorvupdate"}, {"vorkaid", "k1"}};
    if (!reference.empty())
      fields.emplace_back("reference", reference);
    auto request = multipartRequest("/", fields);
    return dispatch(*request, "quorvupdate");
  }

  KXPageUpdateRegistry &registry() { return context_->UpdateRegistry(); }
};

TEST(WriteUpdateScriptTest, StartsWithTheContextIdAndThePageName) {
  const std::string script = WriteUpdateScript("k1", "/");
  // rfind with position 0 can match only at the start of the text, so this is a prefix test.
  EXPECT_EQ(script.rfind("vorkaid = \"k1\";\nquorvupdatepagename = \"/\";\n\n", 0), 0u);
  EXPECT_NE(script.find("function quorvupdate(reference)"), std::string::npos);
  EXPECT_NE(script.find("\"vorkacommand\", \"quorvupdate\""), std::string::npos);
  // Without any "</" the script can stand inside a script element and not end it early.
  EXPECT_EQ(script.find("</"), std::string::npos);

  const std::string hostile = WriteUpdateScript("k\"1\n</script>", "/x\"");
  // The line break in the id is expected as the two characters \n; a real line break would cut the
  // JavaScript string in two.
  EXPECT_EQ(hostile.rfind(
                "vorkaid = \"k\\\"1\\n<\\/script>\";\nquorvupdatepagename = \"/x\\\"\";\n\n", 0),
            0u);
}

TEST_F(KXPageUpdateRegistryTest, APollWithoutAResponseFunctionGetsThePlainAnswer) {
  for (const char *reference : {"", "_job*unknown"}) {
    SCOPED_TRACE(reference);
    const kxtest::WrittenAnswer answer = poll(reference);
    EXPECT_EQ(answer.body, kPlainAnswer);
    EXPECT_TRUE(answer.hasField("Content-Type: text/html; charset=utf-8"));
  }
  EXPECT_EQ(registry().TakeAnswer("_job*unknown"), "");
  // Called directly, the registry tells an unknown reference by -2; a poll turns that into the
  // plain answer.
  EXPECT_EQ(registry().CallResponseFunction("_job*unknown"), -2);
}

TEST_F(KXPageUpdateRegistryTest, TheResponseFunctionDecidesWhetherAndWhenThePagePollsAgain) {
  int calls = 0;
  registry().RegisterResponseFunction("owner", "_job*r", [&](const std::string &reference) {
    EXPECT_EQ(reference, "_job*r");
    // The first two calls return 250, which becomes quorvupdatetime with quorvfim "nao". The third
    // returns 0, which gives "sim" and the default 500.
    return ++calls < 3 ? 250L : 0L;
  });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_NE(poll("_job*r").body.find("<div id=\"novidade\" quorvfim=\"nao\" quorvref=\"_job*r\" "
                                       "quorvupdatetime=\"250\"></div>"),
              std::string::npos);
  }
  EXPECT_NE(poll("_job*r").body.find("<div id=\"novidade\" quorvfim=\"sim\" quorvref=\"_job*r\" "
                                     "quorvupdatetime=\"500\"></div>"),
            std::string::npos);
  EXPECT_EQ(calls, 3);
  // Finished: forgotten.
  EXPECT_EQ(poll("_job*r").body, kPlainAnswer);
  EXPECT_EQ(calls, 3);
}

TEST_F(KXPageUpdateRegistryTest, PostedElementsReplaceTheContentOfTheirTargets) {
  registry().RegisterResponseFunction("owner", "_job*r", [this](const std::string &reference) {
    auto *span = new KXHTML_span2();
    span->appendText("done & [[x]]");
    // The response function calls back into the registry while the registry is calling it. Both
    // calls are on one thread, which the recursive mutex allows.
    registry().PostElement(reference, "status", span);
    return 0L;
  });
  const std::string body = poll("_job*r").body;
  // The posted element is wrapped in a div with its target's id. The text arrives unescaped and
  // unexpanded, and it is still sent although the function returned 0 and so ended the polling.
  EXPECT_NE(
      body.find("quorvupdatetime=\"500\">\n<div id=\"status\"><span>done & [[x]]</span></div>\n"
                "</div>"),
      std::string::npos)
      << body;
}

TEST_F(KXPageUpdateRegistryTest, TwoReferencesOfOnePagePollSideBySide) {
  registry().RegisterResponseFunction("owner", "_job*a", [](const std::string &) { return 100L; });
  registry().RegisterResponseFunction("owner", "_job*b", [](const std::string &) { return 0L; });
  EXPECT_NE(poll("_job*b").body.find("quorvfim=\"sim\" quorvref=\"_job*b\""), std::string::npos);
  EXPECT_NE(
      poll("_job*a").body.find("quorvfim=\"nao\" quorvref=\"_job*a\" quorvupdatetime=\"100\""),
      std::string::npos);
  // The other reference has already ended and been forgotten, and this one must go on being
  // answered.
  EXPECT_NE(poll("_job*a").body.find("quorvref=\"_job*a\""), std::string::npos);

  // In the browser each chain keeps its own request and timer: the browser test shows it.
}

TEST_F(KXPageUpdateRegistryTest, ARecordWithoutAFunctionEndsThePolling) {
  EXPECT_EQ(KXRequest_t().responsefunction("r"), -3);
  // The default function of a record returns -3. A negative value ends the polling just as 0 does,
  // and the reference is forgotten afterwards.
  registry().RegisterResponseFunction("owner", "_job*r", KXRequest_t().responsefunction);
  EXPECT_NE(poll("_job*r").body.find("quorvfim=\"sim\" quorvref=\"_job*r\""), std::string::npos);
  EXPECT_EQ(poll("_job*r").body, kPlainAnswer);
}

TEST_F(KXPageUpdateRegistryTest, ForgottenFunctionsAreNotCalled) {
  registry().RegisterResponseFunction("owner", "_job*r", [](const std::string &) { return 5L; });
  // MarkReference answers true while a function is registered, which gives the check after
  // forgetting something to differ from.
  EXPECT_TRUE(registry().MarkReference("_job*r"));
  registry().ForgetResponseFunction("_job*r");
  EXPECT_FALSE(registry().MarkReference("_job*r"));
  EXPECT_EQ(poll("_job*r").body, kPlainAnswer);
}

// A failing response function leaves the registry usable from every thread.
TEST_F(KXPageUpdateRegistryTest, AFailingResponseFunctionReleasesTheLock) {
  registry().RegisterResponseFunction(
      "owner", "_job*r", [](const std::string &) -> long { throw std::runtime_error("broken"); });
  // The poll runs on its own thread because the mutex is recursive. Had this thread polled and
  // left it locked, try_to_lock below would succeed anyway and hide the fault.
  std::thread poller([this] {
    auto request = multipartRequest("/", {{"reference", "_job*r"}});
    auto response = request->makeResponse();
    EXPECT_THROW(context_->DispatchRequest(*request, *response, "quorvupdate"), std::runtime_error);
  });
  poller.join();
  std::unique_lock<std::recursive_mutex> lock(registry().Mutex(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  // The throwing function is removed by hand, so that the next poll gets the plain answer and does
  // not call it again.
  registry().ForgetResponseFunction("_job*r");
  EXPECT_EQ(poll("_job*r").body, kPlainAnswer);
}

} // namespace
