// KXVorkaCLAppAddOn: the console front end.
#include "app/kxvorkaclappaddon.h"

#include "app/kxappviewport.h"

namespace {

constexpr const char *kQuitWord = "quit";

} // namespace

KXVorkaCLAppAddOn::KXVorkaCLAppAddOn(KXAppViewportBase *viewport, int argc, char **argv,
                                     std::istream &input)
    : name_(viewport->Name(true)), argc_(argc), argv_(argv), viewport_(viewport), input_(input) {
  viewport_->SetArguments(argc_, argv_);
}

KXVorkaCLAppAddOn::~KXVorkaCLAppAddOn() = default;

bool KXVorkaCLAppAddOn::ProcessInput() {
  std::string word;
  // The end of the input (or a read error) quits as the word does: nobody can type it any more.
  while (input_ >> word) {
    if (word == kQuitWord)
      break;
  }
  done_ = true;
  return true;
}

void KXVorkaCLAppAddOn::BeforeRun() {}

void KXVorkaCLAppAddOn::Run() {
  viewport_->RunApp(false);
  while (!done_)
    ProcessInput();
  viewport_->StopApp();
}

void KXVorkaCLAppAddOn::AfterRun() {}
