// Tests of the page templates: marked sections and the generated language section of a page.
#include "core/kxpagetemplate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A file that cannot be opened also reads as an empty string, so a test that must tell missing
// from empty has to ask for existence separately.
std::string readAll(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream closes when the function returns, so the bytes are in the file before the generator
// opens it.
void writeAll(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ReplaceMarkedSectionTest, ReplacesTheInsideOfEverySectionOfTheName) {
  const struct {
    const char *text;
    const char *replacement;
    const char *expected;
    bool replaced;
  } cases[] = {
      {"<!--begin_m-->a<!--end_m-->|<!--begin_m--><!--end_m-->", "X",
       "<!--begin_m-->X<!--end_m-->|<!--begin_m-->X<!--end_m-->", true},
      {"<!--begin_m-->open", "X", "<!--begin_m-->open", false},
      {"<!--begin_n-->a<!--end_n--><!--begin_m-->b<!--end_m-->", "X",
       "<!--begin_n-->a<!--end_n--><!--begin_m-->X<!--end_m-->", true},
      {"<!--end_m--><!--begin_m-->", "X", "<!--end_m--><!--begin_m-->", false},
      // A replacement holding the section's own markers is not scanned again.
      {"<!--begin_m-->a<!--end_m-->.", "<!--begin_m-->in<!--end_m-->",
       "<!--begin_m--><!--begin_m-->in<!--end_m--><!--end_m-->.", true},
      {"no sections", "X", "no sections", false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.text);
    std::string text = testCase.text;
    // The text is edited in place and the result says whether a section was found. A begin marker
    // without an end, or the two in reverse order, counts as no section, and the text stays as it
    // was.
    EXPECT_EQ(ReplaceMarkedSection(text, "m", testCase.replacement), testCase.replaced);
    EXPECT_EQ(text, testCase.expected);
  }
}

// Pages and templates in a fresh working directory, since page paths are relative.
class GenerateLanguagePageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kxpagetemplate_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Must be read before the directory changes, since TearDown returns to this path.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    std::filesystem::create_directory("DE");
  }
  void TearDown() override {
    // Leave the directory before removing it; otherwise the process would stand in a deleted
    // directory and later tests with relative paths would fail.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }

  // Runs the generator and answers what it wrote on standard output.
  std::string generate(const std::string &page, const std::string &templatePath) {
    ::testing::internal::CaptureStdout();
    // The result is 0 even for inputs the generator refuses, so only the captured text and the
    // files tell whether a page was written. A non-fatal check is needed because fatal ones cannot
    // be used in a function that returns a value.
    EXPECT_EQ(GenerateLanguagePage(page, templatePath), 0);
    return ::testing::internal::GetCapturedStdout();
  }

  // Counts whatever lies in the directory, so a temporary file left beside the page raises the
  // number.
  std::size_t entriesIn(const std::filesystem::path &directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(directory))
      ++count;
    return count;
  }

  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// Holds one section of each kind: the language codes and the base address feed the links, the menu
// is copied, and the PageCode text must not appear in a page because that section is generated.
const std::string kTemplate = "<!--begin_LangCodes-->EN,DE,FR<!--end_LangCodes-->"
                              "<!--begin_HTMLBase-->http://example.org<!--end_HTMLBase-->"
                              "<!--begin_menu--><ul>new</ul><!--end_menu-->"
                              "<!--begin_PageCode-->never copied<!--end_PageCode-->";
// The own section has no counterpart in the template and has to survive unchanged.
const std::string kPage = "<html><head><!--begin_PageCode-->old<!--end_PageCode--></head>"
                          "<body><!--begin_menu-->old menu<!--end_menu-->"
                          "<!--begin_own-->kept<!--end_own--></body></html>";

// Expected inside of the PageCode section. The links come fully formatted, each with its indent
// and line feed, and an empty string stands for a page without alternates.
std::string pageCode(const std::string &language, const std::string &scriptPath,
                     const std::string &links) {
  return "\n    <meta http-equiv=\"language\" content=\"" + language +
         "\" />\n    <script type=\"text/javascript\">\n      var  KXPageCode=\"" + scriptPath +
         "\";\n    </script>\n" + links;
}

std::string expectedPage(const std::string &code, const std::string &menu) {
  return "<html><head><!--begin_PageCode-->" + code + "<!--end_PageCode--></head>" +
         "<body><!--begin_menu-->" + menu + "<!--end_menu-->" +
         "<!--begin_own-->kept<!--end_own--></body></html>";
}

TEST_F(GenerateLanguagePageTest, WritesLanguageScriptAndAlternatesAndCopiesTheSections) {
  writeAll("template.html", kTemplate);
  writeAll("DE/a.html", kPage);
  ::chmod("DE/a.html", 0644);
  EXPECT_EQ(generate("DE/a.html", "template.html"), "writing DE/a.html\n");
  const std::string links =
      "    <link rel=\"alternate\" hreflang=\"en\" href=\"http://example.org/EN/a.html\" />\n"
      "    <link rel=\"alternate\" hreflang=\"fr\" href=\"http://example.org/FR/a.html\" />\n";
  // The directory DE gives the language. Of the codes EN, DE and FR the page's own is left out, so
  // two links remain, each made of the base address, the code and the rest of the path, with the
  // code in lower case for hreflang.
  EXPECT_EQ(readAll("DE/a.html"), expectedPage(pageCode("DE", "DE/a.html", links), "<ul>new</ul>"));
  // Rewritten in place: same permissions, no temporary file left beside it.
  struct stat status {};
  ASSERT_EQ(::stat("DE/a.html", &status), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(entriesIn("DE"), 1u);
}

TEST_F(GenerateLanguagePageTest, PathsWithoutLanguageOrListedCodeGetNoLinks) {
  // The first two pages have no language directory, so the language becomes EN and no link is
  // written although the template lists codes. The third has a language, but its template offers
  // neither codes nor a base address.
  const struct {
    const char *page;
    const char *templateText;
    const char *language;
    const char *menu;
  } cases[] = {
      {"page.html", kTemplate.c_str(), "EN", "<ul>new</ul>"},
      {"/page.html", kTemplate.c_str(), "EN", "<ul>new</ul>"},
      // Without LangCodes and HTMLBase the other sections are still copied.
      {"DE/b.html", "<!--begin_menu-->plain<!--end_menu-->", "DE", "plain"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.page);
    // A leading slash in the table asks for an absolute path below the test directory. The slash
    // is skipped before joining, because joining a path with an absolute one would discard root_.
    const std::string page =
        testCase.page[0] == '/' ? (root_ / (testCase.page + 1)).string() : testCase.page;
    writeAll("template.html", testCase.templateText);
    writeAll(page, kPage);
    generate(page, "template.html");
    EXPECT_EQ(readAll(page), expectedPage(pageCode(testCase.language, page, ""), testCase.menu));
  }
}

TEST_F(GenerateLanguagePageTest, PagePathIsEscapedForTheScriptAndTheLinks) {
  writeAll("template.html", kTemplate);
  // A double quote and a "</" that would end the script text.
  const std::string page = "DE/a\"b</x.html";
  // The slash of "</" separates path components, so a directory ending in "<" has to exist to hold
  // x.html.
  std::filesystem::create_directories("DE/a\"b<");
  writeAll(page, kPage);
  generate(page, "template.html");
  const std::string text = readAll(page);
  // Each place needs its own escaping: the script string gets a backslash before the quote and
  // inside "</", while the href value gets the entities for the quote and the less-than sign. The
  // slash after DE stays plain.
  EXPECT_NE(text.find("var  KXPageCode=\"DE/a\\\"b<\\/x.html\";"), std::string::npos) << text;
  EXPECT_NE(text.find("href=\"http://example.org/EN/a&quot;b&lt;/x.html\""), std::string::npos)
      << text;
}

TEST_F(GenerateLanguagePageTest, NothingIsWrittenWithoutTwoReadableFiles) {
  writeAll("template.html", kTemplate);
  writeAll("empty.html", "");
  writeAll("DE/a.html", kPage);
  // A directory has the right name but yields no bytes, so testing for existence alone would not
  // be enough to accept a page or template.
  std::filesystem::create_directory("folder.html");
  const struct {
    const char *page;
    const char *templatePath;
  } cases[] = {
      {"DE/a.html", "missing.html"},   {"DE/a.html", "empty.html"},
      {"DE/a.html", "folder.html"},    {"missing.html", "template.html"},
      {"empty.html", "template.html"}, {"folder.html", "template.html"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(std::string(testCase.page) + " from " + testCase.templatePath);
    // An empty capture means that even the "writing" message is missing, so the refusal comes
    // before the write is announced.
    EXPECT_EQ(generate(testCase.page, testCase.templatePath), "");
  }
  EXPECT_EQ(readAll("DE/a.html"), kPage);
  EXPECT_EQ(readAll("empty.html"), "");
  // A missing page must not be created, even though the template is usable.
  EXPECT_FALSE(std::filesystem::exists("missing.html"));
}

TEST_F(GenerateLanguagePageTest, AFailedWriteLeavesThePageAsItWas) {
  writeAll("template.html", kTemplate);
  writeAll("DE/a.html", kPage);
  // A child process that may write only a few bytes to any file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The size limit is set in the child only, so it cannot hinder the test process. With SIGXFSZ
  // ignored, a write beyond 16 bytes returns an error instead of killing the child, and _exit
  // leaves without running the fixture's cleanup twice.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    GenerateLanguagePage("DE/a.html", "template.html");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  // The page is far longer than 16 bytes, so its old content survives only if the new text is not
  // written straight over it; the count of one shows that the partial file was removed.
  EXPECT_EQ(readAll("DE/a.html"), kPage);
  EXPECT_EQ(entriesIn("DE"), 1u);
}

} // namespace
