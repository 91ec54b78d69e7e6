// Tests of the widget manager: the widget client, the widget post and its answers, the emitted
// scripts, modal widgets and what removing an element does to the records.
#include "app/kxwidgetmanager.h"

#include <gtest/gtest.h>

#include <string>

#include "app/kxpage_testing.h"

namespace {

using kxtest::multipartRequest;

// Drives the widget manager through one loaded page and compares its answers as exact text.
// Handlers are attached to elements of the page, then a multipart post to the handler's path names
// an element and an event, and the dispatched answer shows which handler ran. Emitters are checked
// on two sides: the script they return for the browser and the markup that page() gives for the
// held document. Whether a record exists is read from the label of Widget(): "vorkadummy" stands
// for none, an attached element has an empty one. Dispatching a post and removing an element print
// to stdout, so tests capture it around such calls.
constexpr const char *kPage = "<html><head></head><body><button id=\"b1\">b</button>"
                              "<div id=\"status\">s</div></body></html>";

class KXWidgetManagerTest : public kxtest::PageFixture {
protected:
  // The base fixture is set up before the page is loaded. A test that needs other markup calls
  // load() again in its body, before it attaches anything.
  void SetUp() override {
    PageFixture::SetUp();
    load(kPage);
  }

  // Attaches a handler that records the element id it was given and answers `script`.
  std::string attach(const std::string &id, const std::string &event, const std::string &script) {
    // The lambda holds a pointer to the fixture, so it must not run after the test object is gone;
    // the script is held by copy.
    return widgets().AttachHandler(
        id, context_.get(), event,
        [this, script](std::string elementId, KXXHeader &) {
          // The semicolon keeps calls apart: one call for b1 gives "b1;", two would give "b1;b1;",
          // so a comparison also checks the number of calls.
          calledWith_ += elementId + ";";
          return script;
        },
        noOptions_);
  }

  // Dispatches the fields as one multipart request and returns what was written as the answer.
  // Posts without vorkaid are answered too, so a test names just the fields it is about.
  kxtest::WrittenAnswer post(const kxtest::Fields &fields) {
    auto request = multipartRequest("/vorkawidget.handler", fields);
    return dispatch(*request);
  }

  KXWidgetManager &widgets() { return context_->WidgetManager(); }

  // Not const, because attaching a silent handler writes the key "silent" into it. From then on
  // the same test passes a map that is no longer empty; the next test starts with a new fixture
  // and an empty one.
  std::map<std::string, std::string> noOptions_;
  std::string calledWith_;
};

TEST_F(KXWidgetManagerTest, APostWithoutFieldsAnswersTheNotFoundComment) {
  testing::internal::CaptureStdout();
  const kxtest::WrittenAnswer answer = post({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "content: nix\ncontent1: nix\ncontent2: nix\n");
  // A missing field reads as "nix". Even without a handler the answer is a 200 with a script body
  // that holds nothing but comments, so a browser can run it without effect.
  EXPECT_EQ(answer.body, "// VorkaWidget handler\n// a handler for nix/nix was not found.\n");
  EXPECT_NE(answer.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_TRUE(answer.hasField("Content-Type: text/javascript; charset=utf-8"));
  EXPECT_TRUE(answer.hasField("X-Content-Type-Options: nosniff"));
}

// The posted names are echoed inside a // comment, so whatever could end that comment or open a
// tag must be dropped. For example "x\r\n</script><!--" loses the carriage return, the line feed
// and both "<" and comes back as "x/script>!--".
TEST_F(KXWidgetManagerTest, EchoedNamesCannotLeaveTheCommentLine) {
  struct Case {
    const char *element;
    const char *action;
    const char *comment;
  } cases[] = {
      {"b1\nalert(1)", "onclick", "// a handler for b1alert(1)/onclick was not found.\n"},
      {"b1", "x\r\n</script><!--", "// a handler for b1/x/script>!-- was not found.\n"},
      {"<<<", "", "// a handler for / was not found.\n"},
      // The line and paragraph separators end a script comment as a line feed does.
      {"b1\xE2\x80\xA8globalThis.pwned=1//", "onclick",
       "// a handler for b1globalThis.pwned=1///onclick was not found.\n"},
      {"b1", "x\xE2\x80\xA9y\xE2\x80\xA8\xE2\x80\xA9", "// a handler for b1/xy was not found.\n"},
      // Other characters of the same block, and a cut-off sequence, stay.
      {"b\xE2\x80\xA6", "x\xE2\x80", "// a handler for b\xE2\x80\xA6/x\xE2\x80 was not found.\n"},
  };
  testing::internal::CaptureStdout();
  for (const Case &entry : cases) {
    SCOPED_TRACE(entry.comment);
    // The whole body is compared, so text that slipped onto a further line would fail here. The
    // action is posted before the element yet printed after it: fields are found by name, not by
    // position.
    EXPECT_EQ(post({{"vorkaaction", entry.action}, {"vorkaactionelement", entry.element}}).body,
              std::string("// VorkaWidget handler\n") + entry.comment);
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(KXWidgetManagerTest, AnAttachedHandlerAnswersThePostOfItsElementAndEvent) {
  // Attaching works twice: the returned script sets the attribute in a page the browser already
  // shows, and the held document gets the same attribute for its next printing.
  EXPECT_EQ(attach("b1", "onclick", "done();\n"),
            "document.getElementById(\"b1\").setAttribute(\"onclick\","
            "\"vorkawidgethandler(this, 'onclick');\");\n");
  EXPECT_NE(page().find("<button id=\"b1\" onclick=\"vorkawidgethandler(this, 'onclick');\">"),
            std::string::npos)
      << page();

  testing::internal::CaptureStdout();
  const kxtest::WrittenAnswer answer = post({{"vorkaid", "k1"},
                                             {"vorkaaction", "onclick"},
                                             {"vorkaactionelement", "b1"},
                                             {"vorkaactionparam1", "p"}});
  // The printed values are the action, the element and the first parameter, in this order.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "content: onclick\ncontent1: b1\ncontent2: p\n");
  EXPECT_EQ(answer.body, "// VorkaWidget handler\ndone();\n");
  EXPECT_EQ(calledWith_, "b1;");

  // Another event of the same element has no handler.
  testing::internal::CaptureStdout();
  // Handlers are looked up by element and event together, so a known element alone is not enough.
  EXPECT_EQ(post({{"vorkaaction", "onchange"}, {"vorkaactionelement", "b1"}}).body,
            "// VorkaWidget handler\n// a handler for b1/onchange was not found.\n");
  testing::internal::GetCapturedStdout();
}

TEST_F(KXWidgetManagerTest, SilentAndUnknownAttachmentsAnswerNothing) {
  EXPECT_EQ(attach("nosuch", "onclick", ""), "");
  // An id that is not in the page leaves no record behind.
  EXPECT_EQ(widgets().Widget("nosuch").label, "vorkadummy");

  // A silent handler answers posts like any other, but attaching it returns no script and leaves
  // the element's markup without the event attribute.
  EXPECT_EQ(widgets().AttachSilentHandler(
                "b1", context_.get(), "onclick",
                [](std::string, KXXHeader &) { return std::string("quiet();\n"); }, noOptions_),
            "");
  // The silent mark is written into the caller's own map, which is why the options are passed as a
  // variable.
  EXPECT_EQ(noOptions_["silent"], "true");
  EXPECT_EQ(page().find("onclick="), std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(post({{"vorkaaction", "onclick"}, {"vorkaactionelement", "b1"}}).body,
            "// VorkaWidget handler\nquiet();\n");
  testing::internal::GetCapturedStdout();
}

TEST_F(KXWidgetManagerTest, WithoutAContextNothingIsAttachedOrShownAndNothingForgotten) {
  // Gives the manager a record that the calls with a null context could wrongly drop; the checks
  // below need it.
  attach("b1", "onclick", "clicked();\n");
  EXPECT_EQ(widgets().AttachHandler(
                "status", nullptr, "onclick",
                [](std::string, KXXHeader &) { return std::string(); }, noOptions_),
            "");
  EXPECT_EQ(widgets().ShowModal("m1", new KXHTML_span2(), nullptr), "");
  EXPECT_EQ(widgets().Widget("status").label, "vorkadummy");
  EXPECT_EQ(widgets().Widget("m1").label, "vorkadummy");
  EXPECT_EQ(widgets().ModalDepth(), 0u);
  // The records of the context's document are still there and still answered.
  EXPECT_NE(widgets().Widget("b1").element, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(post({{"vorkaaction", "onclick"}, {"vorkaactionelement", "b1"}}).body,
            "// VorkaWidget handler\nclicked();\n");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(widgets().SetAttribute("b1", "title", "t"),
            "document.getElementById(\"b1\").setAttribute(\"title\",\"t\");\n");
}

TEST_F(KXWidgetManagerTest, TheClientScriptAndFormAreInstalledOnce) {
  // Two attachments on one page: the first brings in the client, the second must find it there.
  attach("b1", "onclick", "");
  attach("status", "onclick", "");
  const std::string text = page();
  const std::string form =
      "\n<form action=\"vorkawidget.handler\" id=\"vorkawidgetform\" method=\"post\" "
      "enctype=\"multipart/form-data\" onsubmit=\"return false\">\n"
      "  <input name=\"vorkaid\" type=\"hidden\" value=\"k1\" />\n"
      "  <input id=\"vorkaactionfrm\" name=\"vorkaaction\" type=\"hidden\" value=\"none\" />\n"
      "  <input id=\"vorkaactionelementfrm\" name=\"vorkaactionelement\" type=\"hidden\" "
      "value=\"none\" />\n"
      "  <input id=\"vorkaactionparam1frm\" name=\"vorkaactionparam1\" type=\"hidden\" "
      "value=\"none\" />\n"
      "</form>\n\n";
  ASSERT_NE(text.find(form), std::string::npos) << text;
  // Searches again from one character after the first match, so a second copy of the form would be
  // found.
  EXPECT_EQ(text.find(form, text.find(form) + 1), std::string::npos);
  const std::size_t script = text.find("<script id=\"vorkawidget\" type=\"text/javascript\">");
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(script, text.find("</head>"));
  for (const char *function : {"function vorkawidgethandlerP1(theobject, theaction, param1)",
                               "function vorkawidgethandler(theobject, theaction)",
                               "function vorkawidgetsuccess()", "function vorkasubmit(theform)"})
    EXPECT_NE(text.find(function), std::string::npos) << function;
}

TEST_F(KXWidgetManagerTest, APageWithItsOwnClientGetsNoSecond) {
  // The id sits on a plain paragraph here: the id alone marks the client as present, whatever the
  // tag.
  load("<html><body><p id=\"vorkawidget\"></p><button id=\"b1\"></button></body></html>");
  attach("b1", "onclick", "");
  EXPECT_EQ(page().find("vorkawidgetform"), std::string::npos);
  EXPECT_EQ(page().find("function vorkasubmit"), std::string::npos);
}

TEST_F(KXWidgetManagerTest, EmittersChangeThePageAndAnswerEscapedScripts) {
  // The emitters below act only on elements that have a record, so b1 is attached first.
  attach("b1", "onclick", "");
  // The two outputs are escaped differently. The script turns the quotes into \", the line feed
  // into \n and "</" into "<\/", so that neither the string nor a surrounding script element ends
  // early. The page's attribute needs only &quot; for the quotes.
  EXPECT_EQ(widgets().SetAttribute("b1", "title", "say \"hi\"\n</script>"),
            "document.getElementById(\"b1\").setAttribute(\"title\","
            "\"say \\\"hi\\\"\\n<\\/script>\");\n");
  EXPECT_NE(page().find("title=\"say &quot;hi&quot;\n</script>\""), std::string::npos) << page();

  // The page receives the markup as it is, while the script carries it as an escaped string.
  EXPECT_EQ(widgets().SetInnerHTML("b1", "<b>it's</b>"),
            "document.getElementById(\"b1\").innerHTML=\"<b>it\\'s<\\/b>\";\n");
  EXPECT_NE(page().find("\"><b>it's</b></button>"), std::string::npos) << page();

  EXPECT_EQ(widgets().ClearAttribute("b1", "title"), ""); // not one of the widget's events
  // Clearing sets the event attribute to an empty string and does not remove it, in the script and
  // in the page alike.
  EXPECT_EQ(widgets().ClearAttribute("b1", "onclick"),
            "document.getElementById(\"b1\").setAttribute(\"onclick\",\"\");\n");
  EXPECT_NE(page().find("onclick=\"\""), std::string::npos);

  // "status" is in the page but was never attached, so it is treated like an id that does not
  // exist.
  for (const char *unknown : {"nosuch", "status"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(widgets().SetAttribute(unknown, "title", "x"), "");
    EXPECT_EQ(widgets().SetInnerHTML(unknown, "x"), "");
    EXPECT_EQ(widgets().ClearAttribute(unknown, "onclick"), "");
  }
  EXPECT_NE(page().find("<div id=\"status\">s</div>"), std::string::npos);
}

TEST_F(KXWidgetManagerTest, IdsAndEventNamesCannotEndTheirScriptStrings) {
  load("<html><body><button id='a\"b'>x</button></body></html>");
  // The event name is nested in two strings and is escaped once for each. In the handler call on'x
  // becomes on\'x; the outer string then escapes that backslash and that quote again, which gives
  // on\\\'x.
  EXPECT_EQ(widgets().AttachHandler(
                "a\"b", context_.get(), "on'x",
                [](std::string, KXXHeader &) { return std::string(); }, noOptions_),
            "document.getElementById(\"a\\\"b\").setAttribute(\"on\\'x\","
            "\"vorkawidgethandler(this, 'on\\\\\\'x');\");\n");
  EXPECT_EQ(widgets().SetAttribute("a\"b", "n", "v"),
            "document.getElementById(\"a\\\"b\").setAttribute(\"n\",\"v\");\n");
}

TEST_F(KXWidgetManagerTest, ModalsStackTheirLayersAndAreRemovedWithThem) {
  // Each modal takes a lock layer and an envelope just above it, and the number in their ids is
  // also their z-index. The first pair is 1000 and 1001, the next starts five higher with 1005 and
  // 1006.
  const std::string first = widgets().ShowModal("m1", new KXHTML_div2("c1", false), context_.get());
  EXPECT_NE(first.find("modallock1000"), std::string::npos) << first;
  EXPECT_NE(first.find("z-index: 1000;"), std::string::npos) << first;
  EXPECT_NE(first.find("modalenvelope1001"), std::string::npos);
  EXPECT_NE(first.find("z-index: 1001;"), std::string::npos);
  EXPECT_NE(first.find("c1"), std::string::npos); // the envelope's script holds the element
  const std::string second =
      widgets().ShowModal("m2", new KXHTML_div2("c2", false), context_.get());
  EXPECT_NE(second.find("modallock1005"), std::string::npos);
  EXPECT_NE(second.find("modalenvelope1006"), std::string::npos);
  EXPECT_NE(page().find("id=\"modalenvelope1006\""), std::string::npos);

  testing::internal::CaptureStdout();
  const std::string removal = widgets().RemoveElement("m2", context_.get());
  const std::string printed = testing::internal::GetCapturedStdout();
  // One removal must take away three elements, the widget and then its lock and its envelope; a
  // lock left behind would stay over the page.
  EXPECT_EQ(removal, "{\nvar elem = document.getElementById(\"m2\");\n"
                     "elem.parentElement.removeChild(elem);\n}\n"
                     "{\nvar elem = document.getElementById(\"modallock1005\");\n"
                     "elem.parentElement.removeChild(elem);\n}\n"
                     "{\nvar elem = document.getElementById(\"modalenvelope1006\");\n"
                     "elem.parentElement.removeChild(elem);\n}\n");
  EXPECT_EQ(printed, "ret: " + removal + "\n");
  EXPECT_EQ(page().find("modallock1005"), std::string::npos);
  EXPECT_EQ(page().find("modalenvelope1006"), std::string::npos);
  EXPECT_NE(page().find("modalenvelope1001"), std::string::npos);
  EXPECT_EQ(widgets().Widget("m2").label, "vorkadummy");

  // Removing the top modal gave its numbers back, so the next one starts at 1005 again and not at
  // 1010.
  EXPECT_NE(
      widgets().ShowModal("m3", new KXHTML_div2("c3", false), context_.get()).find("modallock1005"),
      std::string::npos);

  testing::internal::CaptureStdout();
  EXPECT_EQ(widgets().RemoveElement("nosuch", context_.get()), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ret: \n");
  // An empty id or a null element shows nothing and returns an empty script.
  EXPECT_EQ(widgets().ShowModal("", new KXHTML_div2("x", false), context_.get()), "");
  EXPECT_EQ(widgets().ShowModal("m4", nullptr, context_.get()), "");
}

TEST_F(KXWidgetManagerTest, OnlyRemovingAModalWidgetUnstacksIt) {
  widgets().ShowModal("m1", new KXHTML_div2("c1", false), context_.get());
  widgets().ShowModal("m2", new KXHTML_div2("c2", false), context_.get());
  attach("b1", "onclick", "");
  testing::internal::CaptureStdout();
  widgets().RemoveElement("b1", context_.get());
  // b1 is no modal, so its removal must not lower the depth.
  EXPECT_EQ(widgets().ModalDepth(), 2u);
  // The lower modal goes: the one above keeps its layers, and the next modal gets new ids.
  widgets().RemoveElement("m1", context_.get());
  // The depth stays 2 because m2 still uses 1005 and 1006. With a depth of 1 the next modal would
  // get these same ids; with 2 it starts at 1000 + 2 * 5 = 1010.
  EXPECT_EQ(widgets().ModalDepth(), 2u);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(page().find("modalenvelope1006"), std::string::npos);
  EXPECT_NE(
      widgets().ShowModal("m3", new KXHTML_div2("c3", false), context_.get()).find("modallock1010"),
      std::string::npos);
  testing::internal::CaptureStdout();
  widgets().RemoveElement("m3", context_.get());
  // With m2 gone no modal is left, so the place that m1 had kept open is released as well: the
  // depth falls to 0, not to 1.
  widgets().RemoveElement("m2", context_.get());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(widgets().ModalDepth(), 0u);
  EXPECT_NE(
      widgets().ShowModal("m4", new KXHTML_div2("c4", false), context_.get()).find("modallock1000"),
      std::string::npos);
}

// A widget inside a removed modal is freed with it: its record must go too.
TEST_F(KXWidgetManagerTest, RemovingAModalForgetsTheWidgetsInsideIt) {
  auto *dialog = new KXHTML_div2("dialog", false);
  dialog->appendChild(new KXHTML_div2("inner", false));
  widgets().ShowModal("m1", dialog, context_.get());
  // The inner element can be attached because showing the modal made it part of the context's
  // page.
  attach("inner", "onclick", "");
  // Proves that the record existed before the removal; without this the checks below could pass
  // for nothing.
  ASSERT_EQ(widgets().Widget("inner").label, "");
  testing::internal::CaptureStdout();
  widgets().RemoveElement("m1", context_.get());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(widgets().Widget("inner").label, "vorkadummy");
  EXPECT_EQ(widgets().SetAttribute("inner", "title", "x"), "");
  EXPECT_EQ(page().find("inner"), std::string::npos);
}

TEST_F(KXWidgetManagerTest, ReplacingTheContentOfAWidgetForgetsTheWidgetsInsideIt) {
  load("<html><body><div id=\"outer\"><button id=\"inner\">x</button></div></body></html>");
  attach("outer", "onclick", "");
  attach("inner", "onclick", "");
  EXPECT_NE(widgets().SetInnerHTML("outer", "done"), "");
  // The button went with the old content: its record must not reach the freed element.
  EXPECT_EQ(widgets().Widget("inner").label, "vorkadummy");
  EXPECT_EQ(widgets().SetAttribute("inner", "title", "x"), "");
  EXPECT_EQ(widgets().SetInnerHTML("inner", "x"), "");
  // The outer element itself was not replaced, so it keeps its record and, as the next check
  // shows, its event attribute.
  EXPECT_EQ(widgets().Widget("outer").label, "");
  EXPECT_NE(page().find("'onclick');\">done</div>"), std::string::npos) << page();
}

} // namespace
