// Tests of the viewports: port texts, the configuration file, the settings map, the endpoints
// and the start-up notice.
#include "app/kxappviewport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "http/kxurl.h"

namespace {

// Sends std::cout into a string while it lives.
class CoutCapture {
public:
  // Calling rdbuf with an argument installs the string's buffer and hands back the old one in a
  // single step. text_ is declared before saved_, so its buffer already exists when this
  // initializer uses it; swapping the two members would break that.
  CoutCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  // The old buffer goes back before text_ is destroyed, because a destructor's body runs ahead of
  // the destruction of the members. This also happens when a captured call throws, so std::cout is
  // not left with a dead buffer.
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

private:
  std::ostringstream text_;
  // Borrowed from std::cout, not owned: it is put back but not deleted.
  std::streambuf *saved_;
};

// Leading white space is skipped, a sign is accepted and reading stops at the first character that
// is no digit, so "8.5" gives 8 and "\t42 x" gives 42. A minus sign alone is no ground for
// refusal: "-0" gives 0.
TEST(PortFromTextTest, ReadsTheLeadingNumber) {
  struct Case {
    const char *text;
    std::uint32_t port;
  };
  const std::vector<Case> cases = {
      {"8000", 8000}, {"8080abc", 8080}, {" 9000", 9000},  {"\t42 x", 42}, {"+80", 80},
      {"0", 0},       {"-0", 0},         {"65535", 65535}, {"00443", 443}, {"8.5", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(PortFromText(c.text, "the port"), c.port);
  }
}

// 65536 is one above the largest port. 4294967376 is 2^32 + 80 and would pass as port 80 if the
// value were cut to 32 bits before the range check; the longest text does not fit even 64 bits.
TEST(PortFromTextTest, RefusesTextsThatAreNoPortAndNamesThem) {
  const std::vector<std::string> texts = {
      "", "abc", "   ", "-", "+", "x8000", "-5", "65536", "4294967376", "99999999999999999999999"};
  for (const std::string &text : texts) {
    SCOPED_TRACE("text \"" + text + "\"");
    try {
      PortFromText(text, "<vorkatwoserver port>");
      ADD_FAILURE() << "no exception";
    } catch (const KXException &failure) {
      const std::string message = failure.what();
      // Searching with the quotes included keeps short texts such as "-" from matching by chance
      // elsewhere in the message.
      EXPECT_NE(message.find("\"" + text + "\""), std::string::npos) << message;
      EXPECT_NE(message.find("<vorkatwoserver port>"), std::string::npos) << message;
    }
  }
}

// Each test runs in a fresh working directory of its own, where it may write vorkatwo.xml.
class KXAppViewportTest : public ::testing::Test {
protected:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. The old
  // working directory is read before chdir because TearDown returns to it. A failed assertion here
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    char pattern[] = "/tmp/kxappviewport_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    savedDirectory_ = CurrentDirectory();
    ASSERT_EQ(::chdir(directory_.c_str()), 0);
  }
  void TearDown() override {
    // The process leaves the directory before removing it, and the file goes first because rmdir
    // takes an empty directory only. A test that writes a file of another name would leave the
    // directory behind.
    ASSERT_EQ(::chdir(savedDirectory_.c_str()), 0);
    ::unlink((directory_ + "/vorkatwo.xml").c_str());
    ::rmdir(directory_.c_str());
  }

  // Opening the stream truncates the file, so a later call in the same test replaces the earlier
  // configuration. The stream's destructor flushes and closes the file before a viewport reads it.
  void writeConfig(const std::string &text) {
    std::ofstream file(directory_ + "/vorkatwo.xml");
    file << text;
  }

  // The viewport's CreateApp, its notice kept out of the test output.
  std::unique_ptr<KXAppViewportBaseVorkaOneTwo> createApp(const std::string &baseDirectory = "") {
    auto viewport =
        std::make_unique<KXAppViewportBaseVorkaOneTwo>("XVorkatwo", "vorkatwo", baseDirectory);
    CoutCapture capture;
    viewport->CreateApp(false);
    return viewport;
  }

  std::string directory_;
  std::string savedDirectory_;
};

TEST_F(KXAppViewportTest, WithoutConfigurationFileEverythingTakesItsDefault) {
  auto viewport = createApp();
  ASSERT_NE(viewport->Application(), nullptr);
  const std::vector<KXServerEndpoint_t> &endpoints = viewport->Application()->Endpoints();
  // A fatal check, because the lines below index both endpoints.
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].address, "127.0.0.1");
  EXPECT_EQ(endpoints[0].port, 8000u);
  EXPECT_EQ(endpoints[0].protocol, kProtocolHTTP);
  EXPECT_TRUE(endpoints[0].options.empty());
  EXPECT_EQ(endpoints[1].address, "127.0.0.1");
  EXPECT_EQ(endpoints[1].port, 8001u);
  EXPECT_EQ(endpoints[1].protocol, kProtocolHTTPS);
  const std::map<std::string, std::string> httpsOptions = {{"cacertificate", "cacert.pem"},
                                                           {"privatekey", "privkey.pem"}};
  EXPECT_EQ(endpoints[1].options, httpsOptions);

  const std::map<std::string, std::string> settings = viewport->Application()->CopyOptions();
  const std::map<std::string, std::string> expected = {{"no_standard_handler", "true"},
                                                       {"no_browser_popup", "true"},
                                                       {"_baseDirectoryHTTP", directory_},
                                                       {"cgibinpath", ""}};
  // The whole maps are compared, so a setting added to the defaults fails this test until it is
  // listed above.
  EXPECT_EQ(settings, expected);
}

TEST_F(KXAppViewportTest, ReadsEveryValueAndTheLastElementOfANameCounts) {
  writeConfig("<vorkatwo>\n"
              "  <vorkatwoserver address=\"10.0.0.1\" port=\"7000\"/>\n"
              "  <vorkatwoserver port=\"8080abc\"/>\n"
              "  <vorkatwoserverssl address=\"::1\" port=\" 9000\" cacert=\"tls/c.pem\"\n"
              "                     privkey=\"tls/k.pem\"/>\n"
              "  <vorkatwoservercgibin path=\"cgi\"/>\n"
              "</vorkatwo>\n");
  auto viewport = createApp("/srv");
  const std::vector<KXServerEndpoint_t> &endpoints = viewport->Application()->Endpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  // The address of the first element does not carry over to the last one.
  EXPECT_EQ(endpoints[0].address, "127.0.0.1");
  // Port texts from the file follow the rule of PortFromText: the trailing letters of "8080abc"
  // are dropped, as is the blank in " 9000".
  EXPECT_EQ(endpoints[0].port, 8080u);
  EXPECT_EQ(endpoints[1].address, "::1");
  EXPECT_EQ(endpoints[1].port, 9000u);
  EXPECT_EQ(endpoints[1].options.at("cacertificate"), "tls/c.pem");
  EXPECT_EQ(endpoints[1].options.at("privatekey"), "tls/k.pem");
  const std::map<std::string, std::string> settings = viewport->Application()->CopyOptions();
  EXPECT_EQ(settings.at("_baseDirectoryHTTP"), "/srv");
  EXPECT_EQ(settings.at("cgibinpath"), "/srv/cgi");
}

TEST_F(KXAppViewportTest, CgiBinPathIsJoinedAsWritten) {
  writeConfig("<vorkatwo><vorkatwoservercgibin path=\"/abs\"/></vorkatwo>");
  auto viewport = createApp("/srv");
  // A leading slash does not make the path replace the base directory: "/srv", "/" and "/abs" are
  // strung together, which leaves the double slash.
  EXPECT_EQ(viewport->Application()->CopyOptions().at("cgibinpath"), "/srv//abs");
}

// The inner vorkatwo element is enough to discard the server element beside it: port 7000 is not
// used, and the default 8000 stands without an exception.
TEST_F(KXAppViewportTest, ANestedSectionMakesEveryValueItsDefault) {
  writeConfig("<vorkatwo><vorkatwoserver port=\"7000\"/><vorkatwo/></vorkatwo>");
  auto viewport = createApp();
  EXPECT_EQ(viewport->Application()->Endpoints()[0].port, 8000u);
}

// The exception comes before any output, so neither the notice nor "going to run app" appears.
TEST_F(KXAppViewportTest, ABadPortMakesNoApplicationAndPrintsNothing) {
  const std::vector<std::string> configs = {
      "<vorkatwo><vorkatwoserver port=\"http\"/></vorkatwo>",
      "<vorkatwo><vorkatwoserverssl port=\"\"/></vorkatwo>",
      "<vorkatwo><vorkatwoserverssl port=\"123456789012345678901234\"/></vorkatwo>",
  };
  for (const std::string &config : configs) {
    SCOPED_TRACE(config);
    writeConfig(config);
    // Each configuration gets a new viewport, so the null check below speaks for this run alone.
    KXAppViewportBaseVorkaOneTwo viewport("XVorkatwo", "vorkatwo", "");
    CoutCapture capture;
    EXPECT_THROW(viewport.RunApp(false), KXException);
    EXPECT_EQ(viewport.Application(), nullptr);
    EXPECT_EQ(capture.text(), "");
  }
}

TEST_F(KXAppViewportTest, ConfigurationProblemsNameTheirLineAndWhatIsWrong) {
  struct Case {
    const char *what;
    const char *text;
    std::vector<std::string> problems;
  };
  const std::string allDefaults = "; every value takes its default";
  const std::string serverNames = " (known: address, port)";
  const std::vector<Case> cases = {
      {"a file with every name right",
       "<?xml version=\"1.0\"?>\n<!-- ports -->\n<vorkatwo>\n"
       "  <vorkatwoserver address=\"127.0.0.1\" port=\"8000\"/>\n"
       "  <vorkatwoserverssl address=\"\" port=\"8001\" cacert=\"c\" "
       "privkey=\"k\"></vorkatwoserverssl>\n"
       "  <vorkatwoservercgibin path=\"cgi-bin\"/>\n</vorkatwo>\n",
       {}},
      {"an empty file", " \n", {"is empty" + allDefaults}},
      {"text that is not XML", "port 8000\n", {"has no element <vorkatwo>" + allDefaults}},
      {"misspelt attribute names",
       "<vorkatwo>\n<vorkatwoserver adress=\"1\"\n  prot=\"2\" port=\"3\"/>\n</vorkatwo>\n",
       {"line 3: unknown attribute \"adress\" of <vorkatwoserver> is not read" + serverNames,
        "line 3: unknown attribute \"prot\" of <vorkatwoserver> is not read" + serverNames}},
      {"unknown elements, also inside an entry",
       "<vorkatwo>\n<vorkatwoserverSSL/>\n<vorkatwoserver><port/></vorkatwoserver>\n</vorkatwo>\n",
       {"line 2: unknown element <vorkatwoserverSSL> is not read (known: vorkatwo holding "
        "vorkatwoserver, vorkatwoserverssl, vorkatwoservercgibin)",
        "line 3: unknown element <port> is not read (known: vorkatwo holding vorkatwoserver, "
        "vorkatwoserverssl, vorkatwoservercgibin)"}},
      {"a tag left open at the end of the file",
       "<vorkatwo>\n<vorkatwoserver port=\"1\"/>\n<vorkatwoserverssl port=\"2\">\n",
       {"line 3: element <vorkatwoserverssl> is not closed",
        "line 1: element <vorkatwo> is not closed"}},
      {"a closing tag that does not match",
       "<vorkatwo>\n<vorkatwoserver port=\"1\">\n</vorkatwo>\n",
       {"is not well-formed XML: wrong closing tag '/vorkatwo' instead '/vorkatwoserver' around "
        "line 3" +
        allDefaults}},
      {"a nested and a second root",
       "<vorkatwo>\n<vorkatwo/>\n</vorkatwo>\n<vorkatwo/>\n",
       {"line 2: an element <vorkatwo> inside <vorkatwo>" + allDefaults,
        "line 4: a second element <vorkatwo> is not read"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig(c.text);
    EXPECT_EQ(ConfigurationProblems("vorkatwo.xml"), c.problems);
  }
}

TEST_F(KXAppViewportTest, AMissingConfigurationFileIsNoProblemAndAnUnreadableOneIs) {
  EXPECT_TRUE(ConfigurationProblems("vorkatwo.xml").empty());
  ASSERT_EQ(::mkdir((directory_ + "/folder.xml").c_str(), 0700), 0);
  EXPECT_EQ(ConfigurationProblems("folder.xml"),
            std::vector<std::string>{
                "cannot be read (it is a directory); every value takes its default"});
  ::rmdir((directory_ + "/folder.xml").c_str());
}

TEST_F(KXAppViewportTest, CreateAppNamesTheProblemsOnStandardErrorAndUsesTheRest) {
  writeConfig("<vorkatwo>\n<vorkatwoserver prot=\"9\" port=\"7070\"/>\n</vorkatwo>\n");
  std::ostringstream errors;
  std::streambuf *saved = std::cerr.rdbuf(errors.rdbuf());
  auto viewport = createApp();
  std::cerr.rdbuf(saved);
  EXPECT_EQ(errors.str(), "vorkatwo: ./vorkatwo.xml line 2: unknown attribute \"prot\" of "
                          "<vorkatwoserver> is not read (known: address, port)\n");
  ASSERT_NE(viewport->Application(), nullptr);
  EXPECT_EQ(viewport->Application()->Endpoints()[0].port, 7070u);
}

TEST_F(KXAppViewportTest, RunAppPrintsTheNoticeThenGoingToRunApp) {
  // Port 0: the servers listen wherever the system puts them.
  writeConfig("<vorkatwo><vorkatwoserver port=\"0\"/><vorkatwoserverssl port=\"0\"/></vorkatwo>");
  KXAppViewportBaseVorkaOneTwo viewport("XVorkatwo", "vorkatwo", "");
  // Declared outside the block so that the text outlives the capture, which ends before the checks
  // run.
  std::string output;
  {
    CoutCapture capture;
    viewport.RunApp(false);
    output = capture.text();
  }
  EXPECT_EQ(output, "going to run...\n\n\nNOTICE:\nEnter   quit   to terminate the program.\n"
                    "going to run app\n");
  ASSERT_NE(viewport.Application(), nullptr);
  EXPECT_NE(viewport.Application()->Endpoints()[0].client, nullptr);
}

// A viewport whose CreateApp makes nothing and does not complain.
class SilentViewport : public KXAppViewportBase {
public:
  SilentViewport() : KXAppViewportBase("first", "second") {}
  // Returning null instead of throwing lets RunApp get as far as its own check, which throws
  // "application must be defined."
  KXVorkaApplication2 *CreateApp(bool) override { return nullptr; }
};

TEST(KXAppViewportBaseTest, NamesArgumentsAndMissingApplications) {
  KXAppViewportBase viewport("XVorkatwo", "vorkatwo");
  EXPECT_EQ(viewport.Name(true), "XVorkatwo");
  EXPECT_EQ(viewport.Name(false), "vorkatwo");
  EXPECT_EQ(viewport.ArgumentCount(), 0);
  EXPECT_EQ(viewport.Arguments(), nullptr);
  char program[] = "vorkatwo";
  char *arguments[] = {program, nullptr};
  viewport.SetArguments(1, arguments);
  EXPECT_EQ(viewport.ArgumentCount(), 1);
  // This compares addresses: the viewport hands back the very array it was given, so the array has
  // to stay alive as long as it is used through the viewport.
  EXPECT_EQ(viewport.Arguments(), arguments);
  ASSERT_NE(viewport.Storage(), nullptr);

  // The exact text matters here, since it tells a base class that cannot create an application
  // from a CreateApp that returns null, tested below.
  try {
    viewport.RunApp(true);
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "Can't create the app.");
  }

  SilentViewport silent;
  CoutCapture capture;
  try {
    silent.RunApp(false);
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "application must be defined.");
  }
  // RunApp prints this line after CreateApp returns and before it finds the application missing,
  // so the line appears although the run fails.
  EXPECT_EQ(capture.text(), "going to run app\n");
}

// The callback runs inside the constructor and receives the same object that Storage() returns
// later, not a copy.
TEST(KXAppViewportBaseTest, TheStorageSetUpSeesTheStorageOnce) {
  int calls = 0;
  KXPersistentAppStorage *seen = nullptr;
  KXAppViewportBase viewport("a", "b", DefaultAppFactory, [&](KXPersistentAppStorage &storage) {
    ++calls;
    seen = &storage;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, viewport.Storage());
}

// A viewport that tells when it is destroyed.
class WatchedViewport : public KXAppViewportBase {
public:
  // The flag is held by reference and written by the destructor, so it must outlive the viewport.
  explicit WatchedViewport(bool &destroyed) : KXAppViewportBase("a", "b"), destroyed_(destroyed) {}
  ~WatchedViewport() override { destroyed_ = true; }

private:
  bool &destroyed_;
};

// A front end whose Run fails as told and which checks that the viewport outlives its run.
class FailingFrontEnd {
public:
  // The flag is kept as a reference, so Run sees its value at the time of the call, not at
  // construction.
  FailingFrontEnd(std::function<void()> run, const bool &viewportDestroyed)
      : run_(std::move(run)), viewportDestroyed_(viewportDestroyed) {}
  void BeforeRun() { calls.push_back("BeforeRun"); }
  // The call is recorded before run_ can throw, so "Run" is listed in the failing cases too. An
  // empty run_ stands for success.
  void Run() {
    calls.push_back("Run");
    EXPECT_FALSE(viewportDestroyed_);
    if (run_)
      run_();
  }
  void AfterRun() { calls.push_back("AfterRun"); }

  std::vector<std::string> calls;

private:
  std::function<void()> run_;
  const bool &viewportDestroyed_;
};

// A throwing Run skips AfterRun and gives the failure status and one line, "vorkatwo: " plus the
// message. Of a KXException the text is printed without its line and source; a thrown int has no
// text and becomes "unknown failure".
TEST(RunFrontEndTest, EveryFailureIsReportedAndTheViewportIsDeletedFirst) {
  struct Case {
    const char *name;
    std::function<void()> run;
    int status;
    const char *errors;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"success", nullptr, kVorkatwoExitSuccess, "", {"BeforeRun", "Run", "AfterRun"}},
      {"KXException",
       [] { throw KXException("problem with SSL key pair", __LINE__, "src"); },
       kVorkatwoExitFailure,
       "vorkatwo: problem with SSL key pair\n",
       {"BeforeRun", "Run"}},
      {"standard exception",
       [] { throw std::runtime_error("disk gone"); },
       kVorkatwoExitFailure,
       "vorkatwo: disk gone\n",
       {"BeforeRun", "Run"}},
      {"anything else",
       [] { throw 42; },
       kVorkatwoExitFailure,
       "vorkatwo: unknown failure\n",
       {"BeforeRun", "Run"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool destroyed = false;
    // The flag is declared before the viewport, whose destructor writes to it.
    std::unique_ptr<KXAppViewportBase> viewport = std::make_unique<WatchedViewport>(destroyed);
    FailingFrontEnd frontEnd(c.run, destroyed);
    std::ostringstream errors;
    EXPECT_EQ(RunFrontEnd(frontEnd, viewport, errors), c.status);
    EXPECT_TRUE(destroyed);
    // RunFrontEnd empties the caller's pointer itself, after a failure as after a success.
    EXPECT_EQ(viewport, nullptr);
    EXPECT_EQ(errors.str(), c.errors);
    EXPECT_EQ(frontEnd.calls, c.calls);
  }
}

} // namespace
