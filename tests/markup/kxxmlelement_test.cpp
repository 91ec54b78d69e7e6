// Tests of the element model: child operations, ownership, destruction, searches and the query.
#include "markup/kxxmlelement.h"

#include "core/kxexception.h"
#include "markup/kxxmlnodes.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"
#include "common/kxsmallstack.h"

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kxtest::printed;

// Records destructions in order; each element to watch gets it as observer.
class DestructionLog : public KXWidgetManager_base {
public:
  // The element is already being destroyed, so its address serves purely as a key and is not
  // dereferenced. An element that was not registered is logged as "?".
  void elementDestroyed(KXXMLComplexElement *element) override {
    destroyed.push_back(names.count(element) ? names[element] : "?");
  }
  // Returns the pointer with its own type, so a call can be nested inside appendChild. The element
  // keeps a pointer to this log, so the log must outlive it or the observer must be cleared first.
  template <typename Element> Element *watch(Element *element, const std::string &name) {
    element->setWidgetManager(this);
    names[element] = name;
    return element;
  }
  std::map<const KXXMLComplexElement *, std::string> names;
  std::vector<std::string> destroyed;
};

// An element whose childAdded refuses children with a given tag, as the style-sheet elements do.
class RefusingElement : public KXXMLGenericElement {
public:
  RefusingElement(const std::string &tag, std::string refusedTag)
      : KXXMLGenericElement(tag, true), refusedTag_(std::move(refusedTag)) {}
  // The exception leaves the hook after the child has been put in place, so the calling operation
  // has to decide whether to undo the insertion. The tests below pin that decision for each
  // operation.
  void childAdded(KXXMLComplexElement *child) override {
    if (child->tagName() == refusedTag_)
      throw KXException("refused " + refusedTag_, __LINE__, "src");
  }
  // Reads the tag, so the child must still be alive when the removal is announced.
  void childRemoved(KXXMLComplexElement *child) override { removed.push_back(child->tagName()); }
  std::vector<std::string> removed;

private:
  std::string refusedTag_;
};

// The result is an owning raw pointer: hand it to a parent or put it in a unique_ptr.
KXXMLGenericElement *element(const std::string &tag) { return new KXXMLGenericElement(tag, true); }

// Lists the direct children in order, separated by commas, so one string comparison checks both
// membership and position.
std::string tagsOf(const KXXMLComplexElement &parent) {
  std::string tags;
  for (const auto &child : parent.childNodes())
    tags += (tags.empty() ? "" : ",") + child->tagName();
  return tags;
}

template <typename List> std::string tagsOfList(const List &list) {
  std::string tags;
  for (const auto *entry : list)
    tags += (tags.empty() ? "" : ",") + entry->tagName();
  return tags;
}

// Just KXException is caught; another type escapes and fails the test through gtest.
void expectMessage(const std::function<void()> &action, const std::string &message) {
  try {
    action();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const KXException &error) {
    EXPECT_EQ(message, error.what());
  }
}

} // namespace

TEST(KXXMLComplexElementTest, AppendChecksEmptyElementFirstAndIgnoresNull) {
  KXXMLGenericElement parent("p", true);
  // An ordinary element takes null as nothing to do and answers null.
  EXPECT_EQ(nullptr, parent.appendChild(nullptr));
  EXPECT_EQ(0u, parent.childCount());
  KXXMLGenericElement *child = element("c");
  EXPECT_EQ(child, parent.appendChild(child));
  EXPECT_EQ(&parent, child->parent());

  KXXMLComplexElement leaf("leaf", true, false);
  EXPECT_TRUE(leaf.closesWhenEmpty()); // emptyElement implies it
  // The check for an empty element comes before the null check, so even null throws here.
  expectMessage([&] { leaf.appendChild(nullptr); }, "child elements not allowed for leaf");
  std::unique_ptr<KXXMLGenericElement> refused(element("x"));
  expectMessage([&] { leaf.appendChild(refused.get()); }, "child elements not allowed for leaf");
  EXPECT_EQ(nullptr, refused->parent()); // not taken: the caller still owns it

  // prependChild does not look at emptyElement.
  EXPECT_EQ(refused.get(), leaf.prependChild(refused.get()));
  // prependChild has taken the element, so the unique_ptr must let go or it would be deleted
  // twice.
  refused.release();
  EXPECT_EQ(1u, leaf.childCount());
}

TEST(KXXMLComplexElementTest, GenericElementFlagsAndAppendGenericChild) {
  // The second argument controls newlineBefore alone; a generic element may hold children and
  // closes itself when it has none, whatever the flag.
  KXXMLGenericElement plain("p", false);
  EXPECT_FALSE(plain.isEmptyElement());
  EXPECT_TRUE(plain.closesWhenEmpty());
  EXPECT_FALSE(plain.newlineBefore());
  EXPECT_TRUE(KXXMLGenericElement("q", true).newlineBefore());

  KXXMLGenericElement *generic = element("g");
  EXPECT_EQ(generic, plain.appendGenericChild(generic));
  // Null means here that the child is not generic, not that it was refused. It is appended and
  // owned by plain all the same, as the count of 2 shows, so the caller must not delete it.
  EXPECT_EQ(nullptr, plain.appendGenericChild(new KXXMLComplexElement("c", false, true)));
  EXPECT_EQ(2u, plain.childCount());
  EXPECT_EQ(nullptr, plain.appendGenericChild(nullptr));
}

TEST(KXXMLComplexElementTest, RemoveChildHandsOwnershipBackAndKeepsParent) {
  KXXMLGenericElement parent("p", true);
  KXXMLGenericElement *first = element("a");
  parent.appendChild(first);
  parent.appendChild(element("b"));
  KXXMLGenericElement stranger("s", true);
  EXPECT_FALSE(parent.removeChild(&stranger));
  EXPECT_FALSE(parent.removeChild(nullptr));

  EXPECT_TRUE(parent.removeChild(first));
  // After a successful removal the caller owns the element and has to delete it.
  std::unique_ptr<KXXMLComplexElement> owned(first);
  // The parent pointer is left as it was, so it is no proof of membership. The second removal
  // below fails because the child list is what counts.
  EXPECT_EQ(&parent, owned->parent());
  EXPECT_EQ("b", tagsOf(parent));
  EXPECT_FALSE(parent.removeChild(first));
}

TEST(KXXMLComplexElementTest, ReplaceChildrenEmptiesThenAppends) {
  DestructionLog log;
  KXXMLGenericElement parent("p", true);
  parent.appendChild(log.watch(element("a"), "a"));
  parent.appendChild(log.watch(element("b"), "b"));
  // Null still empties the element and merely adds nothing afterwards.
  EXPECT_EQ(nullptr, parent.replaceChildren(nullptr));
  EXPECT_EQ(0u, parent.childCount());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), log.destroyed);

  KXXMLComplexElement leaf("leaf", true, true);
  // prependChild is the way to get a child into an element that appendChild would refuse.
  leaf.prependChild(log.watch(element("c"), "c"));
  std::unique_ptr<KXXMLGenericElement> offered(element("d"));
  // The old children are deleted before the new one is checked, so a refusal leaves the element
  // empty. The offered element was not taken and stays with its unique_ptr.
  expectMessage([&] { leaf.replaceChildren(offered.get()); },
                "child elements not allowed for leaf");
  EXPECT_EQ(0u, leaf.childCount());
  EXPECT_EQ("c", log.destroyed.back());
}

TEST(KXXMLComplexElementTest, DestructionTellsObserverOnceBeforeChildrenInTreeOrder) {
  DestructionLog log;
  auto *root = log.watch(element("root"), "root");
  auto *a = log.watch(element("a"), "a");
  root->appendChild(a);
  a->appendChild(log.watch(element("a1"), "a1"));
  a->appendChild(log.watch(element("a2"), "a2"));
  root->appendChild(log.watch(element("b"), "b"));
  auto *released = log.watch(element("released"), "released");
  root->appendChild(released);
  // Without an observer the element is destroyed silently, so "released" is missing from the
  // expected list.
  released->setWidgetManager(nullptr);
  delete root;
  // An element is reported before its children, and a whole subtree before the next sibling: a, a1
  // and a2 come before b.
  EXPECT_EQ((std::vector<std::string>{"root", "a", "a1", "a2", "b"}), log.destroyed);
}

TEST(KXXMLComplexElementTest, DeleteChildrenAnnouncesEachJustBeforeDeletingIt) {
  // No child has the tag "none", so nothing is refused; the class is used here for its record of
  // removals.
  RefusingElement parent("p", "none");
  // This log is destroyed before parent, so the watched children must be gone by then.
  // deleteChildren sees to that.
  DestructionLog log;
  parent.appendChild(log.watch(element("a"), "a"));
  parent.appendChild(log.watch(element("b"), "b"));
  parent.deleteChildren();
  EXPECT_EQ(0u, parent.childCount());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), parent.removed);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), log.destroyed);
}

TEST(KXXMLComplexElementTest, WrapChildAndWrapWith) {
  KXXMLGenericElement parent("p", true);
  KXXMLGenericElement *a = element("a");
  parent.appendChild(a);
  parent.appendChild(element("b"));
  KXXMLGenericElement *wrapper = element("w");
  // The wrapper takes over the position of a, and a becomes its child. Ownership of the wrapper
  // passes to the parent.
  EXPECT_EQ(wrapper, a->wrapWith(wrapper));
  EXPECT_EQ("w,b", tagsOf(parent));
  EXPECT_EQ(wrapper, a->parent());
  EXPECT_EQ(&parent, wrapper->parent());
  EXPECT_EQ("<p>\n<w>\n<a />\n</w>\n<b />\n</p>", printed(parent));

  KXXMLGenericElement root("r", true);
  std::unique_ptr<KXXMLGenericElement> spare(element("s"));
  // Wrapping needs a parent whose child list can be changed, so a root throws and the wrapper
  // stays with the caller.
  expectMessage([&] { root.wrapWith(spare.get()); }, "missing parent.");
  KXXMLGenericElement stranger("x", true);
  // A false result means that nothing was taken, so spare keeps its element and can be offered
  // again.
  EXPECT_FALSE(parent.wrapChild(&stranger, spare.get()));
  EXPECT_FALSE(parent.wrapChild(wrapper, nullptr));
}

TEST(KXXMLComplexElementTest, RefusedWrapLeavesTreeAndWrapperAsTheyWere) {
  struct Case {
    const char *name;
    // A factory is used because each case needs a fresh wrapper that the test then owns.
    std::function<KXXMLComplexElement *()> makeWrapper;
    const char *message;
  };
  // The two cases fail at different moments. The empty wrapper refuses before it takes the child,
  // while the hook throws when the child is already inside the wrapper, so that insertion has to
  // be undone.
  const std::vector<Case> cases = {
      {"empty wrapper", [] { return new KXXMLComplexElement("leaf", true, true); },
       "child elements not allowed for leaf"},
      {"hook refuses", [] { return new RefusingElement("w", "a"); }, "refused a"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    KXXMLGenericElement parent("p", true);
    KXXMLGenericElement *a = element("a");
    parent.appendChild(a);
    parent.appendChild(element("b"));
    std::unique_ptr<KXXMLComplexElement> wrapper(testCase.makeWrapper());
    // Ownership is kept in the unique_ptr because the call is expected to throw; after a
    // successful wrap it would have to be released.
    expectMessage([&] { a->wrapWith(wrapper.get()); }, testCase.message);
    // The element must be back at its old position before b, not merely back in the parent.
    EXPECT_EQ("a,b", tagsOf(parent));
    EXPECT_EQ(&parent, a->parent());
    EXPECT_EQ(0u, wrapper->childCount());
    EXPECT_EQ(nullptr, wrapper->parent());
  } // wrapper and parent are deleted here; ASan reports any double ownership
}

TEST(KXXMLComplexElementTest, ReplaceChildDeletesOldChildEvenWhenNewIsRefused) {
  DestructionLog log;
  RefusingElement parent("p", "bad");
  parent.appendChild(log.watch(element("old1"), "old1"));
  // The pointer is kept from the start because old2 is needed again after the other child has been
  // replaced.
  KXXMLComplexElement *old2 = parent.appendChild(log.watch(element("old2"), "old2"));
  KXXMLGenericElement stranger("s", true);
  std::unique_ptr<KXXMLGenericElement> unused(element("u"));
  EXPECT_FALSE(parent.replaceChild(&stranger, unused.get()));
  // A null replacement is refused without deleting old2, which is still used below.
  EXPECT_FALSE(parent.replaceChild(old2, nullptr));

  KXXMLComplexElement *old1 = parent.childNodes().front().get();
  EXPECT_TRUE(parent.replaceChild(old1, element("new1")));
  EXPECT_EQ((std::vector<std::string>{"old1"}), log.destroyed);

  // No unique_ptr here: the parent keeps the refused element despite the exception, so a second
  // owner would delete it twice. This differs from wrapWith, which undoes its change.
  KXXMLGenericElement *bad = element("bad");
  expectMessage([&] { parent.replaceChild(old2, bad); }, "refused bad");
  EXPECT_EQ((std::vector<std::string>{"old1", "old2"}), log.destroyed);
  EXPECT_EQ("new1,bad", tagsOf(parent)); // the refused element stays where it was put
  EXPECT_EQ(&parent, bad->parent());
}

TEST(KXXMLComplexElementTest, MoveChildrenFromNeverLeavesAChildOwnedTwice) {
  {
    SCOPED_TRACE("plain move");
    KXXMLGenericElement source("s", true), target("t", true);
    source.appendChild(element("a"));
    source.appendChild(element("b"));
    target.moveChildrenFrom(&source);
    target.moveChildrenFrom(nullptr);
    EXPECT_EQ("a,b", tagsOf(target));
    EXPECT_EQ(0u, source.childCount());
    EXPECT_EQ(&target, target.childNodes().back()->parent());
  }
  {
    SCOPED_TRACE("into an empty element");
    KXXMLGenericElement source("s", true);
    KXXMLComplexElement target("leaf", true, true);
    source.appendChild(element("a"));
    source.appendChild(element("b"));
    // The refusal comes before the first child has left the source, so both children keep their
    // place and their parent.
    expectMessage([&] { target.moveChildrenFrom(&source); }, "child elements not allowed for leaf");
    EXPECT_EQ("a,b", tagsOf(source));
    EXPECT_EQ(&source, source.childNodes().front()->parent());
  }
  {
    SCOPED_TRACE("refused by the hook");
    KXXMLGenericElement source("s", true);
    RefusingElement target("t", "b");
    source.appendChild(element("a"));
    source.appendChild(element("b"));
    source.appendChild(element("c"));
    expectMessage([&] { target.moveChildrenFrom(&source); }, "refused b");
    // Children move one at a time. The first is moved, the second is already in the target when
    // the hook throws and remains there, and the third is still in the source. Each one has a
    // single owner throughout.
    EXPECT_EQ("a,b", tagsOf(target));
    EXPECT_EQ("c", tagsOf(source));
  }
}

TEST(KXXMLComplexElementTest, CheckNotNullAndErrorMark) {
  expectMessage([] { KXXMLComplexElement::checkNotNull(nullptr); },
                "can't initialize from nullptr");
  int value = 0;
  EXPECT_NO_THROW(KXXMLComplexElement::checkNotNull(&value));
  KXXMLGenericElement plain("p", true);
  EXPECT_FALSE(plain.hasError());
  plain.setError("broken");
  EXPECT_TRUE(plain.hasError());
  EXPECT_EQ("broken", plain.errorMessage());
  // An empty argument just reads the stored value, while a non-empty one stores it and returns it.
  // That is why the last call still answers "xml".
  EXPECT_EQ("", plain.childDTD(""));
  EXPECT_EQ("xml", plain.childDTD("xml"));
  EXPECT_EQ("xml", plain.childDTD(""));
}

// ---- searches ----

namespace {

// root
//   a id=1
//     a id=2
//       b id=3
//     comment
//   ws
//   c  (pure complex element)
//     a id=4
//   text
//   b id=5 class=x
class KXXMLElementSearchTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::make_unique<KXXMLGenericElement>("root", true);
    a1_ = add(root_.get(), "a", "1");
    a2_ = add(a1_, "a", "2");
    b3_ = add(a2_, "b", "3");
    a1_->appendChild(new KXXML_Comment2("note"));
    root_->appendChild(new KXXMLGenericWhitespace(" "));
    // This child is not a KXXMLGenericElement. It separates the searches by name, which look below
    // it, from the searches by attribute, which do not.
    complex_ = root_->appendChild(new KXXMLComplexElement("c", false, true));
    add(complex_, "a", "4");
    root_->appendChild(new KXXMLGenericText("t"));
    b5_ = add(root_.get(), "b", "5");
    b5_->setAttribute("class", "x");
  }

  // The parent owns the new child; the returned pointer is for access and becomes invalid once the
  // child is deleted.
  static KXXMLGenericElement *add(KXXMLComplexElement *parent, const std::string &tag,
                                  const std::string &id) {
    auto *child = new KXXMLGenericElement(tag, true);
    child->setAttribute("id", id);
    parent->appendChild(child);
    return child;
  }

  std::unique_ptr<KXXMLGenericElement> root_;
  // These point into the tree held by root_. Tests that replace or remove such an element must not
  // use its pointer afterwards.
  KXXMLGenericElement *a1_ = nullptr, *a2_ = nullptr, *b3_ = nullptr, *b5_ = nullptr;
  KXXMLComplexElement *complex_ = nullptr;
};

std::string idsOf(const KXXMLElementList &list) {
  std::string ids;
  for (KXXMLComplexElement *entry : list) {
    // The cast answers null for an element that is not generic, shown as "complex". A generic
    // element without an id, such as the root, is shown as "-".
    const KXXMLGenericElement *generic = entry->asGenericElement();
    ids += (ids.empty() ? "" : ",") + (generic ? generic->getAttribute("id", "-") : "complex");
  }
  return ids;
}

std::string idsOf(const KXXMLGenericElementList &list) {
  std::string ids;
  for (KXXMLGenericElement *entry : list)
    ids += (ids.empty() ? "" : ",") + entry->getAttribute("id", "-");
  return ids;
}

} // namespace

TEST_F(KXXMLElementSearchTest, FindByNameHonoursDepth) {
  struct Case {
    const char *tag;
    int depth;
    const char *ids;
  };
  // Depth counts levels below the start element, which is itself tested at depth 0. -1 means no
  // limit, but another negative number such as -7 acts like 0. At depth 2 the tag a is found at
  // level 1 (id 1) and twice at level 2 (ids 2 and 4). Results come in document order: b gives 3
  // before 5 although 3 lies deeper.
  const std::vector<Case> cases = {
      {"root", 0, "-"}, {"a", 0, ""},  {"a", 1, "1"},     {"a", 2, "1,2,4"},   {"a", -1, "1,2,4"},
      {"b", -1, "3,5"}, {"a", -7, ""}, {"root", -7, "-"}, {"c", 1, "complex"},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(std::string(testCase.tag) + " depth " + std::to_string(testCase.depth));
    KXXMLElementList found;
    // The caller's own list is returned by reference, so a call can be chained.
    EXPECT_EQ(&found, &root_->findByName(testCase.tag, found, testCase.depth));
    EXPECT_EQ(testCase.ids, idsOf(found));
  }
  // The list is appended to, never cleared.
  KXXMLElementList found{b3_};
  // Depth 1 reaches id 5 but not id 3, which lies at level 3, so the 3 in the result is the entry
  // the list started with.
  root_->findByName("b", found, 1);
  EXPECT_EQ("3,5", idsOf(found));
}

TEST_F(KXXMLElementSearchTest, FindElementsByNameLeavesOutNonGenericElements) {
  KXXMLGenericElementList found;
  root_->findElementsByName("a", found, -1);
  // Id 4 lies below the non-generic c, so the walk passes through such elements even though it
  // leaves them out of the result.
  EXPECT_EQ("1,2,4", idsOf(found));
  KXXMLGenericElementList complexOnes;
  root_->findElementsByName("c", complexOnes, -1);
  EXPECT_TRUE(complexOnes.empty());
}

TEST_F(KXXMLElementSearchTest, ChildElementRulesSkipSpecialNodes) {
  KXXMLGenericElement parent("p", true);
  parent.appendChild(new KXXMLGenericWhitespace("\n"));
  parent.appendChild(new KXXML_Comment2("c"));
  parent.appendChild(new KXXML_ProcInst2("pi"));
  parent.appendChild(new KXXMLGenericText("t"));
  KXXMLComplexElement *e1 = parent.appendChild(element("e1"));
  KXXMLComplexElement *e2 = parent.appendChild(element("e2"));
  // With true, text does not count, so the order is whitespace, e1, e2. With false, text counts as
  // well and pushes e1 from second place to third. Comments and processing instructions are passed
  // over in both cases, but whitespace is counted.
  EXPECT_EQ("xmlwhitespace", parent.firstChildElement(true)->tagName());
  EXPECT_EQ(e1, parent.secondChildElement(true));
  EXPECT_EQ(e2, parent.thirdChildElement(true));
  EXPECT_EQ("xmltext", parent.secondChildElement(false)->tagName());
  EXPECT_EQ(e1, parent.thirdChildElement(false));
  KXXMLGenericElement only("o", true);
  only.appendChild(new KXXML_Comment2("c"));
  EXPECT_EQ(nullptr, only.firstChildElement(false));

  KXXMLGenericElementList generic;
  parent.childElements(generic);
  EXPECT_EQ(6u, generic.size()); // text and whitespace nodes are generic elements too
  KXXMLElementList all;
  root_->children(all);
  // children lists the direct children of either kind, here a, whitespace, c, text and b, while
  // childElements below drops the non-generic c.
  EXPECT_EQ(5u, all.size());
  KXXMLGenericElementList rootGeneric;
  root_->childElements(rootGeneric);
  EXPECT_EQ("a,xmlwhitespace,xmltext,b", tagsOfList(rootGeneric));
}

TEST_F(KXXMLElementSearchTest, AttributeSearchesStayOnGenericElements) {
  KXXMLGenericElementList found;
  // Unlike the search by name, this one does not go through non-generic elements, so the a below c
  // stays out of reach.
  root_->findByAttributeValue("id", "4", found);
  EXPECT_TRUE(found.empty()); // below a non-generic child: not searched
  root_->findByAttributeValue("id", "3", found);
  EXPECT_EQ("3", idsOf(found));
  KXXMLGenericElementList withId;
  root_->findByAttribute(withId, "id");
  EXPECT_EQ("1,2,3,5", idsOf(withId));
  EXPECT_EQ(b5_, root_->findFirstByAttributeValue("class", "x"));
  EXPECT_EQ(nullptr, root_->findFirstByAttributeValue("class", "y"));
  root_->setAttribute("class", "x");
  // The start element is examined first, so it now wins over the b that matched before.
  EXPECT_EQ(root_.get(), root_->findFirstByAttributeValue("class", "x"));
}

TEST_F(KXXMLElementSearchTest, ReplaceByAttributeValuePrefersShallowAndEarlierMatches) {
  DestructionLog log;
  log.watch(b3_, "b3");
  auto *replacement = new KXXMLGenericElement("n", true);
  // The match is deleted and b3_ becomes invalid. The replacement takes its position and also
  // receives the searched attribute, so the same search will find it next time.
  EXPECT_TRUE(root_->replaceByAttributeValue(replacement, "id", "3"));
  EXPECT_EQ(a2_, replacement->parent());
  EXPECT_EQ("3", replacement->getAttribute("id", ""));
  EXPECT_EQ((std::vector<std::string>{"b3"}), log.destroyed);

  // One element can serve the three failing calls because a false result leaves ownership with the
  // caller.
  std::unique_ptr<KXXMLGenericElement> unused(element("u"));
  EXPECT_FALSE(root_->replaceByAttributeValue(unused.get(), "id", "4"));
  EXPECT_FALSE(root_->replaceByAttributeValue(unused.get(), "id", "missing"));
  // A non-generic start element finds nothing, even though the match is its direct child.
  EXPECT_FALSE(complex_->replaceByAttributeValue(unused.get(), "id", "4"));

  // Two matches: the direct child wins over the deeper one.
  a2_->setAttribute("name", "m");
  // Now a2 at level 2 and b5 at level 1 both match. a2 comes first in document order, so replacing
  // b5 shows that level counts before order.
  b5_->setAttribute("name", "m");
  auto *second = new KXXMLGenericElement("n2", true);
  EXPECT_TRUE(root_->replaceByAttributeValue(second, "name", "m"));
  EXPECT_EQ("a,xmlwhitespace,c,xmltext,n2", tagsOf(*root_));
  EXPECT_EQ("a,comment", tagsOf(*a1_)); // a2 is still there
}

TEST_F(KXXMLElementSearchTest, ReplaceOrAppendChildAndRemoveChildByAttributeValue) {
  auto *appended = new KXXMLGenericElement("new", true);
  // False means appended rather than replaced. The element is owned by root_ in both cases and
  // gets the attribute, so the result must not be taken for a refusal.
  EXPECT_FALSE(root_->replaceOrAppendChild(appended, "id", "9"));
  EXPECT_EQ(appended, root_->childNodes().back().get());
  EXPECT_EQ("9", appended->getAttribute("id", ""));
  EXPECT_FALSE(root_->replaceOrAppendChild(nullptr, "id", "9"));

  root_->removeChildByAttributeValue("id", "3"); // not a direct child
  KXXMLGenericElementList stillThere;
  EXPECT_EQ(1u, root_->findByAttributeValue("id", "3", stillThere).size());

  auto *grandchildReplacement = new KXXMLGenericElement("g", true);
  // The replacement searches below the direct children too, whereas removeChildByAttributeValue
  // does not. The old a goes together with its subtree, which makes a2_ and b3_ invalid.
  EXPECT_TRUE(root_->replaceOrAppendChild(grandchildReplacement, "id", "2"));
  EXPECT_EQ(a1_, grandchildReplacement->parent());
  EXPECT_EQ(nullptr, root_->findFirstByAttributeValue("id", "3")); // deleted with id 2
  root_->removeChildByAttributeValue("id", "5");
  EXPECT_EQ(nullptr, root_->findFirstByAttributeValue("id", "5"));
  // Without a match the call does nothing and does not throw.
  root_->removeChildByAttributeValue("id", "none");
}

// ---- query ----

namespace {

// html
//   head
//   body
//     div id=main
//     div id=other
//     div class=x (no id)
//     div id="a]b=c" (set through code)
//     p
//       div id=main
class KXXMLElementQueryTest : public ::testing::Test {
protected:
  void SetUp() override {
    html_ = std::make_unique<KXXMLGenericElement>("html", true);
    html_->appendChild(element("head"));
    body_ = html_->appendGenericChild(element("body"));
    addDiv(body_, "id", "main");
    addDiv(body_, "id", "other");
    addDiv(body_, "class", "x");
    addDiv(body_, "id", "a]b=c");
    addDiv(body_, "id", "q\"uote");
    KXXMLGenericElement *p = body_->appendGenericChild(element("p"));
    addDiv(p, "id", "main");
    KXXMLGenericElement *bare = body_->appendGenericChild(element("div"));
    // The name exists without an attribute object behind it, so this div passes the filter [id]
    // and is labelled "div#" with nothing after the sign.
    bare->adoptAttribute("id", nullptr);
  }
  static void addDiv(KXXMLGenericElement *parent, const std::string &name,
                     const std::string &value) {
    parent->appendGenericChild(element("div"))->setAttribute(name, value);
  }
  // Builds one label for each match, in result order: the tag, then # and the id, then a dot and
  // the class, the last two just when the attribute exists.
  std::string run(const std::string &path) {
    std::string result;
    for (KXXMLGenericElement *found : html_->query(path)) {
      std::string label = found->tagName();
      if (found->hasAttribute("id"))
        label += "#" + found->getAttribute("id", "");
      if (found->hasAttribute("class"))
        label += "." + found->getAttribute("class", "");
      result += (result.empty() ? "" : " ") + label;
    }
    return result;
  }
  std::unique_ptr<KXXMLGenericElement> html_;
  KXXMLGenericElement *body_ = nullptr;
};

} // namespace

TEST_F(KXXMLElementQueryTest, PathsFiltersAndQuotedValues) {
  struct Case {
    const char *path;
    const char *result;
  };
  // Steps are separated by dots, and a step matches the current element or its direct children. So
  // "body" works from html, but "div" finds nothing because it lies two levels down. A filter
  // tests for an attribute or for its value, with or without quotes. Inside quotes a bracket or
  // equals sign is plain text and a backslash keeps a quote. An unclosed filter, a filter without
  // a name and a trailing dot give an empty result, not an exception.
  const std::vector<Case> cases = {
      {"", ""},
      {"html", "html"},
      {"body", "body"},
      {"html.body", "body"},
      {"body.div", "div#main div#other div.x div#a]b=c div#q\"uote div#"},
      {"html.body.div[id=\"main\"]", "div#main"},
      {"html.body.div[id=main]", "div#main"},
      {"html.body.div[id]", "div#main div#other div#a]b=c div#q\"uote div#"},
      {"html.body.div[=\"main\"]", ""},
      {"html.body.div[id=\"a]b=c\"]", "div#a]b=c"},
      {"html.body.div[id=\"q\\\"uote\"]", "div#q\"uote"},
      {"html.body[id", ""},
      {"html.body.div[", ""},
      {"html.body.p.div[id=\"main\"]", "div#main"},
      {"html.body[class]", ""},
      {"html[lang].body", ""},
      {"html.body.", ""},
      {"div", ""},
      {"html.body.div[class=\"x\"].span", ""},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.path);
    EXPECT_EQ(testCase.result, run(testCase.path));
  }
  html_->setAttribute("lang", "en");
  // The same path gave nothing in the table; now that the root has the attribute, its step passes
  // and body is reached.
  EXPECT_EQ("body", run("html[lang].body"));
  // A step matches the element itself first, then its children of that tag.
  KXXMLGenericElement nested("a", true);
  nested.appendGenericChild(element("a"))->setAttribute("id", "child");
  auto result = nested.query("a");
  // ASSERT stops the test here, since front() on an empty result would be undefined.
  ASSERT_EQ(2u, result.size());
  EXPECT_EQ(&nested, result.front());
}

// ---- very deep trees ----

namespace {

constexpr int kDeepLevels = 100000;

// Builds a chain of kDeepLevels elements below a root and answers the deepest one.
KXXMLGenericElement *buildChain(KXXMLGenericElement &root) {
  KXXMLGenericElement *current = &root;
  // A loop keeps the construction itself off the call stack. The last level alone is named
  // "deepest", which leaves kDeepLevels - 1 elements named "n".
  for (int level = 0; level < kDeepLevels; ++level)
    current = current->appendGenericChild(element(level + 1 == kDeepLevels ? "deepest" : "n"));
  return current;
}

using kxtest::runOnSmallStack;

// Either the whole tree is printed or it is refused with "element tree too deep".
void printOrRefuse(const KXXMLGenericElement &root, bool &printedWhole, bool &refused,
                   std::string *text = nullptr) {
  std::ostringstream out;
  try {
    root.print(out);
    printedWhole = true;
    if (text != nullptr)
      *text = out.str();
  } catch (const KXException &error) {
    // Another message leaves both flags false, so the callers' checks fail instead of accepting an
    // unexpected error.
    refused = std::string(error.what()) == "element tree too deep";
  }
}

} // namespace

TEST(KXXMLDeepTreeTest, BuiltSearchedPrintedOrRefusedAndDestroyedOnSmallStack) {
  bool printedWhole = false, refused = false, found = false, shallowOk = false;
  std::size_t matches = 0;
  std::string text;
  // The lambda just records results in the locals above, and the expectations follow once it has
  // run.
  runOnSmallStack([&] {
    auto root = std::make_unique<KXXMLGenericElement>("root", true);
    KXXMLGenericElement *deepest = buildChain(*root);
    deepest->setAttribute("id", "bottom");
    KXXMLElementList list;
    found = root->findByName("deepest", list, -1).size() == 1;
    found = found && root->findFirstByAttributeValue("id", "bottom") == deepest;
    KXXMLGenericElementList named;
    matches = root->findElementsByName("n", named, -1).size();
    // Ownership is released only if the replacement was taken; otherwise the unique_ptr frees the
    // element.
    std::unique_ptr<KXXMLGenericElement> replacement(element("r"));
    if (root->replaceByAttributeValue(replacement.get(), "id", "bottom"))
      replacement.release();
    printOrRefuse(*root, printedWhole, refused, &text);
    root.reset(); // destroyed without recursion

    KXXMLGenericElement shallow("s", true);
    shallow.appendGenericChild(element("t"))->appendChild(element("u"));
    shallowOk = printed(shallow) == "<s>\n<t>\n<u />\n</t>\n</s>";
  });
  EXPECT_TRUE(found);
  EXPECT_EQ(static_cast<std::size_t>(kDeepLevels - 1), matches);
  // Printing walks the tree with a stack of its own: a 256 KiB thread prints 100,000 levels.
  EXPECT_TRUE(printedWhole);
  EXPECT_FALSE(refused);
  // With start position 0, rfind can match at the very beginning alone, so this is a prefix test
  // that does not scan the long text.
  EXPECT_EQ(text.rfind("<root>\n<n>\n<n>\n", 0), 0u);
  EXPECT_EQ(kxtest::occurrences(text, "<n>"), static_cast<std::size_t>(kDeepLevels - 1));
  EXPECT_EQ(kxtest::occurrences(text, "</n>"), static_cast<std::size_t>(kDeepLevels - 1));
  // The replacement stands at the bottom and carries the id over from the element it replaced.
  EXPECT_NE(text.find("<n>\n<r id=\"bottom\" />\n</n>\n</n>"), std::string::npos);
  // The closing tag of n, a newline and the closing tag of root are 4 + 1 + 7 = 12 characters.
  EXPECT_EQ(text.substr(text.size() - 12), "</n>\n</root>");
  EXPECT_TRUE(shallowOk);
}

TEST(KXXMLDeepTreeTest, MainThreadPrintsOrRefusesAndDestroys) {
  KXXMLGenericElement root("root", true);
  buildChain(root);
  bool printedWhole = false, refused = false;
  printOrRefuse(root, printedWhole, refused);
  // Either outcome is accepted here, but one must occur: a different KXException leaves both flags
  // false.
  EXPECT_TRUE(printedWhole || refused);
  std::ostringstream inner;
  try {
    root.writeText(inner); // writes nothing: plain elements hold no inner text
  } catch (const KXException &error) {
    EXPECT_STREQ("element tree too deep", error.what());
  }
  // This holds on both paths, because a refusal must not leave partial text behind either.
  EXPECT_EQ("", inner.str());
  // Releases the deep chain while the root itself lives on, so deleteChildren has to cope with the
  // depth just as the destructor does.
  root.deleteChildren();
  EXPECT_EQ(0u, root.childCount());
}
