// The program vorkatwo: serves the working directory until the user quits in its front end.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "app/kxappviewport.h"
#include "app/kxvorkaclappaddon.h"
#include "html/kxhtml_tagtable.h"
#if VORKATWO_WITH_X11
#include "app/kxvorkaxappaddon.h"
#endif

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
// What the program tells the viewport about its front end.
#if VORKATWO_WITH_X11
constexpr int kFrontEndFlag = 1;
#else
constexpr int kFrontEndFlag = 0;
#endif

void reportFailure(const std::string &message) {
  std::cerr << "vorkatwo: " << message << std::endl;
}

// Runs the front end. Whatever happens, the viewport (the application, then the storage) is
// deleted before the caller destroys the front end, so the window closes its display last.
template <class FrontEnd>
int runFrontEnd(FrontEnd &frontEnd, std::unique_ptr<KXAppViewportBase> &viewport) {
  int status = kExitSuccess;
  try {
    frontEnd.BeforeRun();
    frontEnd.Run();
    frontEnd.AfterRun();
  } catch (const std::exception &failure) {
    reportFailure(failure.what());
    status = kExitFailure;
  } catch (...) {
    reportFailure("unknown failure");
    status = kExitFailure;
  }
  viewport.reset();
  return status;
}

#if VORKATWO_WITH_X11
std::string displayName() {
  const char *name = std::getenv("DISPLAY");
  return name == nullptr ? std::string("(DISPLAY is not set)") : "\"" + std::string(name) + "\"";
}
#endif

} // namespace

int main(int argc, char **argv) {
  std::unique_ptr<KXAppViewportBase> viewport;
  try {
    // Before anything reads markup: the "html" and "xmlhtml" document types know their tags.
    KXHTML_RegisterTagTable();
    viewport.reset(NewAppViewport(argc, argv, kFrontEndFlag));
    if (!viewport)
      return kExitSuccess;
#if VORKATWO_WITH_X11
    auto window = std::make_unique<KXVorkaXAppAddOn>(viewport.get(), argc, argv);
    if (window->HasDisplay())
      return runFrontEnd(*window, viewport);
    window.reset();
    reportFailure("cannot open the X display " + displayName() + "; using the console instead");
#endif
    KXVorkaCLAppAddOn console(viewport.get(), argc, argv);
    return runFrontEnd(console, viewport);
  } catch (const std::exception &failure) {
    reportFailure(failure.what());
  } catch (...) {
    reportFailure("unknown failure");
  }
  viewport.reset();
  return kExitFailure;
}
