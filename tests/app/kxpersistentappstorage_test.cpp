// Tests of the application storage: selection, projects, options, resources and template values,
// read from a copy of the storage fixtures in a temporary working directory.
#include "app/kxpersistentappstorage.h"

#include "core/kxexception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::filesystem::path storageFixtures =
    std::filesystem::path(VORKATWO_TEST_DATA_DIR) / "app" / "storage";

// Answers the message of a KXException, or an empty string if nothing was thrown. Exceptions of
// other types pass through and fail the test.
template <typename Operation> std::string failureOf(Operation operation) {
  try {
    operation();
  } catch (const KXException &error) {
    return error.what();
  }
  return "";
}

// Runs the operation with standard output captured and answers what it printed.
template <typename Operation> std::string printedBy(Operation operation) {
  ::testing::internal::CaptureStdout();
  try {
    operation();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // Capturing must end before the exception goes on, because GoogleTest allows one capture of
    // standard output at a time. Rethrowing lets a failureOf() around this call still see the
    // message; the captured text is lost.
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// The storage files live in the working directory, so each test works in a fresh copy of the
// fixtures and goes back to the old working directory afterwards.
class KXPersistentAppStorageTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kxappstore-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in the string's own buffer, so the
    // pattern must be a writable string and holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::filesystem::copy(storageFixtures, folder_, std::filesystem::copy_options::recursive);
    // The old directory has to be noted before the change below, or TearDown could not go back to
    // it.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }

  void TearDown() override {
    // The test leaves the folder before deleting it, since later tests need a working directory
    // that exists.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    // This overload reports through the error code and does not throw, so a file that can't be
    // deleted does not fail the test.
    std::filesystem::remove_all(folder_, ignored);
    // The compiler is shared by all storages. Left in place, a test's lambda would be called in
    // later tests, after the local variables it refers to are gone.
    KXPersistentAppStorage::SetTemplateCommandCompiler(nullptr);
  }

  // The demo storage with projects alpha and beta registered.
  std::unique_ptr<KXPersistentAppStorage> demoWithProjects() {
    auto storage = std::make_unique<KXPersistentAppStorage>("demo");
    // OpenProject prints its progress; capturing it keeps the test output short. The expectations
    // inside still report failures as usual.
    printedBy([&] {
      EXPECT_TRUE(storage->OpenProject("alpha", false));
      EXPECT_TRUE(storage->OpenProject("beta", false));
    });
    return storage;
  }

  std::filesystem::path folder_;
  std::filesystem::path previous_;
};

} // namespace

TEST_F(KXPersistentAppStorageTest, AFreshStorageSelectsAnApplicationWithoutAnyFile) {
  KXPersistentAppStorage storage;
  // The list starts with an entry so that the check after SelectApp shows ListProjects replacing
  // the content and not adding to it.
  std::list<std::string> projects{"stale"};
  std::map<std::string, std::string> options;
  // Until an application is selected, each of these calls throws and does not answer with empty
  // results.
  EXPECT_EQ(failureOf([&] { storage.ListProjects(projects); }), "no application selected");
  EXPECT_EQ(failureOf([&] { storage.ReadOptions(options); }), "no application selected");
  EXPECT_EQ(failureOf([&] { storage.OpenProject("alpha", false); }), "no application selected");

  storage.SelectApp("fresh");
  storage.ListProjects(projects);
  EXPECT_TRUE(projects.empty());
  EXPECT_EQ(storage.ProjectsFolder(), "./fresh_projects");
  // The application's element was created in memory under the base element, as no file for "fresh"
  // exists.
  EXPECT_EQ(printedBy([&] { storage.Dump(); }),
            "KXXMLDatabase::Dump()><?xml version=\"1.0\" encoding=\"UTF-8\"?><vorka>\n"
            "<fresh />\n</vorka><\n");
  EXPECT_EQ(printedBy([&] { storage.PrintProjectStorage(); }),
            "projectstorage: ./fresh_projects\n");
  // Selecting again finds the element made before.
  storage.SelectApp("fresh");
  // Two neighbouring elements in the dump would mean that the second SelectApp had added a
  // duplicate.
  EXPECT_EQ(printedBy([&] { storage.Dump(); }).find("<fresh />\n<fresh"), std::string::npos);
}

TEST_F(KXPersistentAppStorageTest, LoadsProjectsAndOptionsOfTheApplication) {
  KXPersistentAppStorage storage("demo");
  std::list<std::string> projects;
  storage.ListProjects(projects);
  // The list follows the order of the entries and includes projects that can't be opened, such as
  // "broken" and "absent": listing does not check the files.
  EXPECT_EQ(projects, (std::list<std::string>{"alpha", "beta", "gamma", "broken", "absent"}));
  std::map<std::string, std::string> options{{"stale", "x"}};
  storage.ReadOptions(options);
  // ReadOptions drops what the map held before, and an option with an empty value is kept as an
  // entry.
  EXPECT_EQ(options, (std::map<std::string, std::string>{{"colour", "green"}, {"size", ""}}));

  // An application named after the base element uses the base element itself.
  KXPersistentAppStorage own("vorka");
  own.ListProjects(projects);
  EXPECT_EQ(projects, std::list<std::string>{"own"});
}

TEST_F(KXPersistentAppStorageTest, LoadRefusesStorageFilesWithoutExactlyOneBase) {
  EXPECT_EQ(failureOf([] { KXPersistentAppStorage storage("twice"); }),
            "could not read the application config base 'vorka'");
  const std::string missing = failureOf([] { KXPersistentAppStorage storage("missing"); });
  // The test compares just the start of the message, because the text after "with" is the detail
  // of the reading failure.
  EXPECT_EQ(missing.rfind("no config was found - ./missing.xml with ", 0), 0u) << missing;

  // A failed load keeps the old document and selection.
  KXPersistentAppStorage storage("demo");
  EXPECT_FALSE(failureOf([&] { storage.Load("twice"); }).empty());
  std::list<std::string> projects;
  // This call would throw "no application selected" if the failed load had cleared the selection.
  EXPECT_EQ(failureOf([&] { storage.ListProjects(projects); }), "");
}

TEST_F(KXPersistentAppStorageTest, OpenProjectRegistersReadableProjectsOnly) {
  KXPersistentAppStorage storage("demo");
  // Without the create flag an unusable project is answered with false, whether its name is empty,
  // not listed, or listed without a readable file.
  const struct {
    const char *project;
    bool expected;
  } cases[] = {
      {"", false},      {"unlisted", false}, {"alpha", true},   {"beta", true},
      {"gamma", false}, {"broken", false},   {"absent", false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.project);
    std::vector<std::string> missing;
    printedBy([&] {
      EXPECT_EQ(storage.OpenProject(testCase.project, false,
                                    [&](std::string path) { missing.push_back(path); }),
                testCase.expected);
    });
    // The callback for a missing file is not used without the create flag, not even for "absent"
    // and "gamma".
    EXPECT_TRUE(missing.empty());
  }
  // A refused opening must leave the disk unchanged, so no folder appears.
  EXPECT_FALSE(std::filesystem::exists("demo_projects/absent"));
  // Being listed is not enough: a project has to be registered by a successful OpenProject before
  // it can be fetched or loaded.
  EXPECT_EQ(failureOf([&] { storage.GetProject("broken", "ann"); }), "project broken not found");
  EXPECT_EQ(failureOf([&] { storage.LoadProjectFor("gamma", "ann"); }), "project gamma not found");

  // A path that already names the projects folder is not prefixed again.
  const std::string printed = printedBy([&] { storage.OpenProject("beta", false); });
  // A second prefix would turn the path into something like ./demo_projects/demo_projects/beta,
  // which this exact line would not match.
  EXPECT_NE(printed.find("*#*#*#* ./demo_projects/beta\n"), std::string::npos);
  EXPECT_NE(printed.find("csd: ./demo_projects/beta\n"), std::string::npos);
  EXPECT_EQ(storage.GetProject("beta", "ann")->GetStringVariable("title", ""), "Beta");
}

TEST_F(KXPersistentAppStorageTest, OpenProjectWithCreateMakesFoldersAndReportsTheMissingFile) {
  KXPersistentAppStorage storage("demo");
  const std::string expectedFile = "./demo_projects/gamma/gamma.xml";
  std::vector<std::string> missing;
  // The two helpers nest: the exception first passes printedBy(), which ends the capture and
  // rethrows, and then failureOf(), which takes the message.
  const std::string failure = failureOf([&] {
    printedBy([&] {
      storage.OpenProject("gamma", true, [&](std::string path) { missing.push_back(path); });
    });
  });
  EXPECT_EQ(
      failure.rfind("closing on catch... with no config was found - " + expectedFile + " with ", 0),
      0u)
      << failure;
  // The callback gets the path of the file once. It creates nothing here, so the reading that
  // follows fails and the call throws.
  EXPECT_EQ(missing, std::vector<std::string>{expectedFile});
  // The folder made on the way stays in place after the failure.
  EXPECT_TRUE(std::filesystem::is_directory("demo_projects/gamma"));

  // A handler that makes the file lets the project register under the new path.
  printedBy([&] {
    // The callback runs before the file is read, so a file written by it is used at once and the
    // call succeeds. The temporary stream is closed at the end of its statement, so the content is
    // complete by then.
    EXPECT_TRUE(storage.OpenProject("gamma", true, [](std::string path) {
      std::ofstream(path) << "<project><stringvariables><stringvariable name=\"v\">made"
                             "</stringvariable></stringvariables></project>";
    }));
  });
  EXPECT_EQ(storage.GetProject("gamma", "ann")->GetStringVariable("v", ""), "made");

  // With the create flag, an existing file that can't be read makes the call throw. Without the
  // flag, the same project is answered with false, as the table in the test above shows.
  const std::string broken =
      failureOf([&] { printedBy([&] { storage.OpenProject("broken", true); }); });
  EXPECT_EQ(broken.rfind("closing on catch... with no config was found - "
                         "./demo_projects/broken/broken.xml with ",
                         0),
            0u)
      << broken;
}

TEST_F(KXPersistentAppStorageTest, ResolveProjectFolderWalksEveryDirectory) {
  KXPersistentAppStorage storage("demo");
  std::string folder = "unchanged";
  printedBy([&] {
    // A path without any directory name is refused even when folders may be created.
    EXPECT_FALSE(storage.ResolveProjectFolder("/", folder, true));
    EXPECT_FALSE(storage.ResolveProjectFolder("x/y", folder, false));
  });
  // On failure the output parameter keeps its old value, so the caller can't take a half-built
  // path for a result.
  EXPECT_EQ(folder, "unchanged");
  EXPECT_FALSE(std::filesystem::exists("demo_projects/x"));

  // A relative path is placed below the projects folder, and each missing level is created: first
  // x, then x/y.
  printedBy([&] { EXPECT_TRUE(storage.ResolveProjectFolder("x/y", folder, true)); });
  EXPECT_EQ(folder, "./demo_projects/x/y");
  EXPECT_TRUE(std::filesystem::is_directory("demo_projects/x/y"));

  const std::string absolute = (folder_ / "elsewhere").string();
  printedBy([&] { EXPECT_TRUE(storage.ResolveProjectFolder(absolute, folder, true)); });
  // An absolute path is taken as it stands, without the projects folder in front.
  EXPECT_EQ(folder, absolute);
  EXPECT_TRUE(std::filesystem::is_directory(absolute));
}

TEST_F(KXPersistentAppStorageTest, OpenProjectsAreSharedByUsersAndClosedByTheLast) {
  auto storage = demoWithProjects();
  KXXMLDatabase *forAnn = storage->GetProject("alpha", "ann");
  // The file is changed while the project is open. The temporary stream closes at the end of the
  // statement, so a second reading would see the whole new text.
  std::ofstream("demo_projects/alpha/alpha.xml")
      << "<project><stringvariables><stringvariable name=\"title\">Changed</stringvariable>"
         "</stringvariables></project>";
  KXXMLDatabase *forBob = storage->GetProject("alpha", "bob");
  // Both users get the same database object, so what one of them changes is seen by the other.
  EXPECT_EQ(forAnn, forBob);
  EXPECT_EQ(forBob->GetStringVariable("title", ""), "Alpha") << "the file is read once";
  EXPECT_EQ(forBob->Users(), (std::set<std::string>{"ann", "bob"}));

  // Another user is left, so closing removes just the name "ann" and the database stays open.
  EXPECT_EQ(printedBy([&] { storage->CloseProjectFor("alpha", "ann"); }), "closing alpha\n");
  EXPECT_EQ(forBob->Users(), std::set<std::string>{"bob"});
  ::testing::internal::CaptureStderr();
  // The last user leaving triggers the attempt to save, which shows as the notice on standard
  // error. The database is then closed.
  printedBy([&] { storage->CloseProjectFor("alpha", "bob"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "writing: ./demo_projects/alpha/alpha.xml to disk is blocked!!\n");
  // Closing a project that is already closed is no error and prints the same line.
  EXPECT_EQ(printedBy([&] { storage->CloseProjectFor("alpha", "bob"); }), "closing alpha\n");

  // The project is opened anew here, so the file is read again and the text written above appears
  // at last.
  EXPECT_EQ(storage->GetProject("alpha", "cid")->GetStringVariable("title", ""), "Changed");
}

TEST_F(KXPersistentAppStorageTest, LoadProjectForRereadsAndReportsFailuresToTheCaller) {
  auto storage = demoWithProjects();
  KXXMLDatabase *first = storage->GetProject("alpha", "ann");
  std::ofstream("demo_projects/alpha/alpha.xml")
      << "<project><stringvariables><stringvariable name=\"title\">Again</stringvariable>"
         "</stringvariables></project>";
  KXXMLDatabase *fresh = storage->LoadProjectFor("alpha", "bob");
  // The pointers can be compared reliably because the old database is still alive; a freed one
  // could have given its address to the new one.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->GetStringVariable("title", ""), "Again");
  // The fresh database starts with the user who asked for it; "ann" is not carried over from the
  // replaced one.
  EXPECT_EQ(fresh->Users(), std::set<std::string>{"bob"});
  // The replaced database stays usable for the user who holds it.
  EXPECT_EQ(first->GetStringVariable("title", ""), "Alpha");
  // Later users get the newly read database, not the replaced one.
  EXPECT_EQ(storage->GetProject("alpha", "cid"), fresh);

  // Open project, unreadable file: the caller gets the failure, the open project stays.
  std::filesystem::remove("demo_projects/alpha/alpha.xml");
  std::string printed;
  const std::string openFailure =
      failureOf([&] { printed = printedBy([&] { storage->LoadProjectFor("alpha", "dan"); }); });
  EXPECT_EQ(openFailure.rfind("no config was found - ./demo_projects/alpha/alpha.xml with ", 0), 0u)
      << openFailure;
  // A failed reading must not replace the open project, so the next user still gets the last good
  // one.
  EXPECT_EQ(storage->GetProject("alpha", "eve"), fresh);

  // Project not open, unreadable file: reported with the marker line and thrown; the program
  // goes on.
  std::filesystem::remove("demo_projects/beta/beta.xml");
  ::testing::internal::CaptureStdout();
  // The output is captured directly here because printedBy() throws the text away when its
  // operation throws, and this test needs both the text and the message.
  const std::string closedFailure = failureOf([&] { storage->LoadProjectFor("beta", "ann"); });
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(closedFailure.rfind("no config was found - ./demo_projects/beta/beta.xml with ", 0), 0u)
      << closedFailure;
  // The printed marker line ends with the same message that the exception carries.
  EXPECT_EQ(printed, "reading DB again\n%%%%%%%%%%**************%%%%%%%%%%%%%%%%%%%%%%%% " +
                         closedFailure + "\n");
  // The failed load left nothing open, so fetching the project tries the missing file again and
  // throws as well.
  EXPECT_EQ(failureOf([&] { storage->GetProject("beta", "ann"); }).rfind("no config", 0), 0u);
}

TEST_F(KXPersistentAppStorageTest, SaveOnlyPrintsTheBlockedNotice) {
  KXPersistentAppStorage storage("demo");
  ::testing::internal::CaptureStderr();
  // An empty name stands for the storage's own file, here ./demo.xml; any other name gets "./" in
  // front and ".xml" behind.
  storage.Save("");
  storage.Save("other");
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "writing: ./demo.xml to disk is blocked!!\nwriting: ./other.xml to disk is blocked!!\n");
  // The notice goes with real inaction: no file is written under the new name.
  EXPECT_FALSE(std::filesystem::exists("other.xml"));
}

TEST_F(KXPersistentAppStorageTest, ResourcesAreReadInPlace) {
  KXPersistentAppStorage storage;
  EXPECT_EQ(storage.FindResource("index.html"), KX_MIME_TYPE_NONE);
  EXPECT_TRUE(storage.Resources().empty()) << "a lookup adds nothing";

  std::map<std::string, KXStringStorage> resources;
  resources.emplace("index.html",
                    KXStringStorage("index.html", KX_MIME_TYPE_TEXT_HTML, "<p>start</p>", false));
  resources.emplace("logo.png",
                    KXStringStorage("logo.png", KX_MIME_TYPE_IMAGE_PNG, "iVBORw==", true));
  storage.SetResources(resources);
  // Emptying the caller's map shows that the storage keeps its own copy of the resources.
  resources.clear();
  EXPECT_EQ(storage.FindResource("index.html"), KX_MIME_TYPE_TEXT_HTML);
  EXPECT_EQ(storage.FindResource("logo.png"), KX_MIME_TYPE_IMAGE_PNG);
  // Equal addresses show that the accessor answers a reference to one map and does not copy it on
  // each call.
  EXPECT_EQ(&storage.Resources(), &storage.Resources());
  EXPECT_EQ(storage.Resources().at("index.html").Content(), "<p>start</p>");
  // The last constructor argument marks this content as base64, and Content() answers the decoded
  // bytes. The length is given because binary data should not be measured as a C string.
  EXPECT_EQ(storage.Resources().at("logo.png").Content(), std::string("\x89PNG", 4));
}

TEST_F(KXPersistentAppStorageTest, ExpandsMarkersFromProjectVariablesAndTemplateValues) {
  auto storage = demoWithProjects();
  // Fetching the project opens it, and its variables are used for markers while it is open.
  storage->GetProject("alpha", "ann");
  storage->SetTemplateValue("title", "Value title");
  storage->SetTemplateValue("pair", "[[first]]+[[second]]");
  storage->SetTemplateValue("first", "1");
  storage->SetTemplateValue("second", "2");
  storage->SetTemplateValue("", "empty name");
  storage->SetTemplateValue("gone", "x");
  storage->RemoveTemplateValue("gone");
  // Removing a name that was never set has no effect and raises no error.
  storage->RemoveTemplateValue("never set");

  // A variable of the open project wins over a template value: "title" gives "Alpha" with project
  // alpha, but "Value title" without a project. Values may hold markers, so [[pair]] becomes
  // [[first]]+[[second]] and then 1+2. Unknown names vanish, and blanks count as part of a name,
  // so [[ first ]] is unknown. An unclosed marker stays as text.
  const struct {
    const char *text;
    const char *project;
    const char *expected;
  } cases[] = {
      {"no markers [ [ ] ]", "alpha", "no markers [ [ ] ]"},
      {"<h1>[[title]]</h1>", "alpha", "<h1>Alpha</h1>"},
      {"<h1>[[title]]</h1>", "", "<h1>Value title</h1>"},
      {"<h1>[[title]]</h1>", "not open", "<h1>Value title</h1>"},
      {"[[greeting]]!", "alpha", "Hello <b>alpha</b>!"},
      {"[[first]][[second]]", "", "12"},
      {"=[[pair]]=", "", "=1+2="},
      {"[[]]", "", "empty name"},
      {"a[[gone]]b[[ first ]]c", "", "abc"},
      {"[[first]] [[unclosed", "", "1 [[unclosed"},
      {"[[!fade(.a, 1s, infinite, 2, x, y, 5)]]", "", "/* error */\n"},
      {"<style>[[!linearanimation(.a, 1s, infinite, 1, x, y, 5)]]</style>", "", "<style></style>"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.text);
    std::string text = testCase.text;
    storage->ExpandTemplate(text, testCase.project);
    EXPECT_EQ(text, testCase.expected);
  }
}

TEST_F(KXPersistentAppStorageTest, TemplateCommandsGoToTheCompilerAndSelfReferencesStop) {
  KXPersistentAppStorage storage;
  std::vector<std::string> commands;
  // The lambda keeps a reference to the local list, so it must not be called after this test;
  // TearDown removes it.
  KXPersistentAppStorage::SetTemplateCommandCompiler([&](const std::string &command) {
    commands.push_back(command);
    return std::string("/*css*/");
  });
  // Each replacement adds one pair of angle brackets around a new marker, so eight of them leave
  // eight pairs with the marker in the middle.
  storage.SetTemplateValue("loop", "<[[loop]]>");
  storage.SetTemplateValue("a", "[[b]]");
  // The two values refer to each other. Eight replacements go a, b, a, b and so on, and being an
  // even number they end on [[a]] again.
  storage.SetTemplateValue("b", "[[a]]");

  std::string text = "[[! linearanimation(.s, 1s)]]|[[loop]]|[[a]]";
  storage.ExpandTemplate(text, "");
  // Eight replacements inside one another; the marker they leave stays as it is.
  EXPECT_EQ(text, "/*css*/|<<<<<<<<[[loop]]>>>>>>>>|[[a]]");
  // The compiler gets the text between the brackets unchanged, including the exclamation mark and
  // the blank after it. Ordinary names such as "loop" do not reach it.
  EXPECT_EQ(commands, std::vector<std::string>{"! linearanimation(.s, 1s)"});
}

TEST_F(KXPersistentAppStorageTest, TemplateCommandsUseTheBuiltInCompilerByDefault) {
  KXPersistentAppStorage storage;
  std::string text = "<style>[[!linearanimation(.s, 2s, linear, 2, a, b, 10)]]</style>";
  storage.ExpandTemplate(text, "");
  // The rule names are numbered from the given selector: .s gives .s0, and its keyframes are
  // called s0.
  EXPECT_EQ(text.rfind("<style>.s0 {\n  -webkit-animation: s0 2s linear;\n", 0), 0u) << text;
  // In s1 the style b holds until 40% and a is reached at 50%. The gap between them equals the
  // last argument, 10.
  EXPECT_NE(text.find("@keyframes s1 {\n0% {\n  b\n}\n40% {\n  b\n}\n50% {\n  a\n}\n"),
            std::string::npos)
      << text;
}

TEST_F(KXPersistentAppStorageTest, NestedValuesExpandEightDeepAndNoFurther) {
  KXPersistentAppStorage storage;
  // v0 holds v1, v1 holds v2, ... down to v9.
  for (int level = 0; level < 10; ++level)
    storage.SetTemplateValue("v" + std::to_string(level),
                             std::to_string(level) + "[[v" + std::to_string(level + 1) + "]]");
  // The depth is counted for each marker of the text separately: expanding [[v3]] first must not
  // shorten what [[v0]] may use.
  std::string text = "<[[v3]]|[[v0]]>";
  storage.ExpandTemplate(text, "");
  // From v3 the chain ends with v10, which has no value; from v0 the ninth level stays a marker.
  EXPECT_EQ(text, "<3456789|01234567[[v8]]>");
}

TEST_F(KXPersistentAppStorageTest, ExpansionStopsBeforeTheTextPassesItsSizeLimit) {
  KXPersistentAppStorage storage;
  // Each level holds ten markers of the next: eight levels would make 10^8 copies.
  storage.SetTemplateValue("fan", "[[fan]][[fan]][[fan]][[fan]][[fan]][[fan]][[fan]][[fan]]"
                                  "[[fan]][[fan]]x");
  std::string text = "start [[fan]] end";
  storage.ExpandTemplate(text, "");
  EXPECT_LE(text.size(), KXPersistentAppStorage::maxExpandedTemplateSize);
  // The lower bound makes sure that expansion goes on until it comes near the limit, and does not
  // give up at once on a value that would grow too far.
  EXPECT_GT(text.size(), KXPersistentAppStorage::maxExpandedTemplateSize / 2);
  EXPECT_EQ(text.rfind("start ", 0), 0u);
  // The text around the marker must survive at both ends, so the result is not simply cut off at
  // the limit.
  EXPECT_EQ(text.substr(text.size() - 4), " end");

  // A value that shrinks the text is still used on a text beyond the limit.
  storage.SetTemplateValue("small", "s");
  // The text alone is as long as the limit, and the nine characters of the marker take it beyond.
  // Replacing them with "s" leaves it one character above the limit, which is allowed because the
  // text gets shorter.
  std::string large(KXPersistentAppStorage::maxExpandedTemplateSize, 'l');
  large += "[[small]]";
  storage.ExpandTemplate(large, "");
  EXPECT_EQ(large.substr(large.size() - 2), "ls");
}
