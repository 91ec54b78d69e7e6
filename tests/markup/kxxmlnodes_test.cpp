// Tests of printing as markup: the generic and the plain printer and the special node classes.
#include "markup/kxxmlnodes.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kxtest::printed;

// The raw pointer is handed on, not deleted here: a root goes to a unique_ptr or a document, a
// child to its parent's appendChild. With true as second argument, an element without children
// prints as "<a />".
KXXMLGenericElement *element(const std::string &tag) { return new KXXMLGenericElement(tag, true); }

// Writes the hook calls into the output, so their places in the printed form show.
class HookedElement : public KXXMLGenericElement {
public:
  explicit HookedElement(const std::string &tag) : KXXMLGenericElement(tag, true) {}
  // Runs for a self-closed element too, while the other two hooks show up only when children are
  // printed.
  void beforePrint(std::ostream &out) const override { out << "{before}"; }
  // Its output lands right after ">", ahead of the line break that comes before a first element
  // child.
  void afterOpenTag(std::ostream &out) const override { out << "{open}"; }
  // Its output lands before the line break of the end tag, giving "{close}\n</a>" and not
  // "\n{close}</a>".
  void beforeCloseTag(std::ostream &out) const override { out << "{close}"; }
};

// An attribute class whose own print writes a double quote.
class QuotingAttribute : public KXXMLComplexAttribute2 {
public:
  // The raw quotes show that escaping is not left to the attribute class: the element that prints
  // it has to turn them into references. The number goes through the stream, so it would follow
  // the stream's format.
  void print(std::ostream &out) const override { out << "say \"" << 1.5 << '"'; }
};

} // namespace

TEST(KXXMLPrintTest, GenericElementForms) {
  struct Case {
    const char *name;
    // A factory and not a ready node, so that each case builds its own tree and the loop can own
    // and free it.
    std::function<KXXMLComplexElement *()> build;
    const char *expected;
  };
  // The expected strings fix the line break rule of the generic printer. A break comes before an
  // element child that stands first or follows another element, and before the end tag when the
  // last child is an element. Text, comments and processing instructions get no break and suppress
  // the one after them, so text then element gives "<a>t<b />\n</a>".
  const std::vector<Case> cases = {
      {"no attributes, no children", [] { return element("a"); }, "<a />"},
      {"one attribute",
       [] {
         auto *a = element("a");
         a->setAttribute("x", "1");
         return a;
       },
       "<a x=\"1\" />"},
      {"attributes in byte order, bare entries by name",
       [] {
         // Set out of order on purpose. Bytes sort upper case first, so B (0x42) comes before a
         // (0x61) and b (0x62).
         auto *a = element("a");
         a->setAttribute("b", "2");
         a->setAttribute("B", "1");
         // A null attribute stands for a bare name without "=" or quotes. The empty string set
         // next is different and prints as a="".
         a->adoptAttribute("disabled", nullptr);
         a->setAttribute("a", "");
         return a;
       },
       "<a B=\"1\" a=\"\" b=\"2\" disabled />"},
      {"two element children",
       [] {
         auto *a = element("a");
         a->appendChild(element("b"));
         a->appendChild(element("c"));
         return a;
       },
       "<a>\n<b />\n<c />\n</a>"},
      {"text then element",
       [] {
         auto *a = element("a");
         a->appendChild(new KXXMLGenericText("t"));
         a->appendChild(element("b"));
         return a;
       },
       "<a>t<b />\n</a>"},
      {"element then text",
       [] {
         auto *a = element("a");
         a->appendChild(element("b"));
         a->appendChild(new KXXMLGenericText("t"));
         return a;
       },
       "<a>\n<b />t</a>"},
      {"only text",
       [] {
         auto *a = element("a");
         a->appendChild(new KXXMLGenericText("x "));
         // Text and whitespace are printed exactly as given, so the line break in the result comes
         // from this node and not from the printer.
         a->appendChild(new KXXMLGenericWhitespace("\n "));
         return a;
       },
       "<a>x \n </a>"},
      {"closeWhenEmpty false",
       [] {
         auto *a = element("a");
         // The setter takes back what the constructor's true allowed: with no children, a start
         // and an end tag are written.
         a->setClosesWhenEmpty(false);
         return a;
       },
       "<a></a>"},
      {"emptyElement with children prints self-closed",
       [] {
         auto *a = element("a");
         a->setAttribute("k", "v");
         // This flag wins over the children: the one added afterwards is left out of the output,
         // while the attribute is still printed.
         a->setEmptyElement(true);
         a->prependChild(element("hidden"));
         return a;
       },
       "<a k=\"v\" />"},
      {"special nodes inside an element",
       [] {
         auto *a = element("a");
         a->appendChild(new KXXML_Comment2(" c "));
         a->appendChild(element("b"));
         a->appendChild(new KXXML_ProcInst2("php echo 1;"));
         return a;
       },
       "<a><!-- c --><b /><?php echo 1;?></a>"},
      {"plain complex element: no attributes, no line breaks",
       [] {
         // The last constructor argument is the close-when-empty choice: true gives "<c />", false
         // gives "<e></e>" for the inner element. The generic child "d" gets no line break here,
         // so breaks depend on the parent's printer and not on the child alone.
         auto *c = new KXXMLComplexElement("c", false, true);
         c->appendChild(element("d"));
         c->appendChild(new KXXMLComplexElement("e", false, false));
         return c;
       },
       "<c><d /><e></e></c>"},
      {"plain complex element, empty", [] { return new KXXMLComplexElement("c", false, true); },
       "<c />"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::unique_ptr<KXXMLComplexElement> built(testCase.build());
    EXPECT_EQ(testCase.expected, printed(*built));
  }
}

TEST(KXXMLPrintTest, HooksStandAroundTheChildren) {
  HookedElement withChild("a");
  withChild.appendChild(element("b"));
  EXPECT_EQ("{before}<a>{open}\n<b />{close}\n</a>", printed(withChild));
  // Without children there is no open or close position, so only the first hook may write.
  HookedElement selfClosed("a");
  EXPECT_EQ("{before}<a />", printed(selfClosed));
}

TEST(KXXMLPrintTest, DoubleQuoteInsideAValueIsWrittenAsReference) {
  KXXMLGenericElement a("a", true);
  // The outer single quotes are dropped and the inner double quotes become part of the value. On
  // output they turn into &quot; because values are printed between double quotes, while the "&"
  // passes through unchanged.
  a.assignAttribute("title='say \"hi\" & go'"); // read from single quotes
  a.adoptAttribute("typed", new QuotingAttribute);
  EXPECT_EQ("<a title=\"say &quot;hi&quot; & go\" typed=\"say &quot;1.5&quot;\" />", printed(a));
  // The value itself stays as held.
  EXPECT_EQ("say \"hi\" & go", a.getAttribute("title", ""));
}

TEST(KXXMLPrintTest, TypedAttributesPrintOnlyWhenSet) {
  KXXMLGenericElement a("a", true);
  KXXMLDoubleKXAttribute ratio;
  KXXMLBoolKXAttribute flag;
  KXXMLStringKXAttribute label;
  KXXMLInt64_tKXAttribute offset;
  // Registration takes the address of a local object, so a value set later shows up in the next
  // print without registering again.
  a.registerAttribute("ratio", &ratio);
  a.registerAttribute("flag", &flag);
  a.registerAttribute("label", &label);
  a.registerAttribute("offset", &offset);
  EXPECT_EQ("<a />", printed(a));
  // The sum is 0.30000000000000004 as a double. The expected "0.3" relies on the stream's default
  // precision of six digits.
  ratio.set(0.1 + 0.2);
  flag.set(true);
  label.set(std::string("x\"y"));
  offset.set(std::int64_t{-42});
  EXPECT_EQ("<a flag=\"1\" label=\"x&quot;y\" offset=\"-42\" ratio=\"0.3\" />", printed(a));
  // Typed values follow the caller's stream format.
  std::ostringstream out;
  // Two significant digits turn 3.14159 into 3.1. Only this attribute is searched for, since the
  // others are still set and printed too.
  out.precision(2);
  ratio.set(3.14159);
  a.print(out);
  EXPECT_NE(std::string::npos, out.str().find("ratio=\"3.1\""));
}

TEST(KXXMLPrintTest, SpecialNodes) {
  struct Case {
    const char *name;
    std::function<KXXMLComplexElement *()> build;
    const char *tag;
    const char *expected;
  };
  // The declaration shares the tag name "procinst", so the tag alone does not tell the two apart.
  // The text case holds "a &amp; b" and prints it unchanged: references in text are not escaped a
  // second time.
  const std::vector<Case> cases = {
      {"processing instruction", [] { return new KXXML_ProcInst2("target data"); }, "procinst",
       "<?target data?>"},
      {"declaration", [] { return new KXXML_Declaration2("version=\"1.0\""); }, "procinst",
       "<?xml version=\"1.0\"?>"},
      {"comment", [] { return new KXXML_Comment2("x"); }, "comment", "<!--x-->"},
      {"text", [] { return new KXXMLGenericText("a &amp; b"); }, "xmltext", "a &amp; b"},
      {"whitespace", [] { return new KXXMLGenericWhitespace(" \n\t"); }, "xmlwhitespace", " \n\t"},
      {"empty document", [] { return new KXXML_Document2(); }, "xmldocument", ""},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::unique_ptr<KXXMLComplexElement> node(testCase.build());
    EXPECT_EQ(testCase.tag, node->tagName());
    EXPECT_FALSE(node->newlineBefore());
    // This holds for the XML text and whitespace nodes as well, so isText cannot be used to find
    // them.
    EXPECT_FALSE(node->isText());
    EXPECT_EQ(testCase.expected, printed(*node));
  }
}

TEST(KXXMLPrintTest, DocumentPrintsDeclarationDirectlyBeforeTheRoot) {
  KXXML_Document2 document;
  document.appendChild(new KXXML_Declaration2("version=\"1.0\" encoding=\"UTF-8\""));
  // The call gives back the element with its generic type, so children can be added to it after
  // the document has taken it.
  KXXMLGenericElement *root = document.appendGenericChild(element("data"));
  // appendChild gives back a more general type, so asGenericElement is needed to reach
  // setAttribute.
  root->appendChild(element("entry"))->asGenericElement()->setAttribute("name", "n");
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><data>\n<entry name=\"n\" />\n</data>",
            printed(document));
}

TEST(KXXMLPrintTest, NodeTextIsReachableAndWriteTextIsEmptyForXmlNodes) {
  KXXMLGenericText text("abc");
  // text() gives access to the held string itself, so the change shows in the next print.
  text.text() += "d";
  EXPECT_EQ("abcd", printed(text));
  KXXMLGenericElement parent("p", true);
  parent.appendChild(new KXXMLGenericText("t"));
  std::ostringstream inner;
  parent.writeText(inner);
  EXPECT_EQ("", inner.str()); // only HTML text nodes contribute inner text
}
