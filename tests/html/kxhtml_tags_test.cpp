// Tests of the tag list and of the tag classes made from it.
#include "html/kxhtml_tags.h"

#include "core/kxexception.h"
#include "html/kxhtml_text.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kxtest::printed;

// One class made from the list, with a maker and the family and mixin tests of its object.
struct MadeClass {
  std::string tag;
  int family;
  int shape;
  std::function<KXHTML_BaseElement2 *()> make;
};

// For the list entry br this yields the text br, the codes for family and shape, and a lambda that
// makes a KXHTML_br2. The closing comma lets the expansions stand one after another in a braced
// list.
#define KXHTML_MADE_PLAIN(tag, family)                                                             \
  {#tag, KXHTML_FamilyCode<family>(), KXHTML_SHAPE_PLAIN,                                          \
   []() -> KXHTML_BaseElement2 * { return new KXHTML_##tag##2; }},
#define KXHTML_MADE_TEXT(tag, family)                                                              \
  {#tag, KXHTML_FamilyCode<family>(), KXHTML_SHAPE_TEXT,                                           \
   []() -> KXHTML_BaseElement2 * { return new KXHTML_##tag##2; }},
#define KXHTML_MADE_CONTAINER(tag, family)                                                         \
  {#tag, KXHTML_FamilyCode<family>(), KXHTML_SHAPE_CONTAINER,                                      \
   []() -> KXHTML_BaseElement2 * { return new KXHTML_##tag##2; }},
// Expands to nothing, so tags marked OWN in the list get no entry here.
#define KXHTML_MADE_OWN(tag, family)

const std::vector<MadeClass> &madeClasses() {
  // The list file is included in the middle of the initializer: KXHTML_TAG turns an entry into a
  // call of the macro named after its shape, and the entry argument plays no part here. The vector
  // is built at the first call and shared afterwards.
  static const std::vector<MadeClass> classes = {
#define KXHTML_TAG(tag, family, shape, entry) KXHTML_MADE_##shape(tag, family)
#include "html/kxhtml_tags.def"
#undef KXHTML_TAG
  };
  return classes;
}

int familyOf(KXHTML_BaseElement2 *element) {
  const bool end = dynamic_cast<KXHTML_ElementType0 *>(element) != nullptr;
  const bool optional = dynamic_cast<KXHTML_ElementType1 *>(element) != nullptr;
  const bool isVoid = dynamic_cast<KXHTML_ElementType2 *>(element) != nullptr;
  // The three flags add up as 0 or 1, so an element with no family base or with several gives -1
  // and is not taken for the first that matches.
  if (end + optional + isVoid != 1)
    return -1;
  return end ? KXHTML_FAMILY_END_TAG : optional ? KXHTML_FAMILY_OPTIONAL_END : KXHTML_FAMILY_VOID;
}

int shapeOf(KXHTML_BaseElement2 *element) {
  const bool text = dynamic_cast<KXHTML_ElementType0A *>(element) != nullptr;
  const bool container = dynamic_cast<KXHTML_ElementType0B *>(element) != nullptr;
  const bool marker = dynamic_cast<KXHTML_ElementType0C *>(element) != nullptr;
  if (!text && !container && !marker)
    return KXHTML_SHAPE_PLAIN;
  if (text && !container && !marker)
    return KXHTML_SHAPE_TEXT;
  // A container carries all three mixins, which is why the test for text has to exclude the other
  // two. Any other mix fits no shape and gives -1.
  if (text && container && marker)
    return KXHTML_SHAPE_CONTAINER;
  return -1;
}

} // namespace

TEST(KXHTMLTagListTest, HoldsTheTagTableEntriesAndTheVoidSet) {
  std::set<std::string> all;
  std::set<std::string> inTable;
  std::set<std::string> voids;
  std::size_t endTags = 0;
  std::size_t optionalEnds = 0;
  // Entries outside the tag table count toward the whole list alone. The table's 115 tags divide
  // into 88 with an end tag, 11 with an optional one and 16 void ones; figure is the one entry
  // left over.
  for (const KXHTMLTagInfo &info : KXHTML_TAG_LIST) {
    all.insert(std::string(info.tag));
    if (!info.inTagTable)
      continue;
    inTable.insert(std::string(info.tag));
    if (info.isVoid())
      voids.insert(std::string(info.tag));
    endTags += info.family == KXHTML_FAMILY_END_TAG;
    optionalEnds += info.family == KXHTML_FAMILY_OPTIONAL_END;
  }
  EXPECT_EQ(KXHTML_TAG_COUNT, 116u);
  EXPECT_EQ(all.size(), 116u);
  EXPECT_EQ(inTable.size(), 115u);
  EXPECT_EQ(all.count("figure"), 1u);
  EXPECT_EQ(inTable.count("figure"), 0u);
  EXPECT_EQ(endTags, 88u);
  EXPECT_EQ(optionalEnds, 11u);
  EXPECT_EQ(voids, (std::set<std::string>{"area", "base", "br", "col", "frame", "hr", "img",
                                          "input", "link", "meta", "param", "wbr", "embed",
                                          "keygen", "source", "track"}));
}

TEST(KXHTMLTagListTest, FamiliesFollowTheTableNotHTMLsOwnLists) {
  std::set<std::string> optionalEnd;
  for (const KXHTMLTagInfo &info : KXHTML_TAG_LIST) {
    // The list's own grouping is what counts: tbody is missing from the expected names although
    // HTML lets its end tag be left out.
    if (info.family == KXHTML_FAMILY_OPTIONAL_END)
      optionalEnd.insert(std::string(info.tag));
  }
  EXPECT_EQ(optionalEnd, (std::set<std::string>{"colgroup", "dd", "dt", "li", "option", "p", "td",
                                                "tfoot", "th", "thead", "tr"}));
}

TEST(KXHTMLTagClassesTest, EveryClassFromTheListHasItsTagFamilyAndPrintedForm) {
  // 97 plain tag classes, and head, title and body, which add nothing to their bases either.
  EXPECT_EQ(madeClasses().size(), 100u);
  for (const MadeClass &made : madeClasses()) {
    SCOPED_TRACE(made.tag);
    std::unique_ptr<KXXMLComplexElement> owner(made.make());
    auto *element = dynamic_cast<KXHTML_BaseElement2 *>(owner.get());
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->tagName(), made.tag);
    EXPECT_EQ(familyOf(element), made.family);
    EXPECT_EQ(shapeOf(element), made.shape);
    EXPECT_EQ(element->childCount(), 0u);
    EXPECT_TRUE(element->newlineBefore());
    EXPECT_FALSE(element->closesWhenEmpty());
    // The id attribute exists from the start but has no value, so it does not appear in the
    // printed form below.
    EXPECT_TRUE(element->hasAttribute("id"));
    const bool isVoid = made.family == KXHTML_FAMILY_VOID;
    EXPECT_EQ(element->isEmptyElement(), isVoid);
    EXPECT_EQ(printed(*element),
              isVoid ? "<" + made.tag + " />" : "<" + made.tag + "></" + made.tag + ">");
    EXPECT_EQ(element->toHTML(), printed(*element));
  }
}

TEST(KXHTMLTagClassesTest, VoidClassesRefuseChildren) {
  KXHTML_br2 br;
  auto text = std::make_unique<KXHTML_text2>("t");
  try {
    // The br refuses the child before taking it, so the text still belongs to this test and is
    // passed with get() and not release().
    br.appendChild(text.get());
    FAIL() << "nothing thrown";
  } catch (const KXException &caught) {
    EXPECT_STREQ(caught.what(), "child elements not allowed for br");
  }
  EXPECT_EQ(br.childCount(), 0u);
  KXHTML_hr2 hr;
  EXPECT_TRUE(hr.isEmptyElement());
  EXPECT_FALSE(KXHTML_abbr2().isEmptyElement());
  EXPECT_FALSE(KXHTML_li2().isEmptyElement());
  EXPECT_FALSE(KXHTML_p2().isEmptyElement());
}

TEST(KXHTMLTagClassesTest, ClassesWithTextPiecesAppendOneNodePerCall) {
  KXHTML_p2 paragraph;
  paragraph.appendText("one");
  paragraph.appendText("two");
  ASSERT_EQ(paragraph.childCount(), 2u);
  EXPECT_TRUE(paragraph.childNodes()[0]->isText());
  EXPECT_EQ(printed(paragraph), "<p>onetwo</p>");
  KXHTML_h22 heading;
  heading.appendText("h");
  EXPECT_EQ(printed(heading), "<h2>h</h2>");
  KXHTML_span2 span;
  // Even an empty text makes a node that counts as a child.
  span.appendText("");
  EXPECT_EQ(span.childCount(), 1u);
}

TEST(KXHTMLTagClassesTest, ParentsReleaseChildrenOfEveryFamily) {
  auto table = std::make_unique<KXHTML_table2>();
  auto *row = new KXHTML_tr2;
  // appendChild() hands the new objects to the parent, so resetting the table releases the whole
  // tree.
  table->appendChild(row);
  row->appendChild(new KXHTML_td2);
  table->appendChild(new KXHTML_hr2);
  table->appendChild(new KXHTML_p2);
  // hr and p sit directly in the table: children are not checked against HTML's content rules.
  EXPECT_EQ(printed(*table), "<table>\n<tr>\n<td></td>\n</tr>\n<hr />\n<p></p>\n</table>");
  table.reset();
  // Deleting through the mixin type needs its destructor to be virtual; otherwise the span and its
  // text would not be released properly.
  std::unique_ptr<KXHTML_ElementType0A> span = std::make_unique<KXHTML_span2>();
  span->appendText("x");
  span.reset();
}
