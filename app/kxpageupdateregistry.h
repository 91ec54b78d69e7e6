// KXPageUpdateRegistry: the state behind the page updates that a page pulls from its context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "html/kxhtml_document.h"
#include "html/kxhtml_links.h"
#include "http/kxxheader.h"

class KXScenario;
class KXXMLComplexElement;

// A response function: called with its reference at each poll; a result greater than 0 asks for
// the next poll after that many milliseconds, 0 or less ends the polling.
using KXResponseFunction = std::function<long(const std::string &reference)>;

// The response function registered under one reference. A record that never received a function
// answers -3, which ends the page's polling at its first poll.
struct KXRequest_t {
  KXResponseFunction responsefunction = [](const std::string &) -> long { return -3; };
};

// The answer being built for one poll: a page whose body holds the div "novidade".
struct KXUpdateAnswer {
  std::unique_ptr<KXHTML_Document2> document;
  KXHTML_div2 *div = nullptr; // owned by the document
};

// One per page context. A poll (HandlePageRequest of the context) builds an answer under the
// poll's reference, calls the reference's response function, which may post elements into the
// answer, records whether and when the page polls again, and takes the answer out as HTML.
// Scenarios are kept here and owned; response functions are registered by the scenarios.
//
// One recursive mutex guards every map; it is held for the whole call of a response function,
// so a response function may post elements on the same thread. It is taken after the
// application's page-context lock and before a scenario's lock.
class KXPageUpdateRegistry {
public:
  KXPageUpdateRegistry();
  KXPageUpdateRegistry(const KXPageUpdateRegistry &) = delete;
  KXPageUpdateRegistry &operator=(const KXPageUpdateRegistry &) = delete;
  // Deletes the scenarios first, then forgets owners and functions and deletes the answers.
  ~KXPageUpdateRegistry();

  // The reference is the request's form field of that name, "_none_" when absent. Stores a new
  // answer under it (replacing one left there before): a page whose div "novidade" carries
  // quorvfim "sim", quorvupdatetime "500" and quorvref "_none_". Answers the reference.
  std::string BuildUpdateAnswer(KXXHeader &request, const std::string &fieldName);
  // Whether a response function is registered for the reference; when one is and an answer
  // exists, the answer's quorvref becomes the reference.
  bool MarkReference(const std::string &reference);
  // The response function's result, -2 when none is registered. Its exceptions pass on (the lock
  // is released); an empty function throws std::bad_function_call.
  std::int64_t CallResponseFunction(const std::string &reference);
  // Only while an answer exists: above 0, quorvfim "nao" and quorvupdatetime = value; else
  // quorvfim "sim" and the response function is forgotten (its owner entry stays).
  void SetPollResult(const std::string &reference, std::int64_t value);
  // The answer as HTML, removed from the registry; "" when there is none.
  std::string TakeAnswer(const std::string &reference);
  // Forgets the reference's response function and owner.
  void ForgetResponseFunction(const std::string &reference);

  // Stores the scenario (ownership passes) under its job id and answers the id; "" for null.
  // A different scenario stored under that id is deleted; the stored one again changes nothing.
  std::string AddScenario(KXScenario *scenario);
  // Puts the function under the reference (replacing the one before) and records the owner
  // (a scenario id). Answers the reference.
  std::string RegisterResponseFunction(const std::string &ownerId, const std::string &reference,
                                       KXResponseFunction function);
  // Consumes the element. During a poll for the reference its markup goes into the answer,
  // wrapped in a div whose id is the target id (the page replaces the content of its element of
  // that id by the markup); then the element goes to the view of the reference's scenario
  // (PlaceElement), or is deleted when there is no such scenario.
  void PostElement(const std::string &reference, const std::string &targetId,
                   KXXMLComplexElement *element);
  // The stored scenario's DefaultResult; false when no scenario has that id.
  bool ScenarioResult(const std::string &scenarioId, std::uintptr_t first, std::uintptr_t second,
                      const std::string &text);

  // The lock of the maps (for callers that must know that no registry operation is in progress).
  std::recursive_mutex &Mutex() { return mutex_; }

private:
  std::recursive_mutex mutex_;
  std::map<std::string, KXUpdateAnswer> answers_;
  std::map<std::string, KXRequest_t> functions_;
  std::map<std::string, std::string> owners_;
  std::map<std::string, std::unique_ptr<KXScenario>> scenarios_;
};

// The page-update script for a page: the lines `vorkaid = "<id>";` and
// `quorvupdatepagename = "<page>";`, an empty line, then the fixed script that defines
// quorvupdate(reference). Each poll chain (one reference) has a request and a timer of its own,
// so several references on one page poll side by side. The id and the page name are written
// through the script escaping of the HTML model.
std::string WriteUpdateScript(const std::string &contextId, const std::string &pageName);
