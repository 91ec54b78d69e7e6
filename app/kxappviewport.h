// The application viewport: it owns the application and the storage and builds the start-up.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/kxpersistentappstorage.h"
#include "app/kxvorkaapplication2.h"

class KXAppViewportBase;

// Makes the application of a viewport; the viewport takes ownership of the result (null: none).
using KXAppFactory = std::function<KXVorkaApplication2 *(KXAppViewportBase *, bool windowed)>;
// Prepares the storage right after the viewport made it.
using KXStorageSetup = std::function<void(KXPersistentAppStorage &)>;

// Yields no application.
KXVorkaApplication2 *DefaultAppFactory(KXAppViewportBase *viewport, bool windowed);
// Does nothing.
void DefaultStorageSetup(KXPersistentAppStorage &storage);

// What the front ends run. The viewport owns the persistent storage from construction and the
// application from CreateApp on; destroying it deletes the application first, then the storage.
// Everything here runs on the main thread.
class KXAppViewportBase {
public:
  // Makes the storage and hands it to storageSetup.
  KXAppViewportBase(std::string firstName, std::string secondName,
                    KXAppFactory factory = DefaultAppFactory,
                    KXStorageSetup storageSetup = DefaultStorageSetup);
  KXAppViewportBase(const KXAppViewportBase &) = delete;
  KXAppViewportBase &operator=(const KXAppViewportBase &) = delete;

  // Keeps what the factory makes as the application (a borrowed view is answered). Throws
  // KXException "Can't create the app." when it makes none, std::bad_function_call without a
  // factory.
  virtual KXVorkaApplication2 *CreateApp(bool windowed);
  // Deletes the application, then the storage.
  virtual ~KXAppViewportBase();
  // CreateApp, "going to run app" on standard output, then the application's PrepareRun and Run.
  // Throws KXException "application must be defined." when CreateApp left no application; the
  // failures of CreateApp and Run pass on.
  virtual void RunApp(bool windowed);
  // The application's Stop; only after RunApp has returned normally.
  virtual void StopApp();

  void SetArguments(int argc, char **argv);
  // The first name when `first`, else the second.
  const std::string &Name(bool first) const { return first ? firstName_ : secondName_; }
  int ArgumentCount() const { return argc_; }
  char **Arguments() const { return argv_; }
  KXVorkaApplication2 *Application() { return application_.get(); }
  KXPersistentAppStorage *Storage() { return storage_.get(); }

protected:
  std::unique_ptr<KXVorkaApplication2> application_;
  std::unique_ptr<KXPersistentAppStorage> storage_;

private:
  KXStorageSetup storageSetup_;
  std::string firstName_;
  std::string secondName_;
  int argc_ = 0;
  char **argv_ = nullptr;
  KXAppFactory factory_;
};

// The program's viewport: its CreateApp reads "./vorkatwo.xml", builds the settings map and the
// HTTP and HTTPS endpoints, makes a KXVorkaApplication2 and prints the start-up notice.
class KXAppViewportBaseVorkaOneTwo : public KXAppViewportBase {
public:
  // An empty httpBaseDirectory serves the working directory.
  KXAppViewportBaseVorkaOneTwo(std::string firstName, std::string secondName,
                               std::string httpBaseDirectory);
  ~KXAppViewportBaseVorkaOneTwo() override;

  // Every value of the configuration file falls back to its default when the file, the element
  // or the attribute is missing (the last element of a name counts). Throws KXException naming the
  // value when a port is not a port number; then no application is made and nothing is printed.
  KXVorkaApplication2 *CreateApp(bool windowed) override;

protected:
  // Makes the application that CreateApp keeps: a KXVorkaApplication2 here. A program built on
  // the framework returns its own application class.
  virtual KXVorkaApplication2 *MakeApplication(KXPersistentAppStorage *storage,
                                               const std::vector<KXServerEndpoint_t> &endpoints,
                                               const std::map<std::string, std::string> &settings);

private:
  std::string httpBaseDirectory_;
};

// The configuration file the program reads, relative to the working directory.
constexpr const char *kVorkatwoConfigFile = "./vorkatwo.xml";
// The highest TCP port.
constexpr std::uint64_t kMaxPortNumber = 65535;

// A port text read as an unsigned decimal number from its start: leading white space and a sign
// are skipped, reading stops at the first byte that is not a digit ("8080abc" is 8080). Throws
// KXException naming the text and `what` when it starts with no digit or exceeds kMaxPortNumber.
std::uint32_t PortFromText(const std::string &text, const std::string &what);

// Points log channel 4 at standard output and makes the program's viewport ("XVorkatwo",
// "vorkatwo", serving the working directory). The arguments are not used. The caller owns it.
KXAppViewportBase *NewAppViewport(int argc, char **argv, int frontEndFlag);

// What is wrong in a configuration file, one text per problem, each naming its line where it
// has one: the file cannot be read, is empty or is not well-formed XML (the reader's message),
// has no root element "vorkatwo" or a nested one (then every value takes its default), an
// element is not closed, or an element or attribute name is not one the program reads (a
// misspelt name leaves its value at the default). A missing file is no problem: no texts.
std::vector<std::string> ConfigurationProblems(const std::string &path);

// Exit statuses of the program.
constexpr int kVorkatwoExitSuccess = 0;
constexpr int kVorkatwoExitFailure = 1;

// Writes "vorkatwo: " and the message as one line to `errors`.
void ReportStartupFailure(std::ostream &errors, const std::string &message);

// Runs a front end built around the viewport: BeforeRun, Run, AfterRun. Any failure that leaves
// them is reported to `errors` and answers kVorkatwoExitFailure; otherwise the answer is
// kVorkatwoExitSuccess. Either way the viewport, and with it the application and then the
// storage, is deleted before this returns, so the front end (destroyed by the caller afterwards,
// the window closing its display) outlives the application.
template <class FrontEnd>
int RunFrontEnd(FrontEnd &frontEnd, std::unique_ptr<KXAppViewportBase> &viewport,
                std::ostream &errors) {
  int status = kVorkatwoExitSuccess;
  try {
    frontEnd.BeforeRun();
    frontEnd.Run();
    frontEnd.AfterRun();
  } catch (const std::exception &failure) {
    ReportStartupFailure(errors, failure.what());
    status = kVorkatwoExitFailure;
  } catch (...) {
    ReportStartupFailure(errors, "unknown failure");
    status = kVorkatwoExitFailure;
  }
  viewport.reset();
  return status;
}
