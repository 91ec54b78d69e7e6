// Tests of the document types, the standard set and the HTML registration point.
#include "markup/kxdtd.h"

#include "core/kxexception.h"
#include "markup/kxcsselements.h"
#include "markup/kxdtdsource.h"
#include "markup/kxxmlelement.h"
#include "markup/kxxmlnodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// A token reader that counts its live instances and recognises nothing.
class CountedRead : public KXDTDElementRead {
public:
  explicit CountedRead(const std::string &tokenName = "counted") : KXDTDElementRead(tokenName) {
    ++alive;
  }
  ~CountedRead() override { --alive; }
  KXDTDElementRead *read(KXDTDElementReader &) override { return nullptr; }
  // Cloning goes through the counting constructor, so copies made by a KXDTD raise alive as well;
  // a reader leaked or deleted twice would show as a wrong total.
  std::unique_ptr<KXDTDElementRead> clone() const override {
    return std::make_unique<CountedRead>(tokenName_);
  }
  static int alive;
};
int CountedRead::alive = 0;

// The lists expected below are in ascending order of name, where "css_a_" comes before "css_aa_"
// because the underscore sorts before a small a. The tests take this as the order in which readers
// are tried.
std::vector<std::string> tokenOrder(const KXDTD &dtd) {
  std::vector<std::string> names;
  for (const auto &entry : dtd.tokenReaders())
    names.push_back(entry.first);
  return names;
}

TEST(KXDTDTest, AddReadRefusesASecondReaderOfOneTokenName) {
  KXDTD dtd("t");
  // Null adds nothing and is answered with an empty name; the size of 1 at the end counts just the
  // text reader.
  EXPECT_EQ(dtd.addRead(nullptr), "");
  EXPECT_EQ(dtd.addRead(std::make_unique<KXDTDElementRead_Text>()), "xmltext");
  std::unique_ptr<KXDTDElementRead> second = std::make_unique<KXDTDElementRead_Text>();
  try {
    // std::move merely permits the transfer; addRead throws before taking the reader over, so
    // second is still filled afterwards.
    dtd.addRead(std::move(second));
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_EQ(std::string(failure.what()), "name can't be twice");
  }
  EXPECT_NE(second, nullptr); // still the caller's
  EXPECT_EQ(dtd.tokenReaders().size(), 1u);
}

TEST(KXDTDTest, CopyAssignmentGivesFreshReadersAndReleasesTheFormerOnes) {
  {
    KXDTD source("source");
    source.addRead(std::make_unique<CountedRead>("a"));
    source.addVoidElement("br");
    source.addNesting("a");
    KXDTD target("target");
    target.addRead(std::make_unique<CountedRead>("old"));
    ASSERT_EQ(CountedRead::alive, 2);
    target = source;
    EXPECT_EQ(CountedRead::alive, 2); // the old prototype went, a fresh "a" came
    EXPECT_EQ(target.name(), "source");
    EXPECT_EQ(tokenOrder(target), std::vector<std::string>{"a"});
    // Different addresses show that the reader was cloned and not shared, and the cast shows that
    // the clone kept its concrete type.
    EXPECT_NE(target.tokenReaders().at("a").get(), source.tokenReaders().at("a").get());
    EXPECT_NE(dynamic_cast<CountedRead *>(target.tokenReaders().at("a").get()), nullptr);
    EXPECT_EQ(target.voidElements(), std::set<std::string>{"br"});
    EXPECT_TRUE(target.isNesting("a"));

    // The reference makes target assign to itself. Releasing its own readers before cloning them
    // would lose "a", so the count and the name are checked again.
    const KXDTD &same = target;
    target = same;
    EXPECT_EQ(CountedRead::alive, 2);
    EXPECT_EQ(tokenOrder(target), std::vector<std::string>{"a"});
    EXPECT_EQ(target.tokenReaders().at("a")->tokenName(), "a");
  }
  // Both document types ended with the inner block, so a reader still counted here would have
  // leaked.
  EXPECT_EQ(CountedRead::alive, 0);
}

TEST(KXDTDTest, MoveTakesEverythingAndLeavesTheSourceEmpty) {
  KXDTD source("source");
  source.addRead(std::make_unique<KXDTDElementRead_Text>());
  source.addVoidElement("br");
  KXDTD moved(std::move(source));
  EXPECT_EQ(moved.name(), "source");
  EXPECT_EQ(moved.tokenReaders().size(), 1u);
  EXPECT_TRUE(moved.isVoidElement("br"));
  EXPECT_TRUE(source.tokenReaders().empty()); // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.voidElements().empty());
  EXPECT_EQ(KXDTD().name(), "not set");
}

TEST(KXDTDTest, ChangingOneCopyLeavesTheOthersAlone) {
  const std::string text = "<a/>";
  KXDTDElementReaderString first(&text, 0);
  KXDTDElementReaderString second(&text, 0);
  // dtd() gives a pointer into the reader's own copy of the standard set, so the change is seen
  // through first alone. Neither second nor the shared standard set may pick it up.
  first.dtd("xml")->setDenied("a", {"xmltext"});
  first.dtd("xml")->addVoidElement("a");
  EXPECT_NE(first.dtd("xml")->deniedFor("a"), nullptr);
  EXPECT_EQ(second.dtd("xml")->deniedFor("a"), nullptr);
  EXPECT_FALSE(second.dtd("xml")->isVoidElement("a"));
  EXPECT_FALSE(KXDTD_StandardSet()->at("xml").isVoidElement("a"));
  EXPECT_NE(first.dtd("xml")->tokenReaders().at("xmlelement").get(),
            second.dtd("xml")->tokenReaders().at("xmlelement").get());
}

TEST(KXDTDTest, StandardDocumentTypesHoldTheirReadersInTryOrder) {
  const std::string text;
  // The reader serves for lookups and parse is not called, so empty text will do.
  KXDTDElementReaderString reader(&text, 0);
  const std::vector<std::string> markup = {"xmlcomment", "xmlelement", "xmlprocinst", "xmltext",
                                           "xmlwhitespace"};
  std::vector<std::string> html = markup;
  // "htmldoctype" goes in front because it sorts before the names that start with "xml".
  html.insert(html.begin(), "htmldoctype");
  struct Expected {
    std::string name;
    std::vector<std::string> order;
    std::set<std::string> nesting;
    std::set<std::string> denyKeys;
  };
  const std::vector<Expected> expected = {
      {"xml", markup, {"xmlelement"}, {}},
      {"html", html, {"xmlelement"}, {}},
      {"xmlhtml", markup, {"xmlelement"}, {}},
      {"css",
       {"css_a_whitespace", "css_aa_whitespace", "css_aaa_whitespace", "css_b_closer",
        "css_c_comment", "css_d_mediaquery", "css_e_rule", "css_f_property", "xmlelement"},
       {"css_aa_whitespace", "css_d_mediaquery", "css_e_rule"},
       {"css_d_mediaquery", "css_e_rule"}},
      {"cssRule", {"css_a_whitespace", "css_b_closer", "css_c_comment", "css_f_property"}, {}, {}},
  };
  for (const Expected &entry : expected) {
    SCOPED_TRACE(entry.name);
    KXDTD *dtd = reader.dtd(entry.name);
    ASSERT_NE(dtd, nullptr);
    EXPECT_EQ(dtd->name(), entry.name);
    EXPECT_EQ(tokenOrder(*dtd), entry.order);
    EXPECT_EQ(dtd->nestingSet(), entry.nesting);
    std::set<std::string> denyKeys;
    for (const auto &deny : dtd->denyMap())
      denyKeys.insert(deny.first);
    EXPECT_EQ(denyKeys, entry.denyKeys);
    EXPECT_EQ(dtd->elementFactories().size(), entry.order.size());
  }
  EXPECT_EQ(*reader.dtd("css")->deniedFor("css_e_rule"),
            (std::set<std::string>{"css_d_mediaquery", "css_e_rule"}));
  EXPECT_EQ(*reader.dtd("css")->deniedFor("css_d_mediaquery"),
            (std::set<std::string>{"cssmediaquery", "cssproperty"}));
  // html and xmlhtml are left out because a registered HTML part may fill their void elements and
  // tag factories.
  for (const char *name : {"xml", "css", "cssRule"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(reader.dtd(name)->voidElements().empty());
    EXPECT_TRUE(reader.dtd(name)->tagFactories().empty());
  }
  EXPECT_EQ(reader.dtd("nope"), nullptr);
}

// A made-up tag class that is generic, and one that is not.
class MadeTag : public KXXMLGenericElement {
public:
  MadeTag() : KXXMLGenericElement("made", true) {}
};

class CountedRule : public KXCSSRule {
public:
  CountedRule() : KXCSSRule("r") { ++alive; }
  ~CountedRule() override { --alive; }
  static int alive;
};
int CountedRule::alive = 0;

TEST(KXDTDTest, CreateElementByTagUsesGenericTagFactoriesOnly) {
  KXDTD dtd("t");
  dtd.setTagFactory("made", [](std::string) { return new MadeTag(); });
  dtd.setTagFactory("rule", [](std::string) { return new CountedRule(); });
  dtd.setTagFactory("none", [](std::string) { return nullptr; });

  std::unique_ptr<KXXMLGenericElement> made(createElementByTag("made", dtd));
  EXPECT_NE(dynamic_cast<MadeTag *>(made.get()), nullptr);

  // Four ways to miss: "rule" makes an object that is not a generic element, "none" makes null,
  // "MADE" differs in case from the entry "made", and "figure" has no entry. In each case a plain
  // generic element with the asked tag name comes back.
  for (const char *tag : {"rule", "none", "MADE", "figure"}) {
    SCOPED_TRACE(tag);
    std::unique_ptr<KXXMLGenericElement> element(createElementByTag(tag, dtd));
    // typeid compares the exact class; a dynamic_cast would accept a MadeTag here too.
    EXPECT_EQ(typeid(*element), typeid(KXXMLGenericElement));
    EXPECT_EQ(element->tagName(), tag);
    EXPECT_TRUE(element->newlineBefore());
  }
  // The rule that the factory made and createElementByTag could not use must be deleted, which
  // brings the count back to 0.
  EXPECT_EQ(CountedRule::alive, 0);
}

class KXDTDRegisterHTMLTest : public testing::Test {
protected:
  // The registration outlives a test, so it is emptied here even after a failed one; hooks left
  // behind would change html and xmlhtml for later tests.
  void TearDown() override { KXDTD_RegisterHTML({}); }
};

TEST_F(KXDTDRegisterHTMLTest, RegisteredPartFillsHtmlAndXmlhtmlOnly) {
  KXDTDHTMLHooks hooks;
  hooks.fillElements = [](KXDTD &dtd) {
    dtd.setTagFactory("made", [](std::string) { return new MadeTag(); });
    dtd.addVoidElement("br");
  };
  hooks.makeText = [](const std::string &text, KXDTD &) -> KXXMLComplexElement * {
    // The brackets mark text that came through this hook, so "[x]" in the print shows that
    // makeText was used and not another text factory.
    return new KXXMLGenericText("[" + text + "]");
  };
  hooks.makeDoctype = [](const std::string &text, KXDTD &) -> KXXMLComplexElement * {
    return new KXXML_Comment2("doctype " + text);
  };
  KXDTD_RegisterHTML(hooks);

  const std::string text = "<!DOCTYPE html><made><br>x</made>";
  KXDTDElementReaderString reader(&text, 0);
  for (const char *name : {"html", "xmlhtml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reader.dtd(name)->tagFactories().size(), 1u);
    EXPECT_TRUE(reader.dtd(name)->isVoidElement("br"));
  }
  EXPECT_TRUE(reader.dtd("xml")->tagFactories().empty());
  KXXMLGenericElement *top = reader.parse("html");
  std::ostringstream printed;
  for (const auto &child : top->childNodes())
    child->print(printed);
  // The doctype hook returned a comment node. br is void, so it closes when x arrives and x
  // becomes its sibling inside made. The line feed before br comes from the printing, as the input
  // has none.
  EXPECT_EQ(printed.str(), "<!--doctype html--><made>\n<br />[x]</made>");
  EXPECT_NE(dynamic_cast<MadeTag *>(top->childNodes().back().get()), nullptr);
}

TEST_F(KXDTDRegisterHTMLTest, WithoutTheHTMLPartItsTokensHaveNoFactory) {
  KXDTD_RegisterHTML({});
  const std::string text = "<p>\nword</p>";
  KXDTDElementReaderString reader(&text, 0);
  try {
    reader.parse("html");
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_EQ(std::string(failure.what()),
              "element type 'xmltext' not defined in DTD around line 2");
  }
}

} // namespace
