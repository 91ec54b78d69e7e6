// The widgets example: one page whose button is answered by a widget handler and whose status
// is filled in by page updates once the action that its load started has finished. Started
// like vorkatwo, on the console.
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/kxappviewport.h"
#include "app/kxhtmlkontextn.h"
#include "app/kxpageupdateregistry.h"
#include "app/kxscenario.h"
#include "app/kxvorkaclappaddon.h"
#include "html/kxhtml_script.h"
#include "html/kxhtml_tags.h"

namespace {

// Sets up one page context and connects it to a button handler and a timed update. PrepareRun
// stores the page text and a template value, loads the page into a context, attaches the handler
// and the scenario, then registers the context and prints its address. main passes a viewport to
// the front end, and that viewport's MakeApplication creates the application that holds
// PrepareRun. The ids b1 and status in the page text are the ones the handler and the scenario
// address, so they must change together.
constexpr const char *kStartPage = R"HTML(<!DOCTYPE html>
<html>
<head>
<title>vorkatwo widgets</title>
</head>
<body>
<button id="b1" name="save">save</button>
<div id="status">[[greeting]]</div>
</body>
</html>
)HTML";

// The form field value of a page-update poll.
constexpr const char *kUpdateCommand = "quorvupdate";
// How long the scenario's action works, and how often the page asks meanwhile.
constexpr std::chrono::seconds kActionDuration{3};
// At this delay a 3 second action is asked about roughly 12 times (3000 / 250) before it is found
// finished.
constexpr long kPollDelayMilliseconds = 250;

// Every load of the page starts the action anew, so that every visitor sees the status turn
// from "Hello" into "done"; each load gets a poll chain of its own for its action.
class WidgetsApplication : public KXVorkaApplication2 {
public:
  using KXVorkaApplication2::KXVorkaApplication2;

  void PrepareRun() override {
    KXPersistentAppStorage *storage = Storage();
    auto &resources = storage->Resources();
    resources["start.html"] =
        KXStringStorage("start.html", KX_MIME_TYPE_TEXT_HTML, kStartPage, false);
    storage->SetTemplateValue("greeting", "Hello");

    const std::string name = MakeId("widgets");
    auto context = std::make_unique<KXHTMLKontextN>(this, name, 0, "", contextOptions_, nullptr);
    context->LoadStartPage("start.html", resources);
    context->StampContextId(name);

    KXWidgetManager &widgets = context->WidgetManager();
    std::map<std::string, std::string> handlerOptions;
    widgets.AttachHandler(
        "b1", context.get(), "onclick",
        [&widgets](std::string, KXXHeader &) { return widgets.SetInnerHTML("b1", "saved"); },
        handlerOptions);

    // The update script in the head; the body's first poll names the action of each load.
    KXHTML_Document2 *document = context->Document();
    document->addToHead(new KXJavaScriptHandler(WriteUpdateScript(name, "/"), true));
    firstPoll_ = document->addScript("", "");
    firstPoll_->setAttribute("async", "yes");

    KXPageUpdateRegistry &registry = context->UpdateRegistry();
    scenario_ = new KXScenario(context.get(), &registry);
    registry.AddScenario(scenario_);

    KXHTMLKontextN *page = context.get();
    page->Handlers()["/"] = [this, page](KXXHeader &request, KXXResponseHeader &response,
                                         std::string command) {
      if (command != kUpdateCommand)
        startAction(page->UpdateRegistry());
      page->HandlePageRequest(request, response, std::move(command));
    };
    RegisterKontext(context.release());
    std::cout << ("page: /?vorkaid=" + name + "\n") << std::flush;
  }

private:
  // Starts the action and points the page's first poll at it. Requests reach a page context one
  // at a time, so the page rendered next carries this action's reference.
  void startAction(KXPageUpdateRegistry &registry) {
    KXScenario *scenario = scenario_;
    const std::string reference =
        scenario->_doAction([] { std::this_thread::sleep_for(kActionDuration); },
                            [scenario, &registry](const std::string &reference) -> long {
                              if (!scenario->ActionFinished(reference))
                                return kPollDelayMilliseconds;
                              auto *done = new KXHTML_span2();
                              done->appendText("done");
                              registry.PostElement(reference, "status", done);
                              return 0;
                            });
    // The reference is a job id: letters, digits and "*", nothing a script literal must escape.
    firstPoll_->replaceChildren(
        new KXJavaScriptHandler("quorvupdate(\"" + reference + "\");", false));
  }

  // The options of the page context; read by nothing after PrepareRun.
  std::map<std::string, std::string> contextOptions_;
  // Owned by the page's document and its update registry.
  KXHTML_script2 *firstPoll_ = nullptr;
  KXScenario *scenario_ = nullptr;
};

class WidgetsViewport : public KXAppViewportBaseVorkaOneTwo {
public:
  WidgetsViewport() : KXAppViewportBaseVorkaOneTwo("XVorkatwo", "vorkatwo", "") {}

protected:
  KXVorkaApplication2 *
  MakeApplication(KXPersistentAppStorage *storage, const std::vector<KXServerEndpoint_t> &endpoints,
                  const std::map<std::string, std::string> &settings) override {
    return new WidgetsApplication(storage, endpoints, settings);
  }
};

} // namespace

int main(int argc, char **argv) {
  // Declared before console, which gets a raw pointer to it, so that console is destroyed first.
  std::unique_ptr<KXAppViewportBase> viewport = std::make_unique<WidgetsViewport>();
  KXVorkaCLAppAddOn console(viewport.get(), argc, argv);
  return RunFrontEnd(console, viewport, std::cerr);
}
