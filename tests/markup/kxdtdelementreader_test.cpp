// Tests of the parse loop: XML and style-sheet text into element trees, and its error texts.
#include "markup/kxdtdelementreader.h"

#include "common/kxcharactersource.h"
#include "core/kxexception.h"
#include "markup/kxcsselements.h"
#include "markup/kxdtdsource.h"
#include "markup/kxxmlelement.h"
#include "markup/kxxmlnodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The tree below an element as tag names, children in parentheses.
std::string outline(const KXXMLComplexElement &element) {
  // The element passed in is not named itself, only what lies below it. A top that holds
  // "<a><b/></a>" gives "a(b)"; siblings are separated by commas.
  std::string text;
  for (const auto &child : element.childNodes()) {
    if (!text.empty())
      text += ",";
    text += child->tagName();
    if (child->childCount() != 0)
      text += "(" + outline(*child) + ")";
  }
  return text;
}

// The top's children printed one after the other.
std::string printedChildren(const KXXMLComplexElement &top) {
  // The top is only a container made by the reader, so it is left out of the text and its children
  // are printed without anything between them.
  std::ostringstream out;
  for (const auto &child : top.childNodes())
    child->print(out);
  return out.str();
}

using ReaderSetup = std::function<void(KXDTDElementReader &)>;

// What one parse left behind. After a failure the error is set, and the two other members show the
// tree as far as it was read.
struct Parsed {
  std::string outline;
  std::string printed;
  std::string error;
};

// Builds a new reader for each call, so changes to document types never carry over from one case
// to the next. The setup must run before parse to have an effect, and an empty one is skipped.
// Only a KXException is turned into text; another exception would end the test.
Parsed parseText(const std::string &input, const std::string &dtdName,
                 const ReaderSetup &setup = {}) {
  KXDTDElementReaderString reader(&input, 0);
  if (setup)
    setup(reader);
  Parsed parsed;
  try {
    reader.parse(dtdName);
  } catch (const KXException &failure) {
    parsed.error = failure.what();
  }
  // The tree is taken from the splitter and not from the result of parse, because parse returns
  // nothing when it throws.
  parsed.outline = outline(*reader.splitter().top());
  parsed.printed = printedChildren(*reader.splitter().top());
  return parsed;
}

struct TreeCase {
  std::string input;
  std::string dtd;
  std::string outline;
  std::string printed;
};

// Each case must parse without an error and match twice: by structure and by the text it prints.
void expectTrees(const std::vector<TreeCase> &cases, const ReaderSetup &setup = {}) {
  for (const TreeCase &treeCase : cases) {
    SCOPED_TRACE(treeCase.dtd + ": " + treeCase.input);
    const Parsed parsed = parseText(treeCase.input, treeCase.dtd, setup);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.outline, treeCase.outline);
    EXPECT_EQ(parsed.printed, treeCase.printed);
  }
}

TEST(KXXMLContentSplitterTest, XMLTextReadsIntoTreesThatPrintBack) {
  // An element left open at the end of the input is not an error and prints as self-closed. An
  // attribute without a value becomes "true", and a repeated one keeps its last value. Blank space
  // is a node of its own, so "two words" makes three nodes. Entities come back as they were
  // written, not decoded.
  expectTrees({
      {"<a><b/></a>", "xml", "a(b)", "<a>\n<b />\n</a>"},
      {"<a>", "xml", "a", "<a />"},
      {"<a disabled x='1'>t</a>", "xml", "a(xmltext)", "<a disabled=\"true\" x=\"1\">t</a>"},
      {"<a x=\"1\" x=\"2\"/>", "xml", "a", "<a x=\"2\" />"},
      {"<?xml version=\"1.0\"?>\n<!-- c --><r>two words</r>", "xml",
       "procinst,xmlwhitespace,comment,r(xmltext,xmlwhitespace,xmltext)",
       "<?xml version=\"1.0\"?>\n<!-- c --><r>two words</r>"},
      {"<r>\n  <e a=\"&amp;&#x41;\"/>\n</r>", "xml", "r(xmlwhitespace,e,xmlwhitespace)",
       "<r>\n  <e a=\"&amp;&#x41;\" />\n</r>"},
      {"<r>a &lt; b</r>", "xml", "r(xmltext,xmlwhitespace,xmltext,xmlwhitespace,xmltext)",
       "<r>a &lt; b</r>"},
      {"<a><b><c/></b><d></d></a>", "xml", "a(b(c),d)", "<a>\n<b>\n<c />\n</b>\n<d />\n</a>"},
  });
}

TEST(KXXMLContentSplitterTest, StyleSheetTextReadsIntoRulesMediaQueriesAndDeclarations) {
  // Printing puts the declarations into one form: "margin : 0" becomes "margin: 0;", and a missing
  // last semicolon is added. Blank space between declarations stays as a node, while that around
  // the selector stays in the selector's text. Starting in "cssRule" reads the input as the inside
  // of a rule, so "b:c; d:e;" gives declarations and no selector is looked for.
  expectTrees({
      {"a{b:c}", "css", "cssrule(cssproperty)", "a{b: c;}"},
      {"a{b:c}d{e:f}", "css", "cssrule(cssproperty),cssrule(cssproperty)", "a{b: c;}d{e: f;}"},
      {"h1, .x { color: red; margin : 0 }", "css",
       "cssrule(xmlwhitespace,cssproperty,xmlwhitespace,cssproperty,xmlwhitespace)",
       "h1, .x { color: red; margin: 0; }"},
      {"@media screen {a{b:c}\nd{e:f}}", "css",
       "cssmediaquery(cssrule(cssproperty),xmlwhitespace,cssrule(cssproperty))",
       "@media screen {a{b: c;}\nd{e: f;}}"},
      {"/* x */a{/* y */b:c;}", "css", "xmltext,cssrule(xmltext,cssproperty)",
       "/* x */a{/* y */b: c;}"},
      {"<!--a{b:c}-->", "css", "csshtmlcomment(cssrule(cssproperty))", "<!--a{b: c;}-->"},
      // A declaration at the top level before a rule becomes part of the rule's selector.
      {"b:c; a{d:e}", "css", "cssrule(cssproperty)", "b:c; a{d: e;}"},
      {"b:c;", "css", "cssproperty", "b: c;"},
      // Once a selector scan has met the end, later declarations are read without it.
      {"b:c;d:e;\nf:g;", "css", "cssproperty,cssproperty,xmlwhitespace,cssproperty",
       "b: c;d: e;\nf: g;"},
      // A tag in a style sheet is a generic element that opens no level.
      {"<b>a{c:d}", "css", "b,cssrule(cssproperty)", "<b />a{c: d;}"},
      {"b:c; d:e;", "cssRule", "cssproperty,xmlwhitespace,cssproperty", "b: c; d: e;"},
  });
}

struct ErrorCase {
  std::string input;
  std::string dtd;
  std::string message;
};

// Only the message is compared; the part of the tree read before the failure is ignored.
void expectErrors(const std::vector<ErrorCase> &cases, const ReaderSetup &setup = {}) {
  for (const ErrorCase &errorCase : cases) {
    SCOPED_TRACE(errorCase.dtd + ": " + errorCase.input);
    EXPECT_EQ(parseText(errorCase.input, errorCase.dtd, setup).error, errorCase.message);
  }
}

TEST(KXXMLContentSplitterTest, FailuresCarryTheirTextAndLine) {
  expectErrors({
      {"<a></b>", "xml", "wrong closing tag '/b' instead '/a' around line 1"},
      {"<a>\n\n</b>", "xml", "wrong closing tag '/b' instead '/a' around line 3"},
      {"</a>", "xml", "wrong closing tag '/a' instead '/KXXMLContentSplitter::TOP' around line 1"},
      {"<a>\n<b", "xml", "incomplete tag 'b' around line 2"},
      {"<a>\n</a >", "xml", "incomplete tag '/a' around line 2"},
      {"<a>\n<!-- open", "xml", "reading error  around line 2"},
      {"<a b=c>", "xml", "reading error  around line 1"},
      {"", "xml", "error in stream around line 1"},
      {"<a/>", "nope", "DTD 'nope' not defined around line 1"},
      {"<a/>", "", "DTD can't be empty"},
      {"a{b:c}}", "css",
       "wrong closing tag '}' instead '/KXXMLContentSplitter::TOP' around line 1"},
      {"a{b:c} %", "css", "reading error  around line 1"},
      {"a{b}", "css", "CSS property not well formed (missing ':'). around line 1"},
  });
}

TEST(KXXMLContentSplitterTest, EmptyStreamGivesAnEmptyTopAndFailedStreamFails) {
  // An empty stream is a valid document with no content, whereas the empty string in the failure
  // cases above is an error. A stream that has already failed is refused even though it holds
  // text.
  std::istringstream empty;
  KXDTDElementReaderStream emptyReader(&empty);
  EXPECT_EQ(emptyReader.parse("xml")->childCount(), 0u);

  std::istringstream failed("<a/>");
  failed.setstate(std::ios::failbit);
  KXDTDElementReaderStream failedReader(&failed);
  try {
    failedReader.parse("xml");
    ADD_FAILURE() << "no exception";
  } catch (const KXException &failure) {
    EXPECT_EQ(std::string(failure.what()), "error in stream around line 1");
  }
}

TEST(KXXMLContentSplitterTest, OnlyOneReturnsAfterTheFirstTokenAndLeavesTheRest) {
  const std::string input = "<img src='a.png'/> and more <b>";
  KXDTDElementReaderString reader(&input, 0);
  // With the second argument set, parse returns after one token. The source then stands right
  // behind "/>", at 16 + 2 = 18, so the caller can go on reading the plain text from there.
  KXXMLGenericElement *top = reader.parse("xml", true);
  EXPECT_EQ(outline(*top), "img");
  EXPECT_EQ(reader.position(), input.find("/>") + 2);
  EXPECT_EQ(top->childNodes().front()->asGenericElement()->getAttribute("src", "-"), "a.png");
}

// Records the order in which the reader completes elements.
class CompletionLog {
public:
  // The element keeps a reference to the log's vector, so the log must outlive each tree built
  // with it.
  class Element : public KXXMLGenericElement {
  public:
    Element(const std::string &tag, std::vector<std::string> &log)
        : KXXMLGenericElement(tag, true), log_(log) {}
    void completed() override { log_.push_back(tagName()); }

  private:
    std::vector<std::string> &log_;
  };

  // Replaces the factory for elements in the "xml" type only. The lambda captures this object, so
  // the setup must not be used after the log is gone.
  ReaderSetup setup() {
    return [this](KXDTDElementReader &reader) {
      reader.dtd("xml")->addFactory("xmlelement", [this](const std::string &tag, KXDTD &) {
        return new Element(tag, completed);
      });
    };
  }

  std::vector<std::string> completed;
};

TEST(KXXMLContentSplitterTest, ElementsAreCompletedAtTheirEndOrAtOnceWhenSelfClosed) {
  CompletionLog log;
  // Only the self-closed element reports completion; reaching the end of the input does not
  // complete what is still open.
  const Parsed parsed = parseText("<a><b/><c>", "xml", log.setup());
  EXPECT_EQ(parsed.outline, "a(b,c)");
  EXPECT_EQ(log.completed, std::vector<std::string>{"b"}); // a and c stay open at the end
  // The log is shared by both parses and has to be emptied in between. With all tags closed, the
  // inner element is completed before the outer one.
  log.completed.clear();
  parseText("<a><b/></a>", "xml", log.setup());
  EXPECT_EQ(log.completed, (std::vector<std::string>{"b", "a"}));
}

// The entry belongs to the reader passed in, so the setup has to run again for each new reader.
ReaderSetup withVoidBr() {
  return [](KXDTDElementReader &reader) { reader.dtd("xmlhtml")->addVoidElement("br"); };
}

TEST(KXXMLContentSplitterTest, VoidElementsCloseAtTheNextToken) {
  // A void element takes no children, so the text after "<br>" becomes its sibling. In
  // "<p>t<br></p>" the br is closed before "</p>" is compared; otherwise that tag would count as a
  // wrong closing tag. A closing tag of its own, as in "<br></br>", is accepted and adds nothing.
  expectTrees(
      {
          {"<br>text", "xmlhtml", "br,xmltext", "<br />text"},
          {"<p>t<br></p>", "xmlhtml", "p(xmltext,br)", "<p>t<br />\n</p>"},
          {"<br></br>", "xmlhtml", "br", "<br />"},
          {"<br/><i>", "xmlhtml", "br,i", "<br /><i />"},
      },
      withVoidBr());
}

// A style element as the HTML model makes it: its children are read as a style sheet.
class StyleElement : public KXXMLGenericElement {
public:
  StyleElement() : KXXMLGenericElement("style", true) {}
  // With a document type given, the base is called only for its effect, since its result is
  // dropped and "css" is returned for the children. With an empty name the base answers alone.
  std::string childDTD(const std::string &currentDTD) override {
    if (currentDTD.empty())
      return KXXMLGenericElement::childDTD(currentDTD);
    KXXMLGenericElement::childDTD(currentDTD);
    return "css";
  }
};

// The end of a rule must lead back to the style sheet and not to the surrounding document, or the
// second rule would be read as plain text. Only the closing style tag returns to "xmlhtml", where
// "x y" splits into words again.
TEST(KXXMLContentSplitterTest, StyleElementReadsEveryRuleAndReturnsToItsDocumentType) {
  const ReaderSetup withStyle = [](KXDTDElementReader &reader) {
    // The factory is bound to the tag name, so other elements of this type are made as before.
    reader.dtd("xmlhtml")->setTagFactory("style", [](std::string) { return new StyleElement(); });
  };
  expectTrees(
      {
          {"<style>a{b:c}d{e:f}</style><p>x y</p>", "xmlhtml",
           "style(cssrule(cssproperty),cssrule(cssproperty)),p(xmltext,xmlwhitespace,xmltext)",
           "<style>a{b: c;}d{e: f;}</style><p>x y</p>"},
          {"<style>@media print{a{b:c}}h1{d:e}</style>", "xmlhtml",
           "style(cssmediaquery(cssrule(cssproperty)),cssrule(cssproperty))",
           "<style>@media print{a{b: c;}}h1{d: e;}</style>"},
      },
      withStyle);
}

TEST(KXXMLContentSplitterTest, DenyEntryLeavesTokenReadersOutInsideItsElement) {
  const ReaderSetup denyText = [](KXDTDElementReader &reader) {
    reader.dtd("xml")->setDenied("raw", {"xmltext"});
  };
  expectErrors({{"<raw>\nword</raw>", "xml", "reading error  around line 2"}}, denyText);
  expectTrees({{"<a>word</a>", "xml", "a(xmltext)", "<a>word</a>"}}, denyText);
}

// A token reader that recognises "!" and then fails in a way the reader does not know.
class ThrowingRead : public KXDTDElementRead {
public:
  ThrowingRead() : KXDTDElementRead("a_throwing") {}
  // Null means that the token is not recognised. Looking at the character with peekChar leaves it
  // in place for another reader.
  KXDTDElementRead *read(KXDTDElementReader &reader) override {
    if (reader.peekChar() != '!')
      return nullptr;
    throw std::runtime_error("unexpected");
  }
  // The reader holds no state, so a new object serves as its copy.
  std::unique_ptr<KXDTDElementRead> clone() const override {
    return std::make_unique<ThrowingRead>();
  }
};

TEST(KXXMLContentSplitterTest, FailuresOfFactoriesAndElementsGetTheirFixedTexts) {
  // A document type with a different fault for each token. Text has no factory, blank space has
  // one that returns null, and the element factory throws for "bad" and gives an element that
  // refuses children for "br". Because elements are entered as nesting, "<br>" opens a level, and
  // "<i>" then fails as its child.
  const ReaderSetup setup = [](KXDTDElementReader &reader) {
    KXDTD custom("custom");
    custom.addRead(std::make_unique<KXDTDElementRead_Text>()); // no factory
    custom.addFactory(custom.addRead(std::make_unique<KXDTDElementRead_WhitespaceText>()),
                      [](const std::string &, KXDTD &) { return nullptr; });
    custom.addRead(std::make_unique<ThrowingRead>());
    custom.addNesting(
        custom.addFactory(custom.addRead(std::make_unique<KXDTDElementRead_Element>()),
                          [](const std::string &tag, KXDTD &) -> KXXMLComplexElement * {
                            if (tag == "bad")
                              throw std::invalid_argument("stod");
                            if (tag == "br")
                              return new KXXMLComplexElement(tag, true, true);
                            return new KXXMLGenericElement(tag, true);
                          }));
    reader.setDTD(custom);
  };
  expectErrors(
      {
          {"<a>word", "custom", "element type 'xmltext' not defined in DTD around line 1"},
          {"<a> ", "custom", "problem in DTD with 'xmlwhitespace' around line 1"},
          {"<a\n\n><bad>", "custom", "element type 'xmlelement' not defined in DTD around line 3"},
          {"<br><i>", "custom", "child elements not allowed for br around line 1"},
          {"<a>!", "custom", "catched an error while processing input"},
      },
      setup);
}

// Each tag takes 3 characters, so reserving depth * 3 avoids regrowth for the deepest input below.
std::string nestedOpenTags(std::size_t depth) {
  std::string text;
  text.reserve(depth * 3);
  for (std::size_t level = 0; level < depth; ++level)
    text += "<a>";
  return text;
}

TEST(KXXMLContentSplitterTest, NestingBeyondTheLimitIsRefused) {
  // The limit is read from the class, so the test stays valid when it changes. It counts open
  // elements: a self-closed "<b/>" still fits inside the deepest allowed one.
  const std::size_t limit = KXXMLContentSplitter::kMaxNestingDepth;
  std::string deepest = nestedOpenTags(limit) + "<b/>";
  for (std::size_t level = 0; level < limit; ++level)
    deepest += "</a>";
  deepest += "\n";
  const Parsed atLimit = parseText(deepest, "xml");
  EXPECT_EQ(atLimit.error, "");
  // Each open tag prints as "<a>" and a line break, 4 characters, so the inner element must start
  // at 4 * limit. That proves that no level was lost.
  EXPECT_EQ(atLimit.printed.find("<b />"), 4 * limit);

  EXPECT_EQ(parseText(nestedOpenTags(limit + 1), "xml").error,
            "elements nested too deeply around line 1");
  EXPECT_EQ(parseText("\n" + nestedOpenTags(100000), "xml").error,
            "elements nested too deeply around line 2");
}

TEST(KXXMLContentSplitterTest, SplitterKeepsItsStateBetweenParses) {
  // The reader is given a pointer to the text, so the string is a named variable that lives as
  // long as the reader does.
  const std::string first = "<a><b>";
  KXDTDElementReaderString reader(&first, 0);
  reader.parse("xml");
  // parse does not reset the splitter at the end: both open elements still count, and the
  // innermost one stays current.
  EXPECT_EQ(reader.splitter().depth(), 2u);
  EXPECT_EQ(reader.splitter().current()->tagName(), "b");
  EXPECT_EQ(reader.splitter().dtdName(), "xml");
}

} // namespace

namespace {

using kxtest::CharacterSource;

// Besides the tree and the error, this holds where the reader stopped: its line, its position in
// the input and the characters it has given back.
struct ReadState {
  std::string printed;
  std::string error;
  std::uint64_t line = 0;
  std::uint64_t inputPosition = 0;
  std::string pushback;
};

// The values are collected after a failure as well, so two readers can be compared at the point
// where both gave up.
ReadState readState(KXDTDElementReader &reader, const std::string &dtdName, bool onlyOne) {
  ReadState state;
  try {
    reader.parse(dtdName, onlyOne);
  } catch (const KXException &failure) {
    state.error = failure.what();
  }
  state.printed = printedChildren(*reader.splitter().top());
  state.line = reader.line();
  state.inputPosition = reader.inputPosition();
  state.pushback = reader.pushbackText();
  return state;
}

} // namespace

TEST(KXXMLContentSplitterTest, TextScannedInMemoryReadsLikeOneCharacterAtATime) {
  // Failures and look-ahead beyond a token show in the message's line, the pushback and where
  // the source stands.
  const struct {
    // The inputs mix complete documents with ones that break off inside a tag, a comment or an
    // instruction, where a scan through memory could most easily stop at another place than single
    // steps.
    std::string input;
    std::string dtd;
    bool onlyOne;
  } cases[] = {
      {"<?xml version='1.0'?>\n<a x=\"1\" y='2' z>\n t <!-- c -->\n<b/></a>\n", "xml", false},
      {"<a>\n\n</b>", "xml", false},
      {"<a>\n<b\n", "xml", false},
      {"<a x=1>\n</a>", "xml", false},
      {"<!-- open\n\n", "xml", false},
      {"<?pi\n", "xml", false},
      {"<!DOCTYPE html>\n<p>a<br>b</p><img src='x' />tail", "html", false},
      {"<!DOCTYPE\n", "html", false},
      {"<img src='x' />rest of\nthe text", "html", true},
      {"<style>a{b:c}\n@media x{p{q:r }}</style>", "html", false},
      {"a { color: red }\n/* note */ b {", "css", false},
      {"</ a>", "xml", false},
      {"<", "html", false},
      {"text <1", "xml", false},
      {"<a:b>", "xml", false},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.input);
    // The same input goes through both sources with the same settings. The one that steps by
    // single characters is the measure for the others, so each difference points at the scanning.
    KXDTDElementReaderString scanned(&entry.input, 0);
    CharacterSource stepped(entry.input);
    const ReadState fromText = readState(scanned, entry.dtd, entry.onlyOne);
    const ReadState oneByOne = readState(stepped, entry.dtd, entry.onlyOne);
    EXPECT_EQ(fromText.printed, oneByOne.printed);
    EXPECT_EQ(fromText.error, oneByOne.error);
    EXPECT_EQ(fromText.line, oneByOne.line);
    EXPECT_EQ(fromText.inputPosition, oneByOne.inputPosition);
    EXPECT_EQ(fromText.pushback, oneByOne.pushback);
    EXPECT_EQ(scanned.position(), stepped.position());

    // The third source is a stream. Its pushback and input position are not compared; instead the
    // place in the stream itself is checked, since that is what a later user of the stream would
    // meet.
    std::istringstream stream(entry.input);
    KXDTDElementReaderStream streamed(&stream);
    const ReadState fromStream = readState(streamed, entry.dtd, entry.onlyOne);
    EXPECT_EQ(fromStream.printed, oneByOne.printed);
    EXPECT_EQ(fromStream.error, oneByOne.error);
    EXPECT_EQ(fromStream.line, oneByOne.line);
    // The stream goes on where the reader's source stands.
    stream.clear();
    EXPECT_EQ(static_cast<std::size_t>(stream.tellg()), stepped.position());
  }
}
