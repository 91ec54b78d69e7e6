// Tests of the unguessable ids.
#include "app/kxsecureid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

TEST(KXSecureIdTest, KeepsTheFormOfTheTimeBasedIds) {
  struct Case {
    const char *prefix;
    bool withStar;
    const char *pattern;
  } cases[] = {
      {"_job", true, "_job\\*[0-9]{18}"}, {"id", false, "id[0-9]{18}"}, {"", false, "[0-9]{18}"}};
  for (const Case &entry : cases) {
    SCOPED_TRACE(entry.pattern);
    const std::string id = KXSecureId(entry.prefix, entry.withStar);
    EXPECT_TRUE(std::regex_match(id, std::regex(entry.pattern))) << id;
  }
}

TEST(KXSecureIdTest, IdsMadeAtOnceShareNoClockDigits) {
  std::set<std::string> ids, secondsParts;
  std::set<char> firstDigits;
  for (int count = 0; count < 200; ++count) {
    const std::string id = KXSecureId("x", false);
    ids.insert(id);
    secondsParts.insert(id.substr(id.size() - 11));
    firstDigits.insert(id[1]);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_GT(secondsParts.size(), 190u);
  // Every digit turns up in the first place among 200 ids (a miss has odds below 1e-8).
  EXPECT_EQ(firstDigits.size(), 10u);
}
