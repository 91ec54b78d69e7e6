// KXVorkaXAppAddOn: the window front end on Xlib.
#include "app/kxvorkaxappaddon.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string_view>
#include <type_traits>

#include "app/kxappviewport.h"
#include "core/kxexception.h"

// Opens an X display with one small window and handles its events until the user quits. The
// constructor does the whole set-up; Run then starts the application and blocks in ProcessInput,
// which repaints through _draw and sets done_ on the quit key or the window manager's close
// message. A null display_ marks a failed set-up: the constructor stops early, Run throws and the
// destructor has nothing to free. The asserts here let the header name X types without including
// Xlib.
static_assert(std::is_same<Window, unsigned long>::value, "the header keeps a Window as an XID");
static_assert(std::is_same<Atom, unsigned long>::value, "the header keeps an Atom as an XID");

namespace {

constexpr const char *kCreditLine = "vorkatwo web server and HTML application host";
constexpr std::string_view kQuitHint = "press 'q' to quit.";
constexpr int kWindowX = 200;
constexpr int kWindowY = 200;
constexpr unsigned kWindowWidth = 300;
constexpr unsigned kWindowHeight = 300;
constexpr unsigned kBorderWidth = 5;
constexpr int kTitleX = 20;
constexpr int kTitleY = 50;
constexpr int kHintX = 20;
constexpr int kHintY = 80;
// The room XLookupString may fill; a key is ours only when it yields exactly one character.
constexpr int kKeyTextSize = 10;
constexpr char kQuitKey = 'q';

} // namespace

KXVorkaXAppAddOn::KXVorkaXAppAddOn(KXAppViewportBase *viewport, int argc, char **argv)
    : title_(viewport->Name(true) + " - " + kCreditLine), name_(viewport->Name(true)), argc_(argc),
      argv_(argv), viewport_(viewport) {
  viewport_->SetArguments(argc_, argv_);
  display_ = XOpenDisplay(nullptr);
  // The viewport has its arguments by now, even if no window comes up.
  if (display_ == nullptr)
    return;
  const int screen = DefaultScreen(display_);
  const unsigned long black = BlackPixel(display_, screen);
  const unsigned long white = WhitePixel(display_, screen);
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), kWindowX, kWindowY,
                                kWindowWidth, kWindowHeight, kBorderWidth, black, white);

  XSizeHints hints{};
  // These flags mark position and size as the program's choice, not the user's, so a window
  // manager may place the window elsewhere.
  hints.flags = PPosition | PSize;
  hints.x = kWindowX;
  hints.y = kWindowY;
  hints.width = static_cast<int>(kWindowWidth);
  hints.height = static_cast<int>(kWindowHeight);
  XSetStandardProperties(display_, window_, title_.c_str(), title_.c_str(), None, argv_, argc_,
                         &hints);
  // Closing the window through the window manager quits as the q key does, instead of having the
  // manager cut the connection.
  protocolsAtom_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  Atom deleteWindow = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  deleteWindowAtom_ = deleteWindow;
  XSetWMProtocols(display_, window_, &deleteWindow, 1);

  graphicsContext_ = XCreateGC(display_, window_, 0, nullptr);
  XSetBackground(display_, graphicsContext_, white);
  XSetForeground(display_, graphicsContext_, black);
  // Selected before the window is mapped; otherwise the first Expose could be missed and the
  // window stay blank.
  XSelectInput(display_, window_, ExposureMask | KeyPressMask | ButtonPressMask);
  XMapRaised(display_, window_);
  // Xlib buffers requests. Without the flush the window might not appear until the event loop
  // starts, which is after RunApp.
  XFlush(display_);
  done_ = false;
}

KXVorkaXAppAddOn::~KXVorkaXAppAddOn() {
  if (display_ == nullptr)
    return;
  // The context and the window go first, since freeing them needs the open connection.
  XFreeGC(display_, graphicsContext_);
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

bool KXVorkaXAppAddOn::ProcessInput() {
  XEvent event;
  XNextEvent(display_, &event);
  switch (event.type) {
  case Expose:
    // The title once per series of exposures, with its last event; the hint with every one.
    _draw(event.xexpose.count == 0);
    break;
  case MappingNotify:
    // Keeps XLookupString in step with a changed keyboard layout.
    XRefreshKeyboardMapping(&event.xmapping);
    break;
  case KeyPress: {
    char text[kKeyTextSize];
    const int length = XLookupString(&event.xkey, text, kKeyTextSize, nullptr, nullptr);
    // The length is tested first because a lone modifier key yields 0 characters and leaves text
    // unset. Shift+q yields 'Q', which does not match.
    if (length == 1 && text[0] == kQuitKey)
      done_ = true;
    break;
  }
  case ClientMessage:
    if (event.xclient.message_type == protocolsAtom_ &&
        static_cast<Atom>(event.xclient.data.l[0]) == deleteWindowAtom_)
      done_ = true;
    break;
  default:
    break;
  }
  return done_;
}

void KXVorkaXAppAddOn::BeforeRun() {}

void KXVorkaXAppAddOn::Run() {
  if (display_ == nullptr)
    throw KXException("no X display", __LINE__, "src");
  viewport_->RunApp(true);
  while (!done_)
    done_ = ProcessInput();
  viewport_->StopApp();
}

void KXVorkaXAppAddOn::AfterRun() {}

// XDrawImageString also fills the background behind the letters, so repainting needs no clearing.
// Exposures with counts 2, 1, 0 draw the hint three times and the title once.
void KXVorkaXAppAddOn::_draw(bool withTitle) {
  if (withTitle)
    XDrawImageString(display_, window_, graphicsContext_, kTitleX, kTitleY, title_.c_str(),
                     static_cast<int>(title_.size()));
  XDrawImageString(display_, window_, graphicsContext_, kHintX, kHintY, kQuitHint.data(),
                   static_cast<int>(kQuitHint.size()));
}
