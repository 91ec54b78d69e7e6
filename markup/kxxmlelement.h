// The element model: KXXMLComplexElement (owned children, flags, hooks, searches) and
// KXXMLGenericElement (adds the attribute map), and the observer told of each destruction.
#pragma once

#include "markup/kxxmlattribute.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class KXXMLComplexElement;
class KXXMLGenericElement;

// Observer of elements: an element tells its observer when it is destroyed. The element never
// deletes its observer.
class KXWidgetManager_base {
public:
  KXWidgetManager_base() = default;
  virtual ~KXWidgetManager_base();
  // Called from the element's destructor, after the element's subclass parts and attributes are
  // gone: only the element's identity may be used. Does nothing here.
  virtual void elementDestroyed(KXXMLComplexElement *element);
};

// Throws KXException "element tree too deep" when the calling thread has used up its stack but
// for a safe reserve. A recursive walk over elements (such as a print override that prints its
// children itself) calls it once per level, so a very deep tree is refused instead of overflowing
// the stack.
void KXXMLCheckStackReserve();

// What an element's print writes after its children; lastChildAskedNewline is the line-break
// rule's flag after the last child (true when there are none, or when the rule is not used).
using KXXMLPrintCloser = void (*)(const KXXMLComplexElement &element, std::ostream &out,
                                  bool lastChildAskedNewline);

// Prints the children of an element whose print has just written its opening part, then calls
// closer; with lineBreaks, the generic printer's line-break rule goes between the children. The
// printers of the element model use it instead of calling their children's print in a loop, so
// that printing walks a tree with an explicit stack: when the element is itself being printed by
// such a walk, its children and closer are left to that walk and the call returns at once. The
// depth of a tree therefore costs no stack. A print that calls it must write nothing after it (a
// print override that wants to add text after its children does so in its closer, not after
// calling the base class's print).
void KXXMLPrintChildrenThenClose(const KXXMLComplexElement &element, std::ostream &out,
                                 bool lineBreaks, KXXMLPrintCloser closer);

// The attribute object of one entry of an element's attribute map, or null for a bare entry. It
// owns its object, except for the forwarding objects that an element class keeps inside itself
// for its standard attributes (borrowed: never deleted here).
class KXXMLAttributeSlot {
public:
  KXXMLAttributeSlot() = default;
  explicit KXXMLAttributeSlot(std::unique_ptr<KXXMLComplexAttribute2> owned)
      : bits_(reinterpret_cast<std::uintptr_t>(owned.release())) {}
  static KXXMLAttributeSlot borrowed(KXXMLComplexAttribute2 *attribute) {
    KXXMLAttributeSlot slot;
    slot.bits_ = reinterpret_cast<std::uintptr_t>(attribute) | kBorrowed;
    return slot;
  }
  KXXMLAttributeSlot(KXXMLAttributeSlot &&other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  KXXMLAttributeSlot &operator=(KXXMLAttributeSlot &&other) noexcept {
    if (this != &other) {
      _release();
      bits_ = other.bits_;
      other.bits_ = 0;
    }
    return *this;
  }
  KXXMLAttributeSlot(const KXXMLAttributeSlot &) = delete;
  KXXMLAttributeSlot &operator=(const KXXMLAttributeSlot &) = delete;
  ~KXXMLAttributeSlot() { _release(); }

  KXXMLComplexAttribute2 *get() const {
    return reinterpret_cast<KXXMLComplexAttribute2 *>(bits_ & ~kBorrowed);
  }
  KXXMLComplexAttribute2 *operator->() const { return get(); }
  KXXMLComplexAttribute2 &operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(std::nullptr_t) const { return get() == nullptr; }
  bool operator!=(std::nullptr_t) const { return get() != nullptr; }
  // Takes the object over (null makes a bare entry).
  void reset(std::unique_ptr<KXXMLComplexAttribute2> owned = nullptr) {
    _release();
    bits_ = reinterpret_cast<std::uintptr_t>(owned.release());
  }

private:
  static constexpr std::uintptr_t kBorrowed = 1;
  void _release() {
    if ((bits_ & kBorrowed) == 0)
      delete get();
    bits_ = 0;
  }

  std::uintptr_t bits_ = 0;
};

using KXXMLAttributeEntry = std::pair<std::string, KXXMLAttributeSlot>;

// An element's attribute map: entries ordered by name (byte-wise), held in one array. An element
// class may hand it storage of its own for the first few entries, so that its standard
// attributes take no allocation. Iterators and entry references stay valid until the next
// insertion or removal.
class KXXMLAttributeMap {
public:
  using value_type = KXXMLAttributeEntry;
  using iterator = KXXMLAttributeEntry *;
  using const_iterator = const KXXMLAttributeEntry *;

  KXXMLAttributeMap() : capacity_(0), ownStorage_(0), seeded_(0) {}
  KXXMLAttributeMap(const KXXMLAttributeMap &) = delete;
  KXXMLAttributeMap &operator=(const KXXMLAttributeMap &) = delete;
  // Deletes the entries in name order.
  ~KXXMLAttributeMap();

  iterator begin() {
    _settle();
    return entries_;
  }
  iterator end() {
    _settle();
    return entries_ + size_;
  }
  const_iterator begin() const {
    _settle();
    return entries_;
  }
  const_iterator end() const {
    _settle();
    return entries_ + size_;
  }
  std::size_t size() const {
    _settle();
    return size_;
  }
  bool empty() const { return size() == 0; }

  iterator find(const std::string &name);
  const_iterator find(const std::string &name) const;
  std::size_t count(const std::string &name) const { return find(name) == end() ? 0 : 1; }
  // Enters an absent name at its place in the order; answers the new entry.
  iterator insert(const std::string &name, KXXMLAttributeSlot slot);
  // Where name stands or would be entered; found tells which. insertAt enters a name at the
  // position given for it, as long as the map has not changed since.
  std::size_t position(const std::string &name, bool &found);
  iterator insertAt(std::size_t position, const std::string &name, KXXMLAttributeSlot slot) {
    return _insertAt(position, name, std::move(slot));
  }
  std::size_t erase(const std::string &name);
  // Deletes every entry, in name order.
  void clear();
  // Room for at least this many entries in all.
  void reserve(std::size_t capacity);
  // Entries that are made, in a block of the map's own, only when the map is first changed or
  // walked through its iterators (most text nodes never are): names in ascending order, kept by
  // the caller, the borrowed objects proxies[0] to proxies[count - 1]. The storage (at least
  // kSeedSize bytes) holds the seed until then. Looking up and visiting leave it as it is.
  void seed(void *storage, const std::string *names, KXXMLComplexAttributeProxy2 *proxies,
            std::size_t count);
  static constexpr std::size_t kSeedSize = 3 * sizeof(void *);
  // The object of the name (null for a bare entry) and whether the name is present.
  const KXXMLComplexAttribute2 *lookup(const std::string &name, bool &present) const;
  // Calls visit(name, object) for every entry in name order.
  template <class Visit> void visit(Visit visit) const {
    if (seeded_) {
      const std::string *names = nullptr;
      KXXMLComplexAttributeProxy2 *proxies = nullptr;
      std::size_t count = 0;
      _seed(names, proxies, count);
      for (std::size_t index = 0; index < count; ++index)
        visit(names[index], static_cast<const KXXMLComplexAttribute2 *>(&proxies[index]));
      return;
    }
    for (std::uint32_t index = 0; index < size_; ++index)
      visit(entries_[index].first,
            static_cast<const KXXMLComplexAttribute2 *>(entries_[index].second.get()));
  }

private:
  // The position where name is or would be inserted.
  std::size_t _lowerBound(const std::string &name) const;
  iterator _insertAt(std::size_t position, const std::string &name, KXXMLAttributeSlot slot);
  void _grow(std::size_t capacity);

  KXXMLAttributeEntry *entries_ = nullptr;
  std::uint32_t size_ = 0;
  // Makes the seeded entries (see seed).
  void _settle() const {
    if (seeded_)
      const_cast<KXXMLAttributeMap *>(this)->_makeSeededEntries();
  }
  void _makeSeededEntries();
  void _seed(const std::string *&names, KXXMLComplexAttributeProxy2 *&proxies,
             std::size_t &count) const;

  std::uint32_t capacity_ : 30;
  std::uint32_t ownStorage_ : 1;
  std::uint32_t seeded_ : 1; // the storage holds the seed, not yet entries
};

using KXXMLElementList = std::list<KXXMLComplexElement *>;
using KXXMLGenericElementList = std::list<KXXMLGenericElement *>;

// An element node: tag name, flags, children that it owns in document order, its parent (not
// owned), an error mark and an observer. Every element class keeps the order of the virtual
// operations declared here, followed by those KXXMLGenericElement appends.
//
// Ownership: insert operations take a raw pointer and own the element from then on; the element
// deletes its whole subtree with itself. Destruction works through a list, not by recursion, so
// trees of any depth are destroyed on any stack.
//
// Not thread-safe: a tree is used by one thread at a time.
class KXXMLComplexElement {
public:
  using Children = std::vector<std::unique_ptr<KXXMLComplexElement>>;

  // closeWhenEmpty is stored as (emptyElement or closeWhenEmpty).
  KXXMLComplexElement(const std::string &tagName, bool emptyElement, bool closeWhenEmpty);
  KXXMLComplexElement(const KXXMLComplexElement &) = delete;
  KXXMLComplexElement &operator=(const KXXMLComplexElement &) = delete;

  // ---- virtual operations, in their fixed order ----

  // Every printer calls it first; does nothing here.
  virtual void beforePrint(std::ostream &out) const;
  // Called after a child has been inserted (it already has its place and its parent). A hook that
  // refuses the child throws; the child then stays where it was inserted.
  virtual void childAdded(KXXMLComplexElement *child);
  // Called before a child leaves the children or is replaced.
  virtual void childRemoved(KXXMLComplexElement *child);
  // Tells the observer, then deletes the children in document order.
  virtual ~KXXMLComplexElement();
  virtual bool newlineBefore() const;
  // A non-empty name is stored as the element's document type name; answers the stored name.
  virtual std::string childDTD(const std::string &currentDTD);
  // The inner-text walk: calls writeText on every child in order and writes nothing itself. It
  // walks with an explicit stack, so trees of any depth are walked on any stack.
  virtual void writeText(std::ostream &out) const;
  virtual bool isEmptyElement() const;
  virtual void setEmptyElement(bool emptyElement);
  virtual bool closesWhenEmpty() const;
  virtual void setClosesWhenEmpty(bool closeWhenEmpty);
  // "<" tag, then " />" when empty (emptyElement, or closeWhenEmpty without children), otherwise
  // ">", the children's prints without line breaks and "</" tag ">". No attributes, no other
  // hooks. Trees of any depth print on any stack.
  virtual void print(std::ostream &out) const;
  // Throws "child elements not allowed for " + tag when emptyElement is set (also for null; the
  // caller keeps the child). Null answers null. Otherwise appends and takes the child, sets its
  // parent, calls childAdded and answers the child.
  virtual KXXMLComplexElement *appendChild(KXXMLComplexElement *child);
  // Announces and deletes all children, then appendChild(child).
  virtual KXXMLComplexElement *replaceChildren(KXXMLComplexElement *child);
  virtual bool isText() const;
  virtual const std::string &tagName() const;
  // Appends this element when its tag equals name, then searches the children with one level
  // less: depth -1 is the whole subtree, 0 this element only; other negative depths act as 0.
  // Pre-order, document order. A null child throws "Nullelement".
  virtual KXXMLElementList &findByName(const std::string &name, KXXMLElementList &list, int depth);
  // The first, second and third child whose tag is neither "procinst" nor "comment" (nor
  // "xmltext" with skipText); whitespace nodes count. Null when there are fewer.
  virtual KXXMLComplexElement *firstChildElement(bool skipText);
  virtual KXXMLComplexElement *secondChildElement(bool skipText);
  virtual KXXMLComplexElement *thirdChildElement(bool skipText);
  // Appends every child in order.
  virtual void children(KXXMLElementList &list);
  // False here: only generic elements replace.
  virtual bool replaceByAttributeValue(KXXMLComplexElement *newElement, const std::string &name,
                                       const std::string &value);
  // Puts wrapper in child's place and child into wrapper (as its last child). False when child is
  // not a child of this element or wrapper is null. When wrapper refuses the child (emptyElement
  // or its childAdded throws), the tree is left as it was, the wrapper stays with the caller and
  // the exception passes on.
  virtual bool wrapChild(KXXMLComplexElement *child, KXXMLComplexElement *wrapper);
  // Replaces oldChild by newElement and deletes oldChild. False (and nothing taken) when oldChild
  // is not a child or newElement is null. When childAdded refuses newElement it stays in place,
  // oldChild is still deleted and the exception passes on.
  virtual bool replaceChild(KXXMLComplexElement *oldChild, KXXMLComplexElement *newElement);
  // For each child from the front: childRemoved, then delete.
  virtual void deleteChildren();
  // The reader calls it when the element is complete; does nothing here.
  virtual void completed();
  // The generic printer calls them after the opening tag and before the closing tag.
  virtual void afterOpenTag(std::ostream &out) const;
  virtual void beforeCloseTag(std::ostream &out) const;

  // ---- non-virtual operations ----

  KXXMLComplexElement *parent() const { return parent_; }
  void setParent(KXXMLComplexElement *parent) { parent_ = parent; }
  // The observer is not owned; null clears it.
  void setWidgetManager(KXWidgetManager_base *observer);
  KXWidgetManager_base *widgetManager() const {
    return extras_ == nullptr ? nullptr : extras_->observer;
  }
  void setError(const std::string &message);
  bool hasError() const { return error_; }
  const std::string &errorMessage() const;
  const std::string &dtdName() const;
  void setNewlineBefore(bool newlineBefore) { newlineBefore_ = newlineBefore; }

  // Inserts before the first child without looking at emptyElement; null answers null.
  KXXMLComplexElement *prependChild(KXXMLComplexElement *child);
  // appendChild, then the result as a generic element (null when it is not one).
  KXXMLGenericElement *appendGenericChild(KXXMLComplexElement *child);
  // Takes the first occurrence out without deleting it (after childRemoved); the caller owns it
  // from then on and its parent pointer stays as it was. False for null or a non-child.
  bool removeChild(KXXMLComplexElement *child);
  // Moves every child of other, in order, through appendChild. A child is taken out of other
  // before it is offered, so it is never owned twice: a child refused by emptyElement goes back
  // to other (with the rest), one refused by childAdded stays here; the exception passes on.
  void moveChildrenFrom(KXXMLComplexElement *other);
  // Wraps this element through the parent's wrapChild. Throws "missing parent." for a root and
  // "structure incorrect." when wrapChild answers false.
  KXXMLComplexElement *wrapWith(KXXMLComplexElement *wrapper);
  // Throws "can't initialize from nullptr" for null.
  static void checkNotNull(const void *pointer);

  // Read access to the children in document order.
  const Children &childNodes() const { return children_; }
  std::size_t childCount() const { return children_.size(); }
  // The element as a generic element, or null (cheap; no dynamic_cast).
  KXXMLGenericElement *asGenericElement();
  const KXXMLGenericElement *asGenericElement() const;

protected:
  void setTagName(const std::string &tagName) { tagName_ = tagName; }

private:
  friend class KXXMLGenericElement;

  KXXMLComplexElement *_nthChildElement(int wanted, bool skipText);
  Children::iterator _findChild(const KXXMLComplexElement *child);
  // What the two general printers write after the children (KXXMLPrintCloser).
  static void _closeComplex(const KXXMLComplexElement &element, std::ostream &out, bool);
  static void _closeGeneric(const KXXMLComplexElement &element, std::ostream &out,
                            bool lastChildAskedNewline);

  // What few elements have: an error text, an observer, a document type name beyond the shared
  // ones. Made when first needed.
  struct Extras {
    std::string errorMessage;
    KXWidgetManager_base *observer = nullptr;
    std::string dtdName;
  };
  Extras &_extras();

  std::string tagName_;
  Children children_;
  KXXMLComplexElement *parent_ = nullptr;
  std::unique_ptr<Extras> extras_;
  bool emptyElement_;
  bool closeWhenEmpty_;
  bool error_ = false;
  bool newlineBefore_ = false;
  bool generic_ = false; // set by KXXMLGenericElement
  // The document type name: 0 none, kDTDNameInExtras the one in extras_, otherwise the index of
  // a name shared by all elements (document type names are few).
  std::uint8_t dtdIndex_ = 0;
  static constexpr std::uint8_t kDTDNameInExtras = 255;
};

// A KXXMLComplexElement (tag, false, true) with an attribute map ordered by name (byte-wise). The
// element owns every attribute object in the map; a member attribute of a subclass is entered as
// an owned forwarding object. An entry may hold no object at all (a bare attribute, printed as
// its name alone).
class KXXMLGenericElement : public KXXMLComplexElement {
public:
  using Attributes = KXXMLAttributeMap;

  KXXMLGenericElement(const std::string &tagName, bool newlineBefore);
  // Deletes the attribute objects first, then the element part follows.
  ~KXXMLGenericElement() override;

  // "<" tag, the set attributes in name order as ` name="value"` (a double quote inside a value
  // is written as &quot;; a bare entry as ` name`), then " />" when empty, otherwise ">",
  // afterOpenTag, the children with the line-break rule, beforeCloseTag, a line break when the
  // last child has newlineBefore, and "</" tag ">". Trees of any depth print on any stack.
  void print(std::ostream &out) const override;
  // Replaces the first direct generic child that has the attribute value by newElement (which
  // then gets the attribute set); otherwise asks every child in order. The element itself is
  // never replaced. newElement is taken only when the answer is true. When childAdded refuses
  // newElement it stays in place, the old child is still deleted and the exception passes on.
  bool replaceByAttributeValue(KXXMLComplexElement *newElement, const std::string &name,
                               const std::string &value) override;

  // ---- virtual operations appended by this class, in their fixed order ----

  // Appends every child that is a generic element (text, whitespace, comment and processing
  // instruction nodes included).
  virtual void childElements(KXXMLGenericElementList &list);
  // A new KXXMLGenericAttribute for an absent name (or a bare entry), otherwise the object's
  // set(value), whose conversion errors pass on. Answers true.
  virtual bool setAttribute(const std::string &name, const std::string &value);
  // Takes `name="value"` (or single quotes): the name is the text before the first "=", the value
  // drops the character after the "=" and the last character. No "=": nothing. Never throws: a
  // failure sets the error mark "error catched while assigning attritutes". Answers its argument.
  virtual const std::string &assignAttribute(const std::string &text);
  // The object stored under name; an absent name (or a bare entry) gets a new empty
  // KXXMLGenericAttribute. The element keeps ownership.
  virtual KXXMLComplexAttribute2 *attributeObject(const std::string &name);
  // defaultValue for an absent name, otherwise what the object prints into a fresh stream (""
  // for a bare entry and for an unset typed attribute).
  virtual std::string getAttribute(const std::string &name, const std::string &defaultValue) const;
  // The name holds an object whose print equals value byte for byte.
  virtual bool hasAttributeValue(const std::string &name, const std::string &value) const;
  // The map holds an entry for name, set or not.
  virtual bool hasAttribute(const std::string &name) const;
  // Deletes the object (for a member attribute only its forwarding object) and the entry.
  virtual bool removeAttribute(const std::string &name);
  // Null: false. replaceByAttributeValue when it succeeds: true. Otherwise setAttribute(name,
  // value) on the element and appendChild (which may throw): false.
  virtual bool replaceOrAppendChild(KXXMLGenericElement *element, const std::string &name,
                                    const std::string &value);
  // This element and every generic descendant reached through generic elements whose attribute
  // prints as value; pre-order. Non-generic children are not searched below.
  virtual KXXMLGenericElementList &findByAttributeValue(const std::string &name,
                                                        const std::string &value,
                                                        KXXMLGenericElementList &list);
  // As findByAttributeValue, with hasAttribute (note the order of the arguments).
  virtual KXXMLGenericElementList &findByAttribute(KXXMLGenericElementList &list,
                                                   const std::string &name);
  // The first element findByAttributeValue would list, or null.
  virtual KXXMLGenericElement *findFirstByAttributeValue(const std::string &name,
                                                         const std::string &value);
  // findByName, keeping only the generic elements.
  virtual KXXMLGenericElementList &findElementsByName(const std::string &name,
                                                      KXXMLGenericElementList &list, int depth);
  // Among the direct children only: the first generic one with the attribute value is announced,
  // deleted and removed.
  virtual void removeChildByAttributeValue(const std::string &name, const std::string &value);
  // Path query: steps separated by "."; each step matches this element and its direct children
  // by tag and may carry a filter [name] or [name="value"] (quotes may hold ".", "[", "]", "=",
  // backslash escapes). The caller owns the returned list; it never owns the elements.
  virtual KXXMLGenericElementList query(const std::string &path);

  // ---- non-virtual attribute operations ----

  // Enters a forwarding object for a member attribute. A name already present throws the plain
  // integer 2 (the map is unchanged).
  bool registerAttribute(const std::string &name, KXXMLComplexAttribute2 *memberAttribute);
  // Takes the attribute object itself (null makes a bare entry). A name already present throws
  // the plain integer 2; the caller then keeps the attribute.
  bool adoptAttribute(const std::string &name, KXXMLComplexAttribute2 *attribute);
  // setAttribute(name, getAttribute(name, "") + text).
  void appendToAttribute(const std::string &name, const std::string &text);

  const Attributes &attributes() const { return attributes_; }
  // Writes the set attributes as the printer does (` name="value"`, bare entries as ` name`).
  void printAttributes(std::ostream &out) const;
  // Room for this many attributes more (the reader knows how many a tag brings).
  void reserveAttributes(std::size_t more) { attributes_.reserve(attributes_.size() + more); }

protected:
  // For element classes with standard member attributes: entries of forwarding objects that the
  // element keeps itself, entered into a map still empty (names in ascending order, the objects
  // one array), with storage of the element (KXXMLAttributeMap::kSeedSize bytes) for the seed;
  // the entries are made when the attributes are first changed. A class that registers them
  // clears the map with _clearAttributes in its destructor, before they go.
  void _registerOwnProxies(void *storage, const std::string *names,
                           KXXMLComplexAttributeProxy2 *proxies, std::size_t count) {
    attributes_.seed(storage, names, proxies, count);
  }
  void _clearAttributes() { attributes_.clear(); }

private:
  Attributes attributes_;
};
