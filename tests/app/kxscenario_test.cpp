// Tests of scenarios: action jobs and their references, finished actions, external actions,
// posted elements and the scenario registry.
#include "app/kxscenario.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "app/kxpage_testing.h"
#include "common/kxwaiting.h"

namespace {

using kxtest::multipartRequest;

// Counts the elements destroyed while it observes them.
class DestructionCounter : public KXWidgetManager_base {
public:
  void elementDestroyed(KXXMLComplexElement *) override { ++destroyed; }
  int destroyed = 0;
};

class KXScenarioTest : public kxtest::PageFixture {
protected:
  KXPageUpdateRegistry &registry() { return context_->UpdateRegistry(); }

  // A scenario stored in the context's registry.
  KXScenario *scenario() {
    auto *made = new KXScenario(context_.get(), &registry());
    registry().AddScenario(made);
    return made;
  }

  KXHTML_span2 *observedSpan(const std::string &text) {
    auto *span = new KXHTML_span2();
    span->appendText(text);
    span->setWidgetManager(&counter_);
    return span;
  }

  std::string poll(const std::string &reference) {
    auto request = multipartRequest("/", {{"reference", reference}});
    return dispatch(*request, "quorvupdate").body;
  }

  DestructionCounter counter_;
};

TEST_F(KXScenarioTest, ActionsRunAsJobsUnderUnguessableReferences) {
  KXScenario *made = scenario();
  kxtest::Gate release;
  int runs = 0;
  const std::string first =
      made->_doAction([&] { release.wait(), ++runs; }, [](const std::string &) { return 0L; });
  const std::string second = made->_doAction([] {}, [](const std::string &) { return 0L; });
  const std::regex format("_job\\*[0-9]{18}");
  EXPECT_TRUE(std::regex_match(first, format)) << first;
  EXPECT_TRUE(std::regex_match(second, format)) << second;
  EXPECT_NE(first, second);
  // The reference's digits are not the clock's: two made at once differ in their seconds part.
  EXPECT_NE(first.substr(first.size() - 11), second.substr(second.size() - 11));

  EXPECT_TRUE(made->ActionFinished("_job*never"));
  EXPECT_FALSE(made->ActionFinished(first));
  EXPECT_FALSE(made->ActionFinished(first)); // still kept
  release.open();
  EXPECT_TRUE(kxtest::waitUntil([&] { return made->ActionFinished(first); }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(made->ActionFinished(first));
  EXPECT_TRUE(kxtest::waitUntil([&] { return made->ActionFinished(second); }));

  // Both references have their response functions.
  EXPECT_TRUE(registry().MarkReference(first));
  EXPECT_TRUE(registry().MarkReference(second));
}

TEST_F(KXScenarioTest, FinishedActionsLeaveNoJobRecordInTheScheduler) {
  KXScenario *made = scenario();
  KXGavetaScheduler2 &scheduler = context_->Scheduler();
  // The job numbers are drawn one after another: the action's job lies between the two drawn
  // here, and no other job of this test is submitted meanwhile.
  const std::uint64_t before = KXGavetaScheduler2::NextJobNumber();
  const std::string asked = made->_doAction([] {}, [](const std::string &) { return 0L; });
  const std::uint64_t between = KXGavetaScheduler2::NextJobNumber();
  const std::string unasked = made->_doAction([] {}, [](const std::string &) { return 0L; });
  const std::uint64_t after = KXGavetaScheduler2::NextJobNumber();
  ASSERT_EQ(between, before + 2);
  ASSERT_EQ(after, between + 2);

  // Asked about: the record goes once the action has finished.
  EXPECT_TRUE(kxtest::waitUntil([&] { return made->ActionFinished(asked); }));
  std::unique_ptr<KXGavetaJobParametersAndResult> left(scheduler.TakeJobResult(before + 1));
  EXPECT_EQ(left, nullptr);

  // Never asked about: the next action takes its record.
  EXPECT_TRUE(kxtest::waitUntil([&] { return scheduler.JobFinished(between + 1); }));
  made->_doAction([] {}, [](const std::string &) { return 0L; });
  left.reset(scheduler.TakeJobResult(between + 1));
  EXPECT_EQ(left, nullptr);
  EXPECT_TRUE(made->ActionFinished(unasked));
}

TEST_F(KXScenarioTest, AnExternalActionThatStartedNothingRegistersNothing) {
  KXScenario *made = scenario();
  const std::string failed = made->_doExternalAction([] { return KXJob::commonErrorChannel(); },
                                                     [](const std::string &) { return 5L; });
  EXPECT_EQ(failed, KXJob::commonErrorChannel());
  EXPECT_FALSE(registry().MarkReference(failed));

  EXPECT_EQ(made->_doExternalAction([] { return std::string("ext1"); },
                                    [](const std::string &) { return 5L; }),
            "ext1");
  EXPECT_TRUE(registry().MarkReference("ext1"));
  EXPECT_THROW(made->_doExternalAction(nullptr, nullptr), std::bad_function_call);
}

TEST_F(KXScenarioTest, PostedElementsAreAlwaysConsumed) {
  KXScenario *made = scenario();
  registry().RegisterResponseFunction(made->Id(), "_job*r", [this](const std::string &reference) {
    registry().PostElement(reference, "status", observedSpan("during"));
    return 0L;
  });

  // No poll in progress: deleted, nothing else changes.
  registry().PostElement("_job*r", "status", observedSpan("early"));
  EXPECT_EQ(counter_.destroyed, 1);
  EXPECT_TRUE(registry().MarkReference("_job*r"));

  // During a poll, for a scenario without a view: in the answer, then deleted.
  EXPECT_NE(poll("_job*r").find("<div id=\"status\"><span>during</span></div>"), std::string::npos);
  EXPECT_EQ(counter_.destroyed, 2);
}

TEST_F(KXScenarioTest, APostedElementGoesIntoTheScenariosView) {
  KXScenario *made = scenario();
  auto view = std::make_shared<KXHTML_div2>("root", false);
  view->appendChild(new KXHTML_div2("status", false));
  made->SetView(view);
  registry().RegisterResponseFunction(made->Id(), "_job*r", [this](const std::string &reference) {
    registry().PostElement(reference, "status", observedSpan("placed"));
    registry().PostElement(reference, "elsewhere", observedSpan("lost"));
    return 0L;
  });
  const std::string answer = poll("_job*r");
  EXPECT_NE(answer.find("<div id=\"status\"><span>placed</span></div>"), std::string::npos);
  EXPECT_EQ(counter_.destroyed, 1); // the one without a target in the view
  EXPECT_EQ(kxtest::printed(*view),
            "<div id=\"root\">\n<div id=\"status\">\n<span>placed</span>\n</div>\n</div>");
  made->SetView(nullptr); // the placed span goes with the view, while its observer exists
}

TEST_F(KXScenarioTest, TheRegistryKeepsEachScenarioOnce) {
  EXPECT_EQ(registry().AddScenario(nullptr), "");
  KXScenario *made = scenario();
  EXPECT_EQ(registry().AddScenario(made), made->Id());
  EXPECT_FALSE(registry().ScenarioResult(made->Id(), 1, 2, "t"));
  EXPECT_FALSE(registry().ScenarioResult("_job*none", 1, 2, "t"));

  class Answering : public KXScenario {
  public:
    using KXScenario::KXScenario;
    bool DefaultResult(std::uintptr_t first, std::uintptr_t second,
                       const std::string &text) override {
      return first == 1 && second == 2 && text == "t";
    }
  };
  auto *answering = new Answering(context_.get(), &registry());
  const std::string id = registry().AddScenario(answering);
  EXPECT_TRUE(registry().ScenarioResult(id, 1, 2, "t"));
}

} // namespace
