// KXScenario: action jobs, their references and the scenario's view.
#include "app/kxscenario.h"

#include <utility>

#include "app/kxhtmlkontextn.h"
#include "app/kxsecureid.h"
#include "core/kxgavetascheduler2.h"
#include "markup/kxxmlelement.h"

namespace {

// Two minutes: 120000000 / 1000000 = 120 seconds, handed to the KXJobWithTimeout base.
constexpr std::uint64_t kScenarioTimeoutMicroseconds = 120000000;
constexpr const char *kReferencePrefix = "_job";

} // namespace

KXScenario::KXScenario(KXHTMLKontextN *context, KXPageUpdateRegistry *registry)
    : KXJobWithTimeout(kScenarioTimeoutMicroseconds), context_(context), registry_(registry) {}

KXScenario::~KXScenario() {
  // A locked operation still in progress on another thread ends before the members go.
  { std::lock_guard<std::recursive_mutex> lock(mutex_); }
  unregister();
}

std::string KXScenario::_doAction(std::function<void()> action,
                                  KXResponseFunction responseFunction) {
  KXGavetaJobAtttributes attributes;
  attributes._jo_stop = [] {};
  attributes._jo_name = "KXScenario_doAction" + jobId();
  KXGavetaJobBody body =
      [action](KXGavetaJobParametersAndResult *parameters) -> KXGavetaJobParametersAndResult * {
    action();
    return parameters;
  };
  const std::string reference = KXSecureId(kReferencePrefix, true);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    KXGavetaScheduler2 &scheduler = context_->Scheduler();
    // Actions that finished without being asked about leave no record behind either; their
    // entries stay here and answer finished.
    for (const auto &started : actions_) {
      if (scheduler.JobFinished(started.second)) {
        std::unique_ptr<KXGavetaJobParametersAndResult> result(
            scheduler.TakeJobResult(started.second));
      }
    }
    actions_[reference] = scheduler.AddJob(body, nullptr, attributes);
  }
  if (reference != commonErrorChannel())
    registry_->RegisterResponseFunction(Id(), reference, std::move(responseFunction));
  return reference;
}

std::string KXScenario::_doExternalAction(std::function<std::string()> starter,
                                          KXResponseFunction responseFunction) {
  // Runs on the caller's thread without mutex_. This method enters nothing in actions_, so
  // ActionFinished answers true for the reference unless the starter itself went through
  // _doAction.
  const std::string reference = starter();
  if (reference != commonErrorChannel())
    registry_->RegisterResponseFunction(Id(), reference, std::move(responseFunction));
  return reference;
}

bool KXScenario::ActionFinished(const std::string &reference) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = actions_.find(reference);
  if (found == actions_.end())
    return true;
  KXGavetaScheduler2 &scheduler = context_->Scheduler();
  const bool finished = scheduler.JobFinished(found->second);
  if (!finished)
    return false;
  // The job runs once: taking its result frees the scheduler's record of it.
  std::unique_ptr<KXGavetaJobParametersAndResult> result(scheduler.TakeJobResult(found->second));
  actions_.erase(found);
  return true;
}

void KXScenario::PlaceElement(const std::string &targetId, KXXMLComplexElement *element) {
  // Ownership is taken before the first early return, so the element is deleted on each path that
  // does not reach release().
  std::unique_ptr<KXXMLComplexElement> owned(element);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!view_ || !owned)
    return;
  KXXMLGenericElement *target = view_->findFirstByAttributeValue("id", targetId);
  if (target == nullptr)
    return;
  target->replaceChildren(owned.release());
}

void KXScenario::SetView(std::shared_ptr<KXXMLGenericElement> view) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  view_ = std::move(view);
}

void KXScenario::DefaultAction() {}

bool KXScenario::DefaultResult(std::uintptr_t, std::uintptr_t, const std::string &) {
  return false;
}
