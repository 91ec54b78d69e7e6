// The program vorkatwo: serves the working directory until the user quits in its front end.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "app/kxappviewport.h"
#include "app/kxvorkaclappaddon.h"
#if VORKATWO_WITH_X11
#include "app/kxvorkaxappaddon.h"
#endif

namespace {

// What the program tells the viewport about its front end.
#if VORKATWO_WITH_X11
constexpr int kFrontEndFlag = 1;
#else
constexpr int kFrontEndFlag = 0;
#endif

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
    viewport.reset(NewAppViewport(argc, argv, kFrontEndFlag));
    if (!viewport)
      return kVorkatwoExitSuccess;
#if VORKATWO_WITH_X11
    auto window = std::make_unique<KXVorkaXAppAddOn>(viewport.get(), argc, argv);
    if (window->HasDisplay())
      return RunFrontEnd(*window, viewport, std::cerr);
    window.reset();
    ReportStartupFailure(std::cerr, "cannot open the X display " + displayName() +
                                        "; using the console instead");
#endif
    KXVorkaCLAppAddOn console(viewport.get(), argc, argv);
    return RunFrontEnd(console, viewport, std::cerr);
  } catch (const std::exception &failure) {
    ReportStartupFailure(std::cerr, failure.what());
  } catch (...) {
    ReportStartupFailure(std::cerr, "unknown failure");
  }
  // Only a failure before any front end ran comes here; no application exists yet.
  viewport.reset();
  return kVorkatwoExitFailure;
}
