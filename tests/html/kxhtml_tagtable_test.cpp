// Tests of the HTML tag table and of HTML text read through it.
#include "html/kxhtml_tagtable.h"

#include "core/kxexception.h"
#include "html/kxhtml_document.h"
#include "html/kxhtml_forms.h"
#include "html/kxhtml_head.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_progress.h"
#include "html/kxhtml_script.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"
#include "markup/kxdtdsource.h"
#include "markup/kxxmlnodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace {

struct TableEntry {
  std::string tag;
  // type_index stands in for type_info because the entries are copied into a vector and type_info
  // cannot be copied.
  std::type_index type;
  bool isVoid;
};

// What the tag list says the table holds, class by class.
const std::vector<TableEntry> &tableEntries() {
  // The entry argument of the list chooses the macro: TABLE gives an entry with the tag's class
  // and void flag, NOTABLE gives nothing, which leaves out figure.
  static const std::vector<TableEntry> entries = {
#define KXHTML_ENTRY_TABLE(tag, family)                                                            \
  {#tag, std::type_index(typeid(KXHTML_##tag##2)),                                                 \
   KXHTML_FamilyCode<family>() == KXHTML_FAMILY_VOID},
#define KXHTML_ENTRY_NOTABLE(tag, family)
#define KXHTML_TAG(tag, family, shape, entry) KXHTML_ENTRY_##entry(tag, family)
#include "html/kxhtml_tags.def"
#undef KXHTML_TAG
#undef KXHTML_ENTRY_NOTABLE
#undef KXHTML_ENTRY_TABLE
  };
  return entries;
}

// The fixture keeps text, reader and top element together because they depend on one another: the
// reader is given a pointer to the text, and the nodes reached through top_ are looked at after
// reprint() has returned. first() needs a reprint() that returned without an exception and found
// at least one node.
class ReadHTMLTest : public ::testing::Test {
protected:
  // The top-level nodes read from the text, printed one after the other.
  std::string reprint(const std::string &text, const std::string &dtdName = "html") {
    text_ = text;
    // text_ is assigned first, since the new reader points at it. The earlier reader is given up
    // here, so nodes from an earlier call must not be used any more.
    reader_ = std::make_unique<KXDTDElementReaderString>(&text_, 0);
    top_ = reader_->parse(dtdName, false);
    std::ostringstream out;
    for (const auto &child : top_->childNodes())
      child->print(out);
    return out.str();
  }
  KXXMLComplexElement *first() const { return top_->childNodes().front().get(); }

  std::string text_;
  std::unique_ptr<KXDTDElementReaderString> reader_;
  KXXMLGenericElement *top_ = nullptr;
};

} // namespace

// Each test runs in a process of its own, so this reader is the first one the process builds.
TEST(KXDTD_HTML_fillelementsTest, ReadersMadeDirectlyOnAnyThreadKnowTheHTMLTags) {
  std::vector<std::thread> readers;
  std::vector<std::string> results(4);
  for (std::size_t index = 0; index < results.size(); ++index) {
    // Each thread has a reader and a result slot of its own; the slots exist before the first
    // thread starts, so no lock is needed.
    readers.emplace_back([&results, index] {
      const std::string text = "<p>hello</p><div>x</div>";
      std::string &result = results[index];
      for (const std::string dtdName : {"html", "xmlhtml"}) {
        KXDTDElementReaderString reader(&text, 0);
        KXXMLGenericElement *top = reader.parse(dtdName);
        // The count is tested first, so the two index accesses are reached with two children
        // present.
        if (top->childCount() != 2 ||
            dynamic_cast<KXHTML_p2 *>(top->childNodes()[0].get()) == nullptr ||
            dynamic_cast<KXHTML_div2 *>(top->childNodes()[1].get()) == nullptr) {
          // The threads write down what went wrong, and the main thread checks the strings after
          // joining them.
          result += dtdName + ": not read as tag classes; ";
          continue;
        }
        std::ostringstream printed;
        top->childNodes()[0]->print(printed);
        if (printed.str() != "<p>hello</p>")
          result += dtdName + ": " + printed.str() + "; ";
      }
    });
  }
  for (std::thread &reader : readers)
    reader.join();
  for (const std::string &result : results)
    EXPECT_EQ(result, "");
}

TEST(KXDTD_HTML_fillelementsTest, FillsTheFactoriesAndVoidNamesOfTheTagList) {
  KXDTD dtd("test");
  // Two factories are in place before the fill: custom is not in the list and has to survive, p is
  // in it and has to be overwritten. Both make null, so a p element from the table can be told
  // apart.
  dtd.setTagFactory("custom", [](std::string) -> KXXMLComplexElement * { return nullptr; });
  dtd.setTagFactory("p", [](std::string) -> KXXMLComplexElement * { return nullptr; });
  dtd.addVoidElement("custom");
  KXDTD_HTML_fillelements(dtd);
  // The list brings 115 factories and custom is one more, while the new p takes the place of the
  // old one. A second fill changes neither count.
  EXPECT_EQ(dtd.tagFactories().size(), 115u + 1u);
  EXPECT_EQ(dtd.voidElements().size(), 16u + 1u);
  KXDTD_HTML_fillelements(dtd);
  EXPECT_EQ(dtd.tagFactories().size(), 115u + 1u);
  EXPECT_EQ(dtd.voidElements().size(), 16u + 1u);

  std::set<std::string> voids;
  for (const TableEntry &entry : tableEntries()) {
    if (entry.isVoid)
      voids.insert(entry.tag);
  }
  voids.insert("custom");
  EXPECT_EQ(dtd.voidElements(), voids);
  EXPECT_EQ(dtd.tagFactory("figure"), nullptr);
  // Names are matched with their case, so BR has no factory although br has one.
  EXPECT_EQ(dtd.tagFactory("BR"), nullptr);
  // The earlier p factory was replaced; the custom one stays.
  std::unique_ptr<KXXMLComplexElement> paragraph((*dtd.tagFactory("p"))(""));
  EXPECT_NE(dynamic_cast<KXHTML_p2 *>(paragraph.get()), nullptr);
  EXPECT_NE(dtd.tagFactory("custom"), nullptr);
}

TEST(KXDTD_HTML_fillelementsTest, EveryFactoryMakesItsOwnClassWhateverItIsGiven) {
  KXDTD dtd("test");
  KXDTD_HTML_fillelements(dtd);
  ASSERT_EQ(tableEntries().size(), 115u);
  for (const TableEntry &entry : tableEntries()) {
    SCOPED_TRACE(entry.tag);
    const KXDTDTagFactory *factory = dtd.tagFactory(entry.tag);
    ASSERT_NE(factory, nullptr);
    // The factory for br, say, is called with div and then with an empty string: the argument has
    // no influence on the class, and two calls make two objects.
    std::unique_ptr<KXXMLComplexElement> made((*factory)("div"));
    std::unique_ptr<KXXMLComplexElement> again((*factory)(""));
    ASSERT_NE(made, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(made.get(), again.get());
    EXPECT_EQ(std::type_index(typeid(*made)), entry.type);
    EXPECT_EQ(made->tagName(), entry.tag);
    EXPECT_EQ(made->isEmptyElement(), entry.isVoid);
    EXPECT_EQ(dtd.isVoidElement(entry.tag), entry.isVoid);
  }
}

TEST(KXDTD_HTML_fillelementsTest, OnlyTheHTMLDocumentTypesGetTheTable) {
  const auto standard = KXDTD_StandardSet();
  for (const std::string name : {"html", "xmlhtml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(standard->at(name).tagFactories().size(), 115u);
    EXPECT_EQ(standard->at(name).voidElements().size(), 16u);
  }
  // These document types stay without factories, which is why a tag such as br is read as a
  // generic element under xml.
  for (const std::string name : {"xml", "css", "cssRule"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(standard->at(name).tagFactories().empty());
    EXPECT_TRUE(standard->at(name).voidElements().empty());
  }
}

TEST_F(ReadHTMLTest, SnippetsReadIntoTagClassesAndPrintBack) {
  struct Snippet {
    std::string html;
    std::string expected;
    const std::type_info &firstType;
  };
  // Several rules show in the expected texts. Void tags close at once and print with a slash; a
  // form, link, script or style gets preset attributes, and a value read from the text wins over
  // the preset, as with method get. Elements go on lines of their own in a paragraph without text
  // but not next to text. Names outside the table, such as figure or the capitalised BR and Div,
  // become generic elements; BR is then no void tag and takes x as its child.
  const std::vector<Snippet> snippets = {
      {"<p>text<br>more</p>", "<p>text<br />more</p>", typeid(KXHTML_p2)},
      {"<br>text", "<br />text", typeid(KXHTML_br2)},
      {"<br></br>", "<br />", typeid(KXHTML_br2)},
      {"<hr/>", "<hr />", typeid(KXHTML_hr2)},
      {"<p><img src=\"a.png\"><input name=\"q\"></p>",
       "<p>\n<img src=\"a.png\" />\n<input name=\"q\" />\n</p>", typeid(KXHTML_p2)},
      {"<form></form>", "<form method=\"POST\"></form>", typeid(KXHTML_form2)},
      {"<form method=\"get\" action=\"/a\"></form>", "<form action=\"/a\" method=\"get\"></form>",
       typeid(KXHTML_form2)},
      {"<link href=\"s.css\">", "<link href=\"s.css\" rel=\"stylesheet\" type=\"text/css\" />",
       typeid(KXHTML_link2)},
      {"<script></script>", "<script type=\"text/javascript\">\n<!--\n\n//-->\n</script>",
       typeid(KXHTML_script2)},
      {"<style></style>", "<style type=\"text/css\"></style>", typeid(KXHTML_style2)},
      {"<select></select>", "<select name=\"\"></select>", typeid(KXHTML_select2)},
      {"<option>x</option>", "<option value=\"\">x</option>", typeid(KXHTML_option2)},
      {"<iframe src=\"f\">t</iframe>", "<iframe src=\"f\">t</iframe>", typeid(KXHTML_iframe2)},
      {"<input type=\"blob\" name=\"n\">", "<input name=\"n\" type=\"blob\" />",
       typeid(KXHTML_input2)},
      {"<input disabled>", "<input disabled=\"true\" />", typeid(KXHTML_input2)},
      {"<div onmousedown=\"go()\"></div>", "<div onmousedown=\"go()\"></div>", typeid(KXHTML_div2)},
      {"<progress value=\"3\" max=\"4\"></progress>", "<progress max=\"4\" value=\"3\"></progress>",
       typeid(KXHTML_progress2)},
      {"<tbody></tbody><menuitem></menuitem>", "<tbody></tbody><menuitem></menuitem>",
       typeid(KXHTML_tbody2)},
      {"<p>&amp;&lt;</p>", "<p>&amp;&lt;</p>", typeid(KXHTML_p2)},
      {"<figure></figure>", "<figure />", typeid(KXXMLGenericElement)},
      {"<BR>x", "<BR>x</BR>", typeid(KXXMLGenericElement)},
      {"<Div></Div>", "<Div />", typeid(KXXMLGenericElement)},
      {"<!DOCTYPE html>\n<html></html>", "<!DOCTYPE html>\n\n<html></html>",
       typeid(KXHTML_Doctype2)},
  };
  for (const Snippet &snippet : snippets) {
    SCOPED_TRACE(snippet.html);
    EXPECT_EQ(reprint(snippet.html), snippet.expected);
    ASSERT_GT(top_->childCount(), 0u);
    EXPECT_EQ(typeid(*first()), snippet.firstType);
  }
}

TEST_F(ReadHTMLTest, PresetChildrenComeBeforeTheChildrenRead) {
  for (const std::string html : {"<option value=\"v\">t</option>", "<iframe>t</iframe>"}) {
    SCOPED_TRACE(html);
    reprint(html);
    ASSERT_EQ(first()->childCount(), 2u);
    // These classes make an empty text node when they are constructed, and the reader appends its
    // own text behind it. Code that takes the first child for the content read would get the empty
    // one.
    const auto *preset = dynamic_cast<const KXHTML_text2 *>(first()->childNodes()[0].get());
    const auto *read = dynamic_cast<const KXHTML_text2 *>(first()->childNodes()[1].get());
    ASSERT_NE(preset, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(preset->text(), "");
    EXPECT_EQ(read->text(), "t");
  }
}

TEST_F(ReadHTMLTest, OtherDocumentTypesKeepTagsGeneric) {
  EXPECT_EQ(reprint("<p>t</p>", "xmlhtml"), "<p>t</p>");
  EXPECT_EQ(typeid(*first()), typeid(KXHTML_p2));
  // Under xmlhtml the p is still a tag class, but its text becomes a KXXMLGenericText and not a
  // KXHTML_text2.
  EXPECT_EQ(typeid(*first()->childNodes().front()), typeid(KXXMLGenericText));

  // The xml type knows no void tags, so br stays open, takes x as its child and is ended by its
  // closing tag. The same text read as html is an error.
  EXPECT_EQ(reprint("<br>x</br>", "xml"), "<br>x</br>");
  EXPECT_EQ(typeid(*first()), typeid(KXXMLGenericElement));
}

TEST_F(ReadHTMLTest, FaultyHTMLReportsTheReadersMessages) {
  struct Faulty {
    std::string html;
    std::string message;
  };
  const std::vector<Faulty> cases = {
      {"<p></b>", "wrong closing tag '/b' instead '/p' around line 1"},
      {"<div>\n\n</span>", "wrong closing tag '/span' instead '/div' around line 3"},
      {"<br>x</br>", "wrong closing tag '/br' instead '/KXXMLContentSplitter::TOP' around line 1"},
      {"<p", "incomplete tag 'p' around line 1"},
      {"<p style=\"a:b:c\">", "style syntax wrong at: >a:b:c<  around line 1"},
      {"", "error in stream around line 1"},
  };
  for (const Faulty &testCase : cases) {
    SCOPED_TRACE(testCase.html);
    try {
      reprint(testCase.html);
      FAIL() << "read without error";
    } catch (const KXException &failure) {
      EXPECT_EQ(std::string(failure.what()), testCase.message);
    }
  }
}
