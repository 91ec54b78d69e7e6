// Tests of the page context: names, routing, command forms, the stamped context id, start pages,
// the page-update script, RainbowText, and what happens to widgets when the page goes.
#include "app/kxhtmlkontextn.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/kxpage_testing.h"
#include "common/kxtransceiver_testing.h"
#include "core/kxexception.h"
#include "html/kxhtml_text.h"

namespace {

using kxtest::Fields;
using kxtest::multipartRequest;
using kxtest::TempDirectory;

// The tests add handlers, options and pages freely, because the framework builds a new fixture
// object, and with it a new context_ named "k1", for each test.
class KXHTMLKontextNTest : public kxtest::PageFixture {};

TEST_F(KXHTMLKontextNTest, RefusesANullApplication) {
  try {
    // The check sits in the constructor, so no half-built context can exist. Only KXException is
    // caught here; another type of exception would fail the test as well.
    KXHTMLKontextN context(nullptr, "k", 0, "", options_, nullptr);
    FAIL() << "constructed without an application";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "App must be defined, but is nullptr");
  }
}

TEST_F(KXHTMLKontextNTest, NameIsTheFirstNameInNameOrder) {
  KXHTMLKontextN unnamed(&application_, "", 0, "", options_, nullptr);
  EXPECT_EQ(unnamed.Name(), "");
  // An empty name is dropped, not stored. If it were kept, it would sort before "a" and Name()
  // would stay "" however many real names followed.
  unnamed.AddName("");
  EXPECT_TRUE(unnamed.CopyNames().empty());
  // "b" goes in before "a" so that insertion order and name order disagree; the answer "a" can
  // then only come from sorting.
  unnamed.AddName("b");
  unnamed.AddName("a");
  EXPECT_EQ(unnamed.Name(), "a");
  EXPECT_EQ(unnamed.CopyNames().size(), 2u);
  EXPECT_EQ(context_->Name(), "k1");
}

TEST_F(KXHTMLKontextNTest, RequestsAreRoutedByHandlerPathThenPath) {
  std::string seen;
  // The handler writes to a local through a reference, so it may run only while this test body is
  // active. The command given to the dispatch arrives as its third argument.
  context_->Handlers()["/a"] = [&seen](KXXHeader &, KXXResponseHeader &response,
                                       std::string command) {
    seen = "a:" + command;
    response.setBody("A");
  };
  context_->Handlers()["/b"] = [&seen](KXXHeader &, KXXResponseHeader &response, std::string) {
    seen = "b";
    response.setBody("B");
  };

  auto byPath = multipartRequest("/a", {});
  EXPECT_EQ(dispatch(*byPath, "go").body, "A");
  EXPECT_EQ(seen, "a:go");

  auto byHandlerPath = multipartRequest("/a", {});
  // Both "/a" and "/b" have routes, so the answer shows which key is looked up first: the handler
  // path "/b" wins over the request path "/a".
  byHandlerPath->setHandlerPath("/b");
  EXPECT_EQ(dispatch(*byHandlerPath).body, "B");
  EXPECT_EQ(seen, "b");

  // No route: the answer stays as made, which the request handler reads as not handled.
  auto unknown = multipartRequest("/c", {});
  // The fixture's dispatch() returns only the written text, but this check needs the status and
  // the body flag of the response object, so the request is dispatched by hand.
  auto response = unknown->makeResponse();
  context_->DispatchRequest(*unknown, *response, "");
  EXPECT_EQ(response->status(), kStatusInternalError);
  EXPECT_FALSE(response->hasBody());
}

TEST_F(KXHTMLKontextNTest, TheRootPathAnswersTheWholePageAsHtml) {
  auto request = multipartRequest("/", {});
  // Without a loaded start page the root path is still a handled route: it answers 200 with an
  // empty body, unlike the unknown path in the routing test.
  const kxtest::WrittenAnswer empty = dispatch(*request);
  EXPECT_EQ(empty.body, "");
  EXPECT_NE(empty.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);

  load("<html><body><p>x</p></body></html>");
  auto again = multipartRequest("/", {});
  // The command "other" has no meaning for the root path, and the whole page comes back all the
  // same.
  const kxtest::WrittenAnswer answer = dispatch(*again, "other");
  EXPECT_EQ(answer.body, page());
  EXPECT_NE(answer.body.find("<p>x</p>"), std::string::npos);
  EXPECT_TRUE(answer.hasField("Content-Type: text/html; charset=utf-8"));
  EXPECT_TRUE(answer.hasField("X-Content-Type-Options: nosniff"));
  EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n"),
            std::string::npos);
}

TEST_F(KXHTMLKontextNTest, AddFormCommandWiresTheNamedControlToANewHiddenForm) {
  EXPECT_FALSE(context_->AddFormCommand("save", 0)); // no document yet
  load("<html><body><button name=\"save\">s</button></body></html>");

  // A name that no element carries gives false, the same result as having no document, so callers
  // can't tell the two cases apart by the return value.
  EXPECT_FALSE(context_->AddFormCommand("nothing", 0));
  ASSERT_TRUE(context_->AddFormCommand("save", 0));
  const std::string first = page();
  // The comparisons are on plain text, so the order of the attributes and the spacing must match
  // the printer exactly. The failed page is streamed out to make a mismatch readable.
  EXPECT_NE(first.find("onclick=\"javascript:document.forms['formcommand0'].submit();\""),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("<form action=\"save\" id=\"formcommand0\" method=\"POST\">"),
            std::string::npos)
      << first;
  // The hidden field carries the context's name, so a post of this form tells which page context
  // it belongs to.
  EXPECT_NE(first.find("<input name=\"vorkaid\" type=\"hidden\" value=\"k1\" />"),
            std::string::npos)
      << first;

  // The number in the form id is counted by the context and isn't the second argument: this call
  // passes 7, yet the form becomes formcommand1. A repeated call for one control therefore never
  // reuses an id.
  ASSERT_TRUE(context_->AddFormCommand("save", 7));
  EXPECT_NE(page().find("id=\"formcommand1\""), std::string::npos);
  EXPECT_NE(page().find("document.forms['formcommand1']"), std::string::npos);
}

TEST_F(KXHTMLKontextNTest, StampContextIdDefinesTheIdAndFillsEveryForm) {
  try {
    // Here a missing document is an exception, while AddFormCommand reports the same state by
    // returning false.
    context_->StampContextId("k1");
    FAIL() << "stamped without a document";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "the document can't be a nullptr");
  }

  // The two forms cover both branches. f1 already has a vorkaid input with an old value that must
  // be overwritten, and f2 has none and sits inside a div, so looking only at the direct children
  // of the body would miss it.
  load("<html><body><form id=\"f1\"><input name=\"vorkaid\" value=\"old\"/></form>"
       "<div><form id=\"f2\"></form></div></body></html>");
  context_->StampContextId("k1");
  const std::string once = page();
  EXPECT_NE(once.find("vorkaid=\"k1\";"), std::string::npos) << once;
  EXPECT_EQ(once.find("old"), std::string::npos) << once;
  // f1 kept its own input; f2 got a hidden one; both got the geometry.
  std::size_t vorkaids = 0, geometries = 0;
  // Each search starts one place after the last hit, so each input counts once. A total of 3 would
  // mean that f1 got a second input beside its own.
  for (std::size_t at = once.find("name=\"vorkaid\""); at != std::string::npos;
       at = once.find("name=\"vorkaid\"", at + 1))
    ++vorkaids;
  for (std::size_t at = once.find("name=\"vorkageometry\" type=\"hidden\" value=\"empty\"");
       at != std::string::npos; at = once.find("name=\"vorkageometry\"", at + 1))
    ++geometries;
  EXPECT_EQ(vorkaids, 2u);
  EXPECT_EQ(geometries, 2u);

  context_->StampContextId("k1");
  const std::string twice = page();
  // The inner find gives the first definition and the outer one searches behind it, so this holds
  // only if the second stamp added another definition to the script text.
  EXPECT_NE(twice.find("vorkaid=\"k1\";", twice.find("vorkaid=\"k1\";") + 1), std::string::npos);
  // From the body tag on, nothing may differ: a second stamp refills the inputs it finds and adds
  // no more of them. The extra definition must therefore stand before the body.
  EXPECT_EQ(twice.substr(twice.find("<body>")), once.substr(once.find("<body>")));
}

TEST_F(KXHTMLKontextNTest, StampedIdsCannotEndTheScript) {
  load("<html><body></body></html>");
  // The id holds two things that would break out: a quote, which ends the string, and a closing
  // script tag, at which an HTML parser ends the element even inside a quoted string. Escaping the
  // quote alone would not be enough.
  context_->StampContextId("a\"b</script><script>alert(1)");
  const std::string text = page();
  EXPECT_NE(text.find("vorkaid=\"a\\\"b<\\/script><script>alert(1)\";"), std::string::npos) << text;
  EXPECT_EQ(text.find("</script><script>alert"), std::string::npos);
}

TEST_F(KXHTMLKontextNTest, LoadStartPageExpandsResourcesAndReadsFilesBelowTheStartPath) {
  // The value must be in the storage before load(), since markers are replaced while the start
  // page is loaded and not when it is printed.
  storage_.SetTemplateValue("greeting", "Hello");
  load("<html><body><div id=\"s\">[[greeting]]</div></body></html>");
  EXPECT_NE(page().find("<div id=\"s\">Hello</div>"), std::string::npos) << page();

  TempDirectory directory;
  directory.write("pages/start.html", "<html><body><p>from file</p></body></html>");
  // The context was built with this map long ago and still sees the new entry, so it works on the
  // caller's map and not on a copy. The map must outlive the context.
  options_["startpath"] = directory.file("pages");
  ASSERT_TRUE(context_->LoadStartPage("start.html", resources_));
  EXPECT_NE(page().find("<p>from file</p>"), std::string::npos) << page();

  // Without the option the name is taken from the working directory, and the option appears.
  options_.erase("startpath");
  std::map<std::string, std::string> fresh;
  KXHTMLKontextN other(&application_, "k2", 0, "", fresh, nullptr);
  // True doesn't prove that a page was read: a name of acceptable form gives true even when no
  // such file exists.
  EXPECT_TRUE(other.LoadStartPage("no-such-page.html", resources_));
  ASSERT_EQ(fresh.count("startpath"), 1u);
  EXPECT_EQ(fresh["startpath"], "");
}

TEST_F(KXHTMLKontextNTest, LoadStartPageReadsNoFileOutsideTheStartPath) {
  TempDirectory directory;
  directory.write("secret.html", "<html><body>SECRET</body></html>");
  directory.write("pages/x/ok.html", "<html><body>fine</body></html>");
  options_["startpath"] = directory.file("pages");
  // The secret file really exists one level above the start path, so a name that got through would
  // show its text. "x/../../secret.html" goes down one level and up two, which a check of the
  // first path part alone would miss.
  const std::string names[] = {"../secret.html",
                               "x/../../secret.html",
                               directory.file("secret.html"),
                               "a b.html",
                               "x\\..\\..\\secret.html",
                               "",
                               "..",
                               "x/ok.html?"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(context_->LoadStartPage(name, resources_));
    // A refused name still leaves a document behind, so page() can be called after a failure.
    ASSERT_NE(context_->Document(), nullptr);
    EXPECT_EQ(page().find("SECRET"), std::string::npos);
    EXPECT_EQ(page().find("fine"), std::string::npos);
  }
  // The same context then accepts a name with a subdirectory, so the refusals above come from the
  // names and not from the slash or the option.
  EXPECT_TRUE(context_->LoadStartPage("x/ok.html", resources_));
  EXPECT_NE(page().find("fine"), std::string::npos);
}

TEST_F(KXHTMLKontextNTest, AttachUpdateScriptAddsTheScriptAndTheFirstPoll) {
  load("<html><head></head><body></body></html>");
  context_->AttachUpdateScript(context_->Document(), "k1", "_job*1");
  const std::string text = page();
  // The expected script is taken from WriteUpdateScript itself, so this checks only how it is
  // embedded and which arguments it gets: the id and the path "/".
  EXPECT_NE(text.find("<script>\n<!--\n" + WriteUpdateScript("k1", "/") + "\n//-->\n</script>"),
            std::string::npos);
  EXPECT_NE(text.find("<script async=\"yes\" type=\"text/javascript\">\n<!--\n\n"
                      "quorvupdate(\"_job*1\");\n//-->\n\n</script>"),
            std::string::npos)
      << text;

  // The reference is put into a script string as well, so it needs the same two escapes as a
  // stamped id: the quote and the slash of the closing tag.
  context_->AttachUpdateScript(context_->Document(), "k1", "x\");alert(1);</script>");
  EXPECT_NE(page().find("quorvupdate(\"x\\\");alert(1);<\\/script>\");"), std::string::npos);
}

TEST(RainbowTextTest, GivesOneColouredLinePerByte) {
  EXPECT_EQ(RainbowText(""), "");
  // A space becomes a non-breaking one and "<" an entity, and both still use up a colour, since
  // the colour depends on the position alone.
  EXPECT_EQ(RainbowText("a b<"),
            "<span style=\"color : #083cc1; font-style : oblique;\">a</span>\n"
            "<span style=\"color : #045c1e; font-style : oblique;\">&nbsp;</span>\n"
            "<span style=\"color : #ad6d14; font-style : oblique;\">b</span>\n"
            "<span style=\"color : #7b3b81; font-style : oblique;\">&lt;</span>\n");
  // Cutting off the output for "abcd" leaves the line of the fifth byte. Its position 4 leaves 0
  // when divided by the four colours, so it has the colour of "a" again.
  EXPECT_EQ(RainbowText("abcde").substr(RainbowText("abcd").size()),
            "<span style=\"color : #083cc1; font-style : oblique;\">e</span>\n");
}

// The widget records point into the document: replacing or destroying the document must not
// leave one behind (the address sanitizer build catches any use of a freed element).
TEST_F(KXHTMLKontextNTest, ReplacingTheDocumentForgetsItsWidgets) {
  load("<html><body><button id=\"b1\">b</button></body></html>");
  std::map<std::string, std::string> none;
  int calls = 0;
  KXWidgetManager &widgets = context_->WidgetManager();
  // A non-empty result means the handler was attached; the record now refers to the button of this
  // first document.
  ASSERT_NE(widgets.AttachHandler(
                "b1", context_.get(), "onclick",
                [&calls](std::string, KXXHeader &) {
                  ++calls;
                  return std::string("x();\n");
                },
                none),
            "");

  // The new page uses the id b1 again on purpose. A lookup in the document would find the new
  // button, so the empty results below show that the manager goes by its own records, and that
  // these went with the old page.
  load("<html><body><button id=\"b1\">new</button></body></html>");
  EXPECT_EQ(widgets.SetAttribute("b1", "title", "t"), "");
  EXPECT_EQ(widgets.SetInnerHTML("b1", "t"), "");
  EXPECT_EQ(widgets.RemoveElement("b1", context_.get()), "");
  auto post = multipartRequest("/vorkawidget.handler",
                               {{"vorkaaction", "onclick"}, {"vorkaactionelement", "b1"}});
  // A post for a forgotten widget is answered with a message and doesn't run the old handler,
  // although its function and counter still exist here.
  EXPECT_NE(dispatch(*post).body.find("was not found."), std::string::npos);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(page().find("vorkawidgethandler(this"), std::string::npos);

  // The new page meets the widget manager afresh: client installed again, handler works.
  ASSERT_NE(widgets.AttachHandler(
                "b1", context_.get(), "onclick",
                [&calls](std::string, KXXHeader &) {
                  ++calls;
                  return std::string();
                },
                none),
            "");
  EXPECT_NE(page().find("id=\"vorkawidgetform\""), std::string::npos);
  auto again = multipartRequest("/vorkawidget.handler",
                                {{"vorkaaction", "onclick"}, {"vorkaactionelement", "b1"}});
  dispatch(*again);
  // Both handlers raise the same counter, so exactly 1 means that the new one ran and the old one
  // did not.
  EXPECT_EQ(calls, 1);
}

TEST_F(KXHTMLKontextNTest, DestroyingAContextWithWidgetsAndModalsTouchesNoFreedElement) {
  load("<html><body><button id=\"b1\">b</button></body></html>");
  std::map<std::string, std::string> none;
  KXWidgetManager &widgets = context_->WidgetManager();
  widgets.AttachHandler(
      "b1", context_.get(), "onclick", [](std::string, KXXHeader &) { return std::string(); },
      none);
  // The div is handed over with the call and must not be deleted by the caller.
  widgets.ShowModal("m", new KXHTML_div2("inside", false), context_.get());
  // The context goes here while the application, the storage and the options still exist. There is
  // no expectation: the test passes if the teardown ends without a crash or a sanitizer report.
  context_.reset();
}

// A text posted by a client reaches the answer as posted: no template marker in it is expanded.
TEST_F(KXHTMLKontextNTest, PostedTextIsNeverExpandedAsATemplate) {
  storage_.SetTemplateValue("secret", "EXPANDED");
  load("<html><body><div id=\"out\"></div></body></html>");
  std::map<std::string, std::string> none;
  KXWidgetManager &widgets = context_->WidgetManager();
  widgets.AttachHandler(
      "out", context_.get(), "onclick",
      [&widgets](std::string, KXXHeader &request) {
        std::string posted;
        request.getFormValue("vorkaactionparam1", posted);
        // SetInnerHTML changes the document and also returns the script that makes the same change
        // in the browser, so the posted text travels two ways and both are checked below.
        return widgets.SetInnerHTML("out", posted);
      },
      none);
  auto post = multipartRequest("/vorkawidget.handler", {{"vorkaaction", "onclick"},
                                                        {"vorkaactionelement", "out"},
                                                        {"vorkaactionparam1", "[[secret]]"}});
  const std::string body = dispatch(*post).body;
  EXPECT_NE(body.find("innerHTML=\"[[secret]]\";"), std::string::npos) << body;
  EXPECT_EQ(body.find("EXPANDED"), std::string::npos);
  EXPECT_NE(page().find("<div id=\"out\" onclick=\"vorkawidgethandler(this, 'onclick');\">"
                        "[[secret]]</div>"),
            std::string::npos)
      << page();
}

} // namespace

namespace {

// Reads the page through the "/" route as a browser would, unlike the fixture's page(), which
// prints the document directly. Comparing the two shows whether the route answers with an outdated
// text.
std::string readPage(KXHTMLKontextN &context) {
  auto request = multipartRequest("/", {});
  auto response = request->makeResponse();
  context.DispatchRequest(*request, *response, "");
  return kxtest::written(*response).body;
}

} // namespace

TEST_F(KXHTMLKontextNTest, APageReadAfterAChangeShowsTheChange) {
  load("<html><head></head><body><p id=\"p1\">old</p><button id=\"b1\" name=\"save\">b</button>"
       "</body></html>");
  KXHTML_Document2 *document = context_->Document();
  // The pointer leads into the current document and is valid only until the next load(), which is
  // why the case that loads a new page must stay last.
  KXXMLGenericElement *kept = document->findFirstByAttributeValue("id", "p1");
  ASSERT_NE(kept, nullptr);
  std::map<std::string, std::string> none;
  KXWidgetManager &widgets = context_->WidgetManager();
  widgets.AttachHandler(
      "b1", context_.get(), "onclick",
      [&widgets](std::string, KXXHeader &) { return widgets.SetInnerHTML("b1", "by-widget"); },
      none);
  context_->Handlers()["/change"] = [kept](KXXHeader &, KXXResponseHeader &, std::string) {
    kept->setAttribute("title", "by-route");
  };
  context_->UpdateRegistry().RegisterResponseFunction("owner", "_job*r",
                                                      [kept](const std::string &) -> long {
                                                        kept->setAttribute("lang", "by-poll");
                                                        return 0;
                                                      });

  struct Case {
    const char *change;
    std::function<void()> make;
    const char *shows;
  } cases[] = {
      {"a widget post",
       [&] {
         auto post = multipartRequest("/vorkawidget.handler",
                                      {{"vorkaaction", "onclick"}, {"vorkaactionelement", "b1"}});
         // Standard output is captured during the dispatch and then dropped, which keeps anything
         // printed by the widget post out of the test log.
         testing::internal::CaptureStdout();
         dispatch(*post);
         testing::internal::GetCapturedStdout();
       },
       ">by-widget</button>"},
      {"another route", [&] { dispatch(*multipartRequest("/change", {})); }, "title=\"by-route\""},
      {"a page-update poll",
       [&] {
         // A poll has the same path as a page read and differs only by its command. It runs a
         // response function that may change the page, so it must not count as a mere read.
         dispatch(*multipartRequest("/", {{"reference", "_job*r"}}), "quorvupdate");
       },
       "lang=\"by-poll\""},
      {"a kept element and DocumentChanged",
       [&] {
         // A change through a kept pointer passes the context by unnoticed, so DocumentChanged()
         // has to follow it. The route handler above needs no such call, because it changes the
         // page within a dispatched request.
         kept->setAttribute("class", "by-pointer");
         context_->DocumentChanged();
       },
       "class=\"by-pointer\""},
      {"the body", [&] { context_->Body()->appendChild(new KXHTML_text2("by-body")); }, "by-body"},
      {"a command form", [&] { context_->AddFormCommand("save", 0); }, "formcommand0"},
      {"the stamped id", [&] { context_->StampContextId("by-stamp"); }, "by-stamp"},
      {"the update script", [&] { context_->AttachUpdateScript(document, "k1", "_job*s"); },
       "_job*s"},
      // Last: the elements kept above go with the document.
      {"a new start page", [&] { load("<html><body><p>by-load</p></body></html>"); }, "by-load"},
  };
  for (const Case &entry : cases) {
    SCOPED_TRACE(entry.change);
    const std::string before = readPage(*context_);
    // Two reads with nothing between them must agree; otherwise a difference after the change
    // would prove little.
    EXPECT_EQ(before, readPage(*context_));
    // If the text were there already, the check after the change would pass without any change, so
    // the test stops here.
    ASSERT_EQ(before.find(entry.shows), std::string::npos);
    entry.make();
    const std::string after = readPage(*context_);
    EXPECT_NE(after.find(entry.shows), std::string::npos) << after;
    EXPECT_EQ(after, page());
  }
}

TEST_F(KXHTMLKontextNTest, PagesReadWhileAnotherRequestChangesThePageArePrintedAfresh) {
  load("<html><body><p id=\"p1\">old</p></body></html>");
  KXXMLGenericElement *kept = context_->Document()->findFirstByAttributeValue("id", "p1");
  // The answer is dropped. This read matters because it comes before the changes, so any text kept
  // from it would be out of date below.
  readPage(*context_);
  std::vector<std::string> seen;
  context_->Handlers()["/twice"] = [&](KXXHeader &, KXXResponseHeader &, std::string) {
    for (const char *title : {"first", "second"}) {
      kept->setAttribute("title", title);
      // The page is read from inside a running request, twice, with a change before each read. If
      // the first of these reads left its text for the second, seen[1] would still show "first".
      seen.push_back(readPage(*context_));
    }
  };
  dispatch(*multipartRequest("/twice", {}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("title=\"first\""), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("title=\"second\""), std::string::npos) << seen[1];

  // A route of "/" that the application put in place of the page's own is not a page read.
  int calls = 0;
  context_->Handlers()["/"] = [&](KXXHeader &request, KXXResponseHeader &response,
                                  std::string command) {
    // The title changes with each call, so "call2" can appear only if the second read runs this
    // handler again and prints the page after it.
    kept->setAttribute("title", "call" + std::to_string(++calls));
    context_->HandlePageRequest(request, response, std::move(command));
  };
  EXPECT_NE(readPage(*context_).find("title=\"call1\""), std::string::npos);
  EXPECT_NE(readPage(*context_).find("title=\"call2\""), std::string::npos);
}
