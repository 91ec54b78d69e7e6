// KXPageUpdateRegistry: poll answers, response functions, scenarios, and the page-update script.
#include "app/kxpageupdateregistry.h"

#include <sstream>
#include <utility>

#include "app/kxscenario.h"
#include "core/kxescape.h"
#include "html/kxhtml_baseelement.h"
#include "html/kxhtml_text.h"

namespace {

// Runs the server side of page polling and supplies the browser script that drives it. One poll
// goes through BuildUpdateAnswer, MarkReference, CallResponseFunction, SetPollResult and
// TakeAnswer in that order, with the reference as the key that ties them together. While the
// response function runs, PostElement adds content to the stored answer and hands the element on
// to the scenario that owns the reference. The function's result ends up as attributes on the
// answer's div, from which the script plans the next poll or stops.
constexpr const char *kNoReference = "_none_";
// The script below looks for this id as a literal, and it shares the attribute names and the value
// "sim" with the methods in the same way. A change on one side alone stops the page from applying
// updates.
constexpr const char *kAnswerDivId = "novidade";
constexpr const char *kDefaultPollDelay = "500";

// What follows the two variable lines of the page-update script. Each reference keeps its own
// request object and timer, so that two poll chains of one page never cancel each other.
constexpr const char *kUpdateScript = R"JS((function () {
  var nativeParse = DOMParser.prototype.parseFromString;
  try {
    if ((new DOMParser()).parseFromString("", "text/html")) {
      return;
    }
  } catch (ignored) {
  }
  DOMParser.prototype.parseFromString = function (markup, type) {
    if (/text\/html/i.test(type)) {
      var page = document.implementation.createHTMLDocument("");
      if (/<!doctype/i.test(markup)) {
        page.documentElement.innerHTML = markup;
      } else {
        page.body.innerHTML = markup;
      }
      return page;
    }
    return nativeParse.apply(this, arguments);
  };
}());

var quorvrequests = {};
var quorvtimeouts = {};

function quorvnewrequest() {
  if (window.XMLHttpRequest) {
    return new XMLHttpRequest();
  }
  return new ActiveXObject("Microsoft.XMLHTTP");
}

function quorvanswer(reference, request) {
  if (request.readyState != 4) {
    return;
  }
  if (quorvrequests[reference] === request) {
    delete quorvrequests[reference];
  }
  if (request.status != 200 && request.status != 201) {
    return;
  }
  var answer = (new DOMParser()).parseFromString(request.responseText, "text/html");
  var novidade = answer.getElementById("novidade");
  if (!novidade) {
    return;
  }
  try {
    var next = novidade.getAttribute("quorvref");
    var finished = novidade.getAttribute("quorvfim");
    var delay = novidade.getAttribute("quorvupdatetime");
    if (quorvtimeouts[reference]) {
      clearTimeout(quorvtimeouts[reference]);
      delete quorvtimeouts[reference];
    }
    if (next === null || finished === null || delay === null) {
      throw "novidade lacks quorvref, quorvfim or quorvupdatetime";
    }
    if (finished != "sim") {
      quorvtimeouts[next] = setTimeout(function () {
        delete quorvtimeouts[next];
        quorvupdate(next);
      }, parseInt(delay, 10));
    }
  } catch (failure) {
    alert(failure);
  }
  var children = novidade.children;
  for (var index = 0; index < children.length; index++) {
    var child = children[index];
    if (child.tagName != "DIV") {
      continue;
    }
    var target = document.getElementById(child.id);
    if (target) {
      target.innerHTML = child.innerHTML;
    }
  }
}

function quorvupdate(reference) {
  var form = new FormData();
  form.append("vorkacommand", "quorvupdate");
  form.append("reference", reference);
  form.append("vorkaid", vorkaid);
  var request = quorvnewrequest();
  quorvrequests[reference] = request;
  request.onreadystatechange = function () {
    quorvanswer(reference, request);
  };
  request.open("POST", quorvupdatepagename, true);
  request.send(form);
}
)JS";

} // namespace

std::string WriteUpdateScript(const std::string &contextId, const std::string &pageName) {
  // The fixed script reads both variables as globals each time a poll starts. They are assigned
  // without "var", so vorkaid is the same global that a page's own id script sets.
  return "vorkaid = \"" + ScriptLiteral(contextId) + "\";\nquorvupdatepagename = \"" +
         ScriptLiteral(pageName) + "\";\n\n" + kUpdateScript;
}

KXPageUpdateRegistry::KXPageUpdateRegistry() = default;

// The scenarios are deleted while the mutex and the other maps still exist, so a scenario that
// calls back into the registry from its destructor still finds them.
KXPageUpdateRegistry::~KXPageUpdateRegistry() {
  // Scenarios go first: one may still be inside a locked operation of its own.
  scenarios_.clear();
}

std::string KXPageUpdateRegistry::BuildUpdateAnswer(KXXHeader &request,
                                                    const std::string &fieldName) {
  std::string reference;
  // Requests without the field share this one key, so a later one replaces an answer that an
  // earlier one left behind.
  if (!request.getFormValue(fieldName, reference))
    reference = kNoReference;
  // The page is built before the lock is taken, so other threads wait just for the moment of
  // storing it.
  auto document = std::make_unique<KXHTML_Document2>();
  KXHTML_div2 *div = document->addDiv("");
  div->setAttribute("id", kAnswerDivId);
  div->setAttribute("quorvfim", "sim");
  div->setAttribute("quorvupdatetime", kDefaultPollDelay);
  div->setAttribute("quorvref", kNoReference);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  KXUpdateAnswer &answer = answers_[reference];
  // This deletes the document of an answer left under the reference, for example by a poll whose
  // function threw. The old div pointer dies with it, so both members must change under the same
  // lock.
  answer.document = std::move(document);
  answer.div = div;
  return reference;
}

bool KXPageUpdateRegistry::MarkReference(const std::string &reference) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (functions_.count(reference) == 0)
    return false;
  auto answer = answers_.find(reference);
  // The script uses quorvref as the reference of its next poll, so a poll that is to go on must
  // hand its own reference back. The return value does not depend on whether an answer is stored.
  if (answer != answers_.end())
    answer->second.div->setAttribute("quorvref", reference);
  return true;
}

std::int64_t KXPageUpdateRegistry::CallResponseFunction(const std::string &reference) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = functions_.find(reference);
  // Like the -3 of a record without a function, -2 is not positive, so SetPollResult takes either
  // as the end of polling.
  if (found == functions_.end())
    return -2;
  // A copy: the function may replace or forget its own entry while it runs.
  KXResponseFunction function = found->second.responsefunction;
  return function(reference);
}

void KXPageUpdateRegistry::SetPollResult(const std::string &reference, std::int64_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto answer = answers_.find(reference);
  if (answer == answers_.end())
    return;
  // A value of 1500 gives quorvfim "nao" and quorvupdatetime "1500", which the script turns into a
  // timer of 1.5 seconds.
  if (value > 0) {
    answer->second.div->setAttribute("quorvfim", "nao");
    answer->second.div->setAttribute("quorvupdatetime", std::to_string(value));
    return;
  }
  answer->second.div->setAttribute("quorvfim", "sim");
  // From here on MarkReference answers false for this reference, so a late poll gets the default
  // answer. Since owners_ keeps its entry, PostElement can still find the scenario.
  functions_.erase(reference);
}

std::string KXPageUpdateRegistry::TakeAnswer(const std::string &reference) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto answer = answers_.find(reference);
  if (answer == answers_.end())
    return std::string();
  // Rendered before the erase, which deletes the document together with the entry. A second call
  // for the same poll therefore gets an empty text.
  std::string html = answer->second.document->toHTML();
  answers_.erase(answer);
  return html;
}

void KXPageUpdateRegistry::ForgetResponseFunction(const std::string &reference) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (functions_.erase(reference) != 0)
    owners_.erase(reference);
}

std::string KXPageUpdateRegistry::AddScenario(KXScenario *scenario) {
  if (scenario == nullptr)
    return std::string();
  const std::string id = scenario->Id();
  std::unique_ptr<KXScenario> &entry = scenarios_[id];
  // Resetting the pointer to the scenario it already holds would delete that scenario and keep a
  // dangling pointer, hence the comparison.
  if (entry.get() != scenario)
    entry.reset(scenario);
  return id;
}

std::string KXPageUpdateRegistry::RegisterResponseFunction(const std::string &ownerId,
                                                           const std::string &reference,
                                                           KXResponseFunction function) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A new registration for a known reference takes over both the function and the owner. A
  // function may do this for its own reference while it runs, as CallResponseFunction works on a
  // copy.
  functions_[reference].responsefunction = std::move(function);
  owners_[reference] = ownerId;
  return reference;
}

void KXPageUpdateRegistry::PostElement(const std::string &reference, const std::string &targetId,
                                       KXXMLComplexElement *element) {
  // Ownership is taken before the first test, so the early returns below delete the element. One
  // posted while no answer is stored under the reference is dropped and does not reach the
  // scenario.
  std::unique_ptr<KXXMLComplexElement> owned(element);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto answer = answers_.find(reference);
  if (answer == answers_.end() || !owned)
    return;
  std::ostringstream markup;
  // The answer gets the markup as text because the element itself goes on to the scenario and
  // cannot be part of two trees. Printing must therefore come before the release below.
  owned->print(markup);
  // The script looks just at the DIV children directly below "novidade" and copies their content
  // into the page element of the same id. For the target "status" the page's own "status" element
  // stays in place and its content changes.
  auto wrapper = std::make_unique<KXHTML_div2>(targetId, false);
  wrapper->appendChild(new KXHTML_text2(markup.str()));
  KXHTML_AppendOwned(*answer->second.div, std::move(wrapper));
  auto owner = owners_.find(reference);
  if (owner == owners_.end())
    return;
  auto scenario = scenarios_.find(owner->second);
  if (scenario == scenarios_.end() || !scenario->second)
    return;
  // From this call on the scenario owns the element.
  scenario->second->PlaceElement(targetId, owned.release());
}

bool KXPageUpdateRegistry::ScenarioResult(const std::string &scenarioId, std::uintptr_t first,
                                          std::uintptr_t second, const std::string &text) {
  auto scenario = scenarios_.find(scenarioId);
  // The caller cannot tell this false from a false that the scenario itself returns.
  if (scenario == scenarios_.end() || !scenario->second)
    return false;
  return scenario->second->DefaultResult(first, second, text);
}
