// KXVorkaXAppAddOn: the window front end, a small X11 window that runs the application until q.
#pragma once

#include <string>

class KXAppViewportBase;
struct _XDisplay;
struct _XGC;

// A 300 by 300 window at (200, 200) that shows its title and "press 'q' to quit." and runs the
// viewport's application until the q key is pressed in it (shift+q does not quit) or the window
// manager asks to close it. It never reads standard input. Everything runs on the calling thread.
//
// The display is opened by the constructor; when none can be opened HasDisplay() is false, no
// window exists and Run throws: the caller uses another front end then.
class KXVorkaXAppAddOn {
public:
  // Hands argc and argv to the viewport (not owned; it must outlive the front end), opens the
  // display named by DISPLAY and shows the window.
  KXVorkaXAppAddOn(KXAppViewportBase *viewport, int argc, char **argv);
  KXVorkaXAppAddOn(const KXVorkaXAppAddOn &) = delete;
  KXVorkaXAppAddOn &operator=(const KXVorkaXAppAddOn &) = delete;

  // Waits for the next window event and handles it; true once the user asked to quit.
  virtual bool ProcessInput();
  // Frees the graphics context, destroys the window and closes the display.
  virtual ~KXVorkaXAppAddOn();
  virtual void BeforeRun();
  // The viewport's RunApp(true), the event loop, then its StopApp. A failure of RunApp leaves at
  // once, without the loop and without StopApp. Throws KXException "no X display" without one.
  virtual void Run();
  virtual void AfterRun();

  bool HasDisplay() const { return display_ != nullptr; }
  const std::string &Title() const { return title_; }

private:
  void _draw(bool withTitle);

  _XDisplay *display_ = nullptr;
  unsigned long window_ = 0; // an XID
  _XGC *graphicsContext_ = nullptr;
  unsigned long protocolsAtom_ = 0;    // WM_PROTOCOLS
  unsigned long deleteWindowAtom_ = 0; // WM_DELETE_WINDOW
  std::string title_;
  std::string name_;
  bool done_ = false;
  int argc_;
  char **argv_;
  KXAppViewportBase *viewport_;
};
