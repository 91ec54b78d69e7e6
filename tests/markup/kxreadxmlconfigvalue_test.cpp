// Tests of reading configuration values from XML files.
#include "markup/kxreadxmlconfigvalue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string fixture(const std::string &name) {
  return std::string(VORKATWO_TEST_DATA_DIR) + "/markup/" + name;
}

struct ConfigCase {
  std::string file;
  std::string root;
  std::string section;
  std::string entry;
  std::string attribute;
  std::string expected; // the default is always "default"
};

TEST(KXReadXMLConfigValueTest, AnswersTheLastEntrysValueOrTheDefault) {
  const std::vector<ConfigCase> cases = {
      {"config_settings.xml", "vorkatwo", "vorkatwo", "vorkatwoserver", "address", "10.0.0.1"},
      {"config_settings.xml", "vorkatwo", "vorkatwo", "vorkatwoserver", "port", "8080"},
      // Found at any depth, and returned as written.
      {"config_settings.xml", "vorkatwo", "vorkatwo", "vorkatwoservercgibin", "path",
       "cgi &amp; more"},
      // The last entry counts: its value, its empty value, or the default when it lacks one.
      {"config_settings.xml", "vorkatwo", "vorkatwo", "vorkatwoserverssl", "address", "::2"},
      {"config_settings.xml", "vorkatwo", "vorkatwo", "vorkatwoserverssl", "cacert", ""},
      {"config_settings.xml", "vorkatwo", "vorkatwo", "vorkatwoserverssl", "port", "default"},
      {"config_settings.xml", "vorkatwo", "vorkatwo", "vorkatwoserverssl", "privkey", "default"},
      {"config_settings.xml", "vorkatwo", "vorkatwo", "twice", "value", "second"},
      // A section below the root, and only what lies below it.
      {"config_settings.xml", "vorkatwo", "group", "vorkatwoservercgibin", "path",
       "cgi &amp; more"},
      {"config_settings.xml", "vorkatwo", "deeper", "vorkatwoserver", "port", "default"},
      // Only the first root is searched.
      {"config_settings.xml", "vorkatwo", "vorkatwo", "later", "value", "default"},
      {"config_settings.xml", "vorkatwo", "vorkatwo", "missing", "value", "default"},
      {"config_settings.xml", "vorkatwo", "nosection", "vorkatwoserver", "port", "default"},
      {"config_settings.xml", "noroot", "noroot", "vorkatwoserver", "port", "default"},
      {"does_not_exist.xml", "vorkatwo", "vorkatwo", "vorkatwoserver", "port", "default"},
      {"config_empty.xml", "vorkatwo", "vorkatwo", "vorkatwoserver", "port", "default"},
      // A markup error loses even the entries before it.
      {"config_broken.xml", "vorkatwo", "vorkatwo", "vorkatwoserver", "port", "default"},
      // A nested element of the root's name makes the section ambiguous.
      {"config_ambiguous.xml", "vorkatwo", "vorkatwo", "vorkatwoserver", "port", "default"},
  };
  for (const ConfigCase &configCase : cases) {
    SCOPED_TRACE(configCase.file + " " + configCase.section + "/" + configCase.entry + "@" +
                 configCase.attribute);
    EXPECT_EQ(KXReadXMLConfigValue(fixture(configCase.file), configCase.root, configCase.section,
                                   configCase.entry, configCase.attribute, "default"),
              configCase.expected);
  }
}

} // namespace
