// KXVorkaCLAppAddOn: the console front end, which runs the application until "quit" is typed.
#pragma once

#include <iostream>
#include <istream>
#include <string>

class KXAppViewportBase;

// Runs the viewport's application, then reads white-space separated words from its input until a
// word is exactly "quit" (case matters, other words are ignored without a reply) or the input ends
// or fails; nothing after the word "quit" is read. Everything runs on the calling thread.
class KXVorkaCLAppAddOn {
public:
  // Hands argc and argv to the viewport, which is not owned and must outlive the front end. The
  // input is standard input unless a stream is given (it is not owned either).
  KXVorkaCLAppAddOn(KXAppViewportBase *viewport, int argc, char **argv,
                    std::istream &input = std::cin);
  KXVorkaCLAppAddOn(const KXVorkaCLAppAddOn &) = delete;
  KXVorkaCLAppAddOn &operator=(const KXVorkaCLAppAddOn &) = delete;

  // Reads words until "quit" or the end of the input; then done is set. Always answers true.
  virtual bool ProcessInput();
  virtual ~KXVorkaCLAppAddOn();
  virtual void BeforeRun();
  // The viewport's RunApp(false), the input loop, then its StopApp. A failure of RunApp leaves at
  // once, without the loop and without StopApp.
  virtual void Run();
  virtual void AfterRun();

  bool Done() const { return done_; }

private:
  std::string name_;
  bool done_ = false;
  int argc_;
  char **argv_;
  KXAppViewportBase *viewport_;
  std::istream &input_;
};
