// KXScenario: the server-side work behind a page, run as scheduler jobs and reported by polls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/kxpageupdateregistry.h"
#include "core/kxjob.h"

class KXHTMLKontextN;
class KXXMLGenericElement;

// Each action is a function run once as a job on the page context's scheduler; its reference
// (an unguessable "_job*" id) names the response function registered for it in the page's
// update registry. A scenario may keep a view, an element tree of its own, into which posted
// elements are placed by target id.
//
// A recursive lock guards the actions and the view; it is taken after the registry's lock.
// Destroying a scenario does not stop its action jobs: their bodies use only the action.
class KXScenario : public KXJobWithTimeout {
public:
  // Neither the context nor the registry is owned; both must outlive the scenario.
  KXScenario(KXHTMLKontextN *context, KXPageUpdateRegistry *registry);
  ~KXScenario() override;

  // Submits the action as the job "KXScenario_doAction" + Id() and registers the response
  // function under the new reference, which it answers. The results of the scenario's earlier
  // actions that have finished are taken from the scheduler, which keeps no record of them.
  std::string _doAction(std::function<void()> action, KXResponseFunction responseFunction);
  // The starter's answer is the reference; the response function is registered under it unless
  // it is the common error channel id (the starter could not start anything). An empty starter
  // throws std::bad_function_call.
  std::string _doExternalAction(std::function<std::string()> starter,
                                KXResponseFunction responseFunction);
  // True for a reference that was never started or whose job has finished (and then forgets it,
  // taking the job's result from the scheduler so that no record of it is left); false while the
  // job is pending or running.
  bool ActionFinished(const std::string &reference);
  // Consumes the element: it replaces the children of the view's element whose id is the target
  // id, or it is deleted when there is no view or no such element.
  void PlaceElement(const std::string &targetId, KXXMLComplexElement *element);
  // Sets the view root (shared with the caller); null removes it.
  void SetView(std::shared_ptr<KXXMLGenericElement> view);
  std::string Id() { return jobId(); }

  // Does nothing.
  virtual void DefaultAction();
  // False here.
  virtual bool DefaultResult(std::uintptr_t first, std::uintptr_t second, const std::string &text);

private:
  std::recursive_mutex mutex_;
  KXHTMLKontextN *context_;
  std::shared_ptr<KXXMLGenericElement> view_;
  KXPageUpdateRegistry *registry_;
  std::map<std::string, std::uint64_t> actions_;
};
