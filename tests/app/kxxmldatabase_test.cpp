// Tests of the XML database: dot paths, reads from files, string variables and blocked writes.
#include "app/kxxmldatabase.h"

#include "core/kxexception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drives KXXMLDatabase through its public operations, with a fresh database for each case. Values
// go in through dot paths, where a.b.x means attribute x of element b inside element a, and the
// outcome is read back through the same paths, through element searches or as the text that Dump()
// prints. The small helpers turn printed output, element lists and thrown messages into plain
// strings and vectors, so that one equality check covers content and order. The reading tests take
// their input from the data folder, whose trailing slash matters because file names are appended
// to it directly.
const std::string dataFolder = std::string(VORKATWO_TEST_DATA_DIR) + "/app/";

std::string dumpOf(KXXMLDatabase &database) {
  ::testing::internal::CaptureStdout();
  database.Dump();
  return ::testing::internal::GetCapturedStdout();
}

// Gives one "tag:name" entry per element in list order; an element without a name attribute leaves
// nothing after the colon, as in "a:".
std::vector<std::string> tagsAndNames(const KXXMLGenericElementList &list) {
  std::vector<std::string> result;
  for (KXXMLGenericElement *element : list)
    result.push_back(element->tagName() + ":" + element->getAttribute("name", ""));
  return result;
}

// Runs the operation and answers the message of the KXException it throws ("" when none).
template <typename Operation> std::string failureOf(Operation operation) {
  // Only KXException is turned into text. Another exception type passes through and fails the
  // calling test.
  try {
    operation();
  } catch (const KXException &error) {
    return error.what();
  }
  return "";
}

} // namespace

TEST(KXXMLDatabaseTest, DumpsAFreshDocumentWithDeclarationAndBaseElement) {
  KXXMLDatabase database("vorka");
  // The outer > and < are printed by Dump() itself and mark where the document text begins and
  // ends.
  EXPECT_EQ(dumpOf(database),
            "KXXMLDatabase::Dump()><?xml version=\"1.0\" encoding=\"UTF-8\"?><vorka /><\n");
  EXPECT_EQ(database.Folder(), "");
}

TEST(KXXMLDatabaseTest, DotPathsCreateElementsOnlyWhenSetting) {
  KXXMLDatabase database("vorka");
  database.SetPathAttribute("a.b.x", "1");
  EXPECT_EQ(database.GetPathAttribute("a.b.x", "d"), "1");
  // Element a exists but c does not, so the default comes back. The search for a.c further down
  // proves that this read did not create c.
  EXPECT_EQ(database.GetPathAttribute("a.c.x", "d"), "d");
  EXPECT_EQ(database.GetPathAttribute("a.b.y", "d"), "d");
  // A step naming the current element's own tag stays on it.
  database.SetPathAttribute("vorka.x", "2");
  // Setting an existing path again must change the same b. The dump shows a single b with x="3",
  // not a second element.
  database.SetPathAttribute("a.b.x", "3");

  KXXMLGenericElementList missing;
  database.FindElements("a.c", missing);
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(dumpOf(database), "KXXMLDatabase::Dump()><?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                              "<vorka x=\"2\">\n<a>\n<b x=\"3\" />\n</a>\n</vorka><\n");
}

TEST(KXXMLDatabaseTest, LockedOperationsReadAndInitialiseValues) {
  KXXMLDatabase database("vorka");
  EXPECT_EQ(database.GetOrInitLocked("options.port", "8000"), "8000");
  EXPECT_EQ(database.GetPathAttribute("options.port", "none"), "8000");
  database.SetValueLocked("options.port", "9000");
  // The stored 9000 wins over the offered 8000, which is written only while the attribute is
  // absent.
  EXPECT_EQ(database.GetOrInitLocked("options.port", "8000"), "9000");
  EXPECT_EQ(database.GetValueLocked("options.port", "none"), "9000");
  EXPECT_EQ(database.GetValueLocked("options.address", "none"), "none");
}

TEST(KXXMLDatabaseTest, RefusesPathsWithoutBaseElementOrAttribute) {
  KXXMLDatabase database("vorka");
  // An empty base name is accepted here; the refusal comes with the first path operation.
  KXXMLDatabase withoutBase("");
  KXXMLGenericElementList list;
  const std::string noBase = "the base element must have a length";
  const std::string noName = "the element and attribute name can't be empty";
  const struct {
    const char *label;
    std::function<void()> operation;
    std::string message;
  } cases[] = {
      {"one piece", [&] { database.SetPathAttribute("x", "1"); }, noName},
      {"trailing dot", [&] { database.GetPathAttribute("x.", "d"); }, noName},
      {"empty path", [&] { database.GetValueLocked("", "d"); }, noName},
      {"no base set", [&] { withoutBase.SetPathAttribute("a.x", "1"); }, noBase},
      {"no base get", [&] { withoutBase.GetPathAttribute("a.x", "1"); }, noBase},
      {"no base find", [&] { withoutBase.FindElements("a.b", list); }, noBase},
      {"no base under", [&] { withoutBase.FindUnderBase("a", list); }, noBase},
      {"empty element path", [&] { database.FindElements("", list); }, noBase},
      {"empty tag", [&] { database.FindUnderBase("", list); }, noBase},
  };
  // The messages depend on what is lacking: "x" and "x." yield no complete element and attribute
  // pair, while an empty element path or tag gets the base element message even though this
  // database has a base.
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.label);
    EXPECT_EQ(failureOf(testCase.operation), testCase.message);
  }
  EXPECT_TRUE(list.empty());
}

TEST(KXXMLDatabaseTest, FindsElementsAtAPathAndUnderTheBase) {
  KXXMLDatabase database("vorka");
  database.SetPathAttribute("a.b.name", "first");
  KXXMLGenericElementList found;
  database.FindElements("a", found);
  ASSERT_EQ(found.size(), 1u);
  KXXMLGenericElement *a = found.front();
  // Builds a deeper branch, so that a holds b "first" and then c, with b "nested" inside c.
  a->appendChild(new KXXMLGenericElement("c", true))
      ->asGenericElement()
      ->appendChild(new KXXMLGenericElement("b", true))
      ->asGenericElement()
      ->setAttribute("name", "nested");
  a->appendGenericChild(new KXXMLGenericElement("b", true))->setAttribute("name", "second");

  // The list starts with a in it to show that a search appends to its result list instead of
  // replacing it.
  KXXMLGenericElementList list{a};
  database.FindElements("a.b", list);
  EXPECT_EQ(tagsAndNames(list),
            (std::vector<std::string>{"a:", "b:first", "b:second"})); // not the nested b
  // No z exists, so the three entries from before stay as they are.
  database.FindElements("z.b", list);
  EXPECT_EQ(list.size(), 3u);

  KXXMLGenericElementList under;
  database.FindUnderBase("b", under);
  // Unlike the path search, this one descends to any depth. It answers in document order, which
  // puts the nested b between its two namesakes.
  EXPECT_EQ(tagsAndNames(under), (std::vector<std::string>{"b:first", "b:nested", "b:second"}));
  KXXMLGenericElementList base;
  // The base element itself counts as a match for its own tag.
  database.FindUnderBase("vorka", base);
  EXPECT_EQ(base.size(), 1u);
}

TEST(KXXMLDatabaseTest, ReadsTheFirstElementOfAFileAndItsStringVariables) {
  // Without a base name the database has no base element of its own; the file read next supplies
  // it.
  KXXMLDatabase database("");
  bool missing = false;
  database.DBReadFromDisk(dataFolder + "project.xml", [&](std::string) { missing = true; });
  EXPECT_FALSE(missing);
  // The folder is the path up to and including its last slash.
  EXPECT_EQ(database.Folder(), dataFolder);

  EXPECT_EQ(database.GetStringVariable("t", "d"), "Hello<b>x</b>");
  // A variable that exists but is empty answers "" and not the default, so an empty value stays
  // distinct from a missing one.
  EXPECT_EQ(database.GetStringVariable("empty", "d"), "");
  EXPECT_EQ(database.GetStringVariable("other", "d"), "d");
  EXPECT_TRUE(database.HasStringVariable("t"));
  EXPECT_TRUE(database.HasStringVariable("empty"));
  EXPECT_FALSE(database.HasStringVariable("other"));

  // The file's root is the base element; the later top-level element is gone.
  EXPECT_EQ(database.GetPathAttribute("project.settings.colour", "none"), "blue");
  // The same attribute is reached with or without the leading project step, because that step
  // names the base element and stays on it.
  EXPECT_EQ(database.GetPathAttribute("settings.colour", "none"), "blue");
  KXXMLGenericElementList ignored;
  database.FindUnderBase("ignored", ignored);
  EXPECT_TRUE(ignored.empty());
  EXPECT_EQ(dumpOf(database).find("<?xml"), std::string::npos);
}

TEST(KXXMLDatabaseTest, AFailedReadReportsAndKeepsTheDocument) {
  const std::string missingPath = dataFolder + "no-such-file.xml";
  const std::string brokenPath = dataFolder + "broken.xml";
  for (const std::string &path : {missingPath, brokenPath}) {
    SCOPED_TRACE(path);
    KXXMLDatabase database("vorka");
    // This value is the witness that a failed read leaves the earlier document in place.
    database.SetPathAttribute("a.x", "kept");
    std::vector<std::string> reported;
    const std::string message = failureOf(
        [&] { database.DBReadFromDisk(path, [&](std::string p) { reported.push_back(p); }); });
    // Only the fixed beginning is compared exactly; the text after "with " comes from the reader.
    const std::string prefix = "no config was found - " + path + " with ";
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(database.GetPathAttribute("a.x", "lost"), "kept");
    // The handler is for absent files only. The broken file exists, so its failure shows in the
    // exception alone.
    if (path == missingPath) {
      EXPECT_EQ(reported, std::vector<std::string>{missingPath});
    } else {
      EXPECT_TRUE(reported.empty());
      EXPECT_GT(message.size(), prefix.size()) << "the reader's error is part of the message";
    }
  }
}

TEST(KXXMLDatabaseTest, TheMissingFileHandlerMayCreateTheFile) {
  // The process id in the name keeps test runs going on at the same time from sharing the file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kxdb-" + std::to_string(::getpid()) + ".xml"))
          .string();
  KXXMLDatabase database("");
  database.DBReadFromDisk(path, [](std::string missingPath) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the handler returns and the same call goes on to read it.
    std::ofstream(missingPath) << "<settings port=\"8080\"/>";
  });
  EXPECT_EQ(database.GetPathAttribute("settings.port", "none"), "8080");
  std::filesystem::remove(path);
}

TEST(KXXMLDatabaseTest, WritingOnlyPrintsTheBlockedNotice) {
  const std::string path = (std::filesystem::temp_directory_path() / "kxdb-never-written.xml");
  // Clears a file left by an earlier run, which would make the final existence check fail for the
  // wrong reason.
  std::filesystem::remove(path);
  KXXMLDatabase database("vorka");
  database.SetPathAttribute("a.x", "1");
  ::testing::internal::CaptureStderr();
  database.WriteToDisk(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "writing: " + path + " to disk is blocked!!\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}
