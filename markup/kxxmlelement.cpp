// The element model: child operations, destruction, attributes by name, searches and path query.
#include "markup/kxxmlelement.h"

#include "core/kxexception.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

constexpr const char *kSource = "src";
constexpr std::size_t kFirstChildSlots = 3;

// ---- stack reserve ----

constexpr std::size_t kMinimumReserve = 16 * 1024;
constexpr std::size_t kMaximumReserve = 256 * 1024;
// Assumed usable stack below the first check when the thread's stack bounds cannot be read.
constexpr std::size_t kUnknownStackBudget = 512 * 1024;

// The stack limit of one thread; known stays false until the first check on that thread has filled
// it in.
struct StackLimit {
  bool known = false;
  const char *lowest = nullptr; // recursion must stop above this address
};

const char *currentFrame() { return static_cast<const char *>(__builtin_frame_address(0)); }

StackLimit readStackLimit() {
  StackLimit limit;
  // Raised before the bounds are read, so a thread whose bounds cannot be read keeps the fallback
  // instead of asking again at each check.
  limit.known = true;
  pthread_attr_t attributes;
  void *stackAddress = nullptr;
  std::size_t stackSize = 0;
  bool haveBounds = false;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    haveBounds = pthread_attr_getstack(&attributes, &stackAddress, &stackSize) == 0;
    // Attributes filled by pthread_getattr_np have to be destroyed whether or not the bounds could
    // be taken from them.
    pthread_attr_destroy(&attributes);
  }
  if (!haveBounds || stackSize == 0) {
    limit.lowest = currentFrame() - kUnknownStackBudget;
    return limit;
  }
  // A quarter of the stack is held back, within the two bounds: an 8 MiB stack would give 2 MiB
  // and is cut to 256 KiB, a 512 KiB stack keeps 128 KiB, and a 32 KiB stack gets 16 KiB instead
  // of 8.
  const std::size_t reserve = std::clamp(stackSize / 4, kMinimumReserve, kMaximumReserve);
  limit.lowest = static_cast<const char *>(stackAddress) + reserve;
  return limit;
}

// ---- attribute values ----

// The attribute a forwarding object finally stands for.
const KXXMLComplexAttribute2 *unwrapProxies(const KXXMLComplexAttribute2 *attribute) {
  // Follows at most eight forwarding objects. A longer chain answers the forwarding object reached
  // so far, which printedValue then prints in the ordinary way.
  for (int hops = 0; hops < 8 && attribute != nullptr; ++hops) {
    if (typeid(*attribute) != typeid(KXXMLComplexAttributeProxy2))
      return attribute;
    attribute = static_cast<const KXXMLComplexAttributeProxy2 *>(attribute)->target();
  }
  return attribute;
}

// The text the attribute prints into a fresh stream. The two plain text classes are read
// directly; their print writes exactly the stored value.
std::string printedValue(const KXXMLComplexAttribute2 *attribute) {
  if (attribute == nullptr)
    return std::string();
  const KXXMLComplexAttribute2 *target = unwrapProxies(attribute);
  if (target != nullptr && typeid(*target) == typeid(KXXMLGenericAttribute))
    return static_cast<const KXXMLGenericAttribute *>(target)->value();
  if (target != nullptr && typeid(*target) == typeid(KXXMLStringKXAttribute)) {
    const auto *text = static_cast<const KXXMLStringKXAttribute *>(target);
    // Must give the same text as KXXMLStringKXAttribute::print, which writes nothing while the
    // attribute is unset.
    return text->isSet() ? text->value() : std::string();
  }
  std::ostringstream printed;
  attribute->print(printed);
  return printed.str();
}

bool printsAs(const KXXMLComplexAttribute2 *attribute, const std::string &value) {
  const KXXMLComplexAttribute2 *target = unwrapProxies(attribute);
  if (target != nullptr && typeid(*target) == typeid(KXXMLGenericAttribute))
    return static_cast<const KXXMLGenericAttribute *>(target)->value() == value;
  return printedValue(attribute) == value;
}

// ---- document type names ----

// Document type names shared by all elements, by index (0 stands for none). The reader's own
// names come first and are found without a lock; other names are entered once, while there is
// room, and live as long as the process.
constexpr std::size_t kSharedDTDNames = 255;
constexpr std::size_t kKnownDTDNames = 6;

struct SharedDTDNames {
  std::mutex mutex;
  std::atomic<const std::string *> names[kSharedDTDNames] = {};
  std::size_t used = kKnownDTDNames;
  SharedDTDNames() {
    static const std::string known[kKnownDTDNames] = {"",        "xml", "html",
                                                      "xmlhtml", "css", "cssRule"};
    for (std::size_t index = 0; index < kKnownDTDNames; ++index)
      names[index].store(&known[index]);
  }
};

SharedDTDNames &sharedDTDNames() {
  static SharedDTDNames *shared = new SharedDTDNames();
  return *shared;
}

// The index of the name, or 0 when there is no room left for it.
std::uint8_t sharedDTDIndex(const std::string &name) {
  SharedDTDNames &shared = sharedDTDNames();
  for (std::size_t index = 1; index < kKnownDTDNames; ++index)
    if (*shared.names[index].load(std::memory_order_relaxed) == name)
      return static_cast<std::uint8_t>(index);
  std::lock_guard<std::mutex> lock(shared.mutex);
  for (std::size_t index = kKnownDTDNames; index < shared.used; ++index)
    if (*shared.names[index].load(std::memory_order_relaxed) == name)
      return static_cast<std::uint8_t>(index);
  if (shared.used >= kSharedDTDNames)
    return 0;
  shared.names[shared.used].store(new std::string(name), std::memory_order_release);
  return static_cast<std::uint8_t>(shared.used++);
}

const std::string &sharedDTDName(std::uint8_t index) {
  return *sharedDTDNames().names[index].load(std::memory_order_acquire);
}

const std::string &emptyText() {
  static const std::string empty;
  return empty;
}

} // namespace

// ---- KXXMLAttributeMap ----

KXXMLAttributeMap::~KXXMLAttributeMap() {
  clear();
  if (ownStorage_)
    ::operator delete(entries_);
}

std::size_t KXXMLAttributeMap::_lowerBound(const std::string &name) const {
  // Names often come in order (the standard attributes, a document printed before).
  if (size_ == 0 || entries_[size_ - 1].first.compare(name) < 0)
    return size_;
  std::size_t low = 0;
  std::size_t high = size_;
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (entries_[middle].first.compare(name) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

KXXMLAttributeMap::iterator KXXMLAttributeMap::find(const std::string &name) {
  _settle();
  const std::size_t position = _lowerBound(name);
  return position < size_ && entries_[position].first == name ? entries_ + position : end();
}

KXXMLAttributeMap::const_iterator KXXMLAttributeMap::find(const std::string &name) const {
  _settle();
  const std::size_t position = _lowerBound(name);
  return position < size_ && entries_[position].first == name ? entries_ + position : end();
}

void KXXMLAttributeMap::_grow(std::size_t capacity) {
  if (capacity > 0x3fffffffu)
    throw std::bad_alloc();
  auto *grown =
      static_cast<KXXMLAttributeEntry *>(::operator new(capacity * sizeof(KXXMLAttributeEntry)));
  for (std::uint32_t index = 0; index < size_; ++index) {
    new (grown + index) KXXMLAttributeEntry(std::move(entries_[index]));
    entries_[index].~KXXMLAttributeEntry();
  }
  if (ownStorage_)
    ::operator delete(entries_);
  entries_ = grown;
  capacity_ = static_cast<std::uint32_t>(capacity);
  ownStorage_ = 1;
}

void KXXMLAttributeMap::reserve(std::size_t capacity) {
  _settle();
  if (capacity > capacity_)
    _grow(capacity);
}

namespace {

struct AttributeSeed {
  const std::string *names;
  KXXMLComplexAttributeProxy2 *proxies;
  std::size_t count;
};
static_assert(sizeof(AttributeSeed) <= KXXMLAttributeMap::kSeedSize, "seed size");

} // namespace

void KXXMLAttributeMap::seed(void *storage, const std::string *names,
                             KXXMLComplexAttributeProxy2 *proxies, std::size_t count) {
  if (size_ != 0 || ownStorage_ || seeded_ || count > 0x3fffffffu)
    throw std::logic_error("attribute map not empty");
  new (storage) AttributeSeed{names, proxies, count};
  entries_ = static_cast<KXXMLAttributeEntry *>(storage);
  capacity_ = 0;
  seeded_ = 1;
}

void KXXMLAttributeMap::_seed(const std::string *&names, KXXMLComplexAttributeProxy2 *&proxies,
                              std::size_t &count) const {
  const auto *seed = reinterpret_cast<const AttributeSeed *>(entries_);
  names = seed->names;
  proxies = seed->proxies;
  count = seed->count;
}

void KXXMLAttributeMap::_makeSeededEntries() {
  const AttributeSeed seed = *reinterpret_cast<const AttributeSeed *>(entries_);
  // Room for the seeded entries and a few more; the seed stays until the block is made.
  const std::size_t capacity = seed.count + 2;
  auto *block =
      static_cast<KXXMLAttributeEntry *>(::operator new(capacity * sizeof(KXXMLAttributeEntry)));
  for (std::size_t index = 0; index < seed.count; ++index)
    new (block + index)
        KXXMLAttributeEntry(seed.names[index], KXXMLAttributeSlot::borrowed(&seed.proxies[index]));
  entries_ = block;
  size_ = static_cast<std::uint32_t>(seed.count);
  capacity_ = static_cast<std::uint32_t>(capacity);
  ownStorage_ = 1;
  seeded_ = 0;
}

const KXXMLComplexAttribute2 *KXXMLAttributeMap::lookup(const std::string &name,
                                                        bool &present) const {
  if (seeded_) {
    const std::string *names = nullptr;
    KXXMLComplexAttributeProxy2 *proxies = nullptr;
    std::size_t count = 0;
    _seed(names, proxies, count);
    for (std::size_t index = 0; index < count; ++index) {
      if (names[index] == name) {
        present = true;
        return &proxies[index];
      }
    }
    present = false;
    return nullptr;
  }
  const std::size_t position = _lowerBound(name);
  present = position < size_ && entries_[position].first == name;
  return present ? entries_[position].second.get() : nullptr;
}

std::size_t KXXMLAttributeMap::position(const std::string &name, bool &found) {
  _settle();
  const std::size_t position = _lowerBound(name);
  found = position < size_ && entries_[position].first == name;
  return position;
}

KXXMLAttributeMap::iterator KXXMLAttributeMap::insert(const std::string &name,
                                                      KXXMLAttributeSlot slot) {
  _settle();
  return _insertAt(_lowerBound(name), name, std::move(slot));
}

KXXMLAttributeMap::iterator KXXMLAttributeMap::_insertAt(std::size_t position,
                                                         const std::string &name,
                                                         KXXMLAttributeSlot slot) {
  // The name is copied before anything moves, so a failed allocation changes nothing.
  std::string key = name;
  if (size_ == capacity_)
    _grow(capacity_ < 2 ? 2 : std::size_t{capacity_} * 2);
  if (position == size_) {
    new (entries_ + size_) KXXMLAttributeEntry(std::move(key), std::move(slot));
  } else {
    new (entries_ + size_) KXXMLAttributeEntry(std::move(entries_[size_ - 1]));
    for (std::size_t index = size_ - 1; index > position; --index)
      entries_[index] = std::move(entries_[index - 1]);
    entries_[position].first = std::move(key);
    entries_[position].second = std::move(slot);
  }
  ++size_;
  return entries_ + position;
}

std::size_t KXXMLAttributeMap::erase(const std::string &name) {
  _settle();
  iterator found = find(name);
  if (found == end())
    return 0;
  for (iterator next = found + 1; next != end(); ++next)
    *(next - 1) = std::move(*next);
  --size_;
  entries_[size_].~KXXMLAttributeEntry();
  return 1;
}

void KXXMLAttributeMap::clear() {
  // Seeded entries were never made; their objects are borrowed.
  if (seeded_) {
    seeded_ = 0;
    return;
  }
  for (std::uint32_t index = 0; index < size_; ++index)
    entries_[index].second.reset();
  for (std::uint32_t index = 0; index < size_; ++index)
    entries_[index].~KXXMLAttributeEntry();
  size_ = 0;
}

void KXXMLCheckStackReserve() {
  // Kept per thread because each thread has its own stack; the bounds are read at the first check
  // and reused.
  thread_local StackLimit limit;
  if (!limit.known)
    limit = readStackLimit();
  // The stack grows toward lower addresses, so a frame below the limit is already using the
  // reserve. That space is what the throw and the unwinding run in.
  if (currentFrame() < limit.lowest)
    throw KXException("element tree too deep", __LINE__, kSource);
}

// ---- KXWidgetManager_base ----

KXWidgetManager_base::~KXWidgetManager_base() = default;

void KXWidgetManager_base::elementDestroyed(KXXMLComplexElement *) {}

// ---- KXXMLComplexElement: construction and destruction ----

KXXMLComplexElement::KXXMLComplexElement(const std::string &tagName, bool emptyElement,
                                         bool closeWhenEmpty)
    : tagName_(tagName), emptyElement_(emptyElement),
      closeWhenEmpty_(emptyElement || closeWhenEmpty) {}

KXXMLComplexElement::~KXXMLComplexElement() {
  if (extras_ != nullptr && extras_->observer != nullptr)
    extras_->observer->elementDestroyed(this);
  if (children_.empty())
    return;
  // Each element's children are taken out before it is deleted, so no destructor recurses into
  // a subtree: the depth of a tree costs no stack. The order stays that of a recursive walk
  // (every element before its children, children in document order). The element's own
  // children are taken one by one from their list, which may be long (a document's root), and
  // only the subtree of one of them at a time goes through the stack.
  Children own = std::move(children_);
  children_.clear();
  std::vector<std::unique_ptr<KXXMLComplexElement>> pending;
  for (std::unique_ptr<KXXMLComplexElement> &child : own) {
    pending.push_back(std::move(child));
    while (!pending.empty()) {
      std::unique_ptr<KXXMLComplexElement> next = std::move(pending.back());
      pending.pop_back();
      if (next == nullptr)
        continue;
      Children &grandChildren = next->children_;
      for (auto grandChild = grandChildren.rbegin(); grandChild != grandChildren.rend();
           ++grandChild)
        pending.push_back(std::move(*grandChild));
      grandChildren.clear();
      next.reset();
    }
  }
}

// ---- KXXMLComplexElement: virtual operations ----

void KXXMLComplexElement::beforePrint(std::ostream &) const {}

void KXXMLComplexElement::childAdded(KXXMLComplexElement *) {}

void KXXMLComplexElement::childRemoved(KXXMLComplexElement *) {}

bool KXXMLComplexElement::newlineBefore() const { return newlineBefore_; }

std::string KXXMLComplexElement::childDTD(const std::string &currentDTD) {
  if (!currentDTD.empty() && dtdName() != currentDTD) {
    const std::uint8_t index = sharedDTDIndex(currentDTD);
    if (index != 0) {
      dtdIndex_ = index;
    } else {
      _extras().dtdName = currentDTD;
      dtdIndex_ = kDTDNameInExtras;
    }
  }
  return dtdName();
}

const std::string &KXXMLComplexElement::dtdName() const {
  if (dtdIndex_ == kDTDNameInExtras)
    return extras_->dtdName;
  return sharedDTDName(dtdIndex_);
}

const std::string &KXXMLComplexElement::errorMessage() const {
  return extras_ == nullptr ? emptyText() : extras_->errorMessage;
}

KXXMLComplexElement::Extras &KXXMLComplexElement::_extras() {
  if (extras_ == nullptr)
    extras_ = std::make_unique<Extras>();
  return *extras_;
}

void KXXMLComplexElement::setWidgetManager(KXWidgetManager_base *observer) {
  if (observer == nullptr && extras_ == nullptr)
    return;
  _extras().observer = observer;
}

namespace {

// The inner-text walk running on this thread: the elements whose children are still to be asked,
// and the child being asked right now. A child that walks its own children hands them to the
// running walk instead of recursing.
struct TextWalk {
  // Each pair holds an element and the index of its next child; the last pair is the innermost
  // level.
  std::vector<std::pair<const KXXMLComplexElement *, std::size_t>> levels;
  const KXXMLComplexElement *asking = nullptr;
};

thread_local TextWalk *activeTextWalk = nullptr;

} // namespace

void KXXMLComplexElement::writeText(std::ostream &out) const {
  if (children_.empty())
    return;
  TextWalk *running = activeTextWalk;
  // True when the walk on this thread has just called writeText on this very element. The children
  // are queued as a new level and written after this call has returned, so nesting adds no stack
  // frames.
  if (running != nullptr && running->asking == this) {
    // Cleared so that a second writeText call by the same child is not taken for a handover; it
    // starts a walk of its own and writes at once.
    running->asking = nullptr;
    running->levels.emplace_back(this, 0);
    return;
  }
  TextWalk walk;
  activeTextWalk = &walk;
  try {
    walk.levels.emplace_back(this, 0);
    while (!walk.levels.empty()) {
      auto &[element, nextChild] = walk.levels.back();
      if (nextChild == element->children_.size()) {
        walk.levels.pop_back();
        continue;
      }
      // The index is advanced before the child is called, because the call may push a level and
      // move the vector's storage, leaving nextChild dangling.
      const KXXMLComplexElement *child = element->children_[nextChild++].get();
      if (child == nullptr)
        continue;
      walk.asking = child;
      child->writeText(out); // may push a level (the reference above is not used after this)
      // Reset here because a child that writes its own text or has no children does not clear it.
      walk.asking = nullptr;
    }
  } catch (...) {
    // The thread's pointer must not keep pointing at the local walk on either way out. running is
    // null for an outermost walk and the interrupted walk for a nested one.
    activeTextWalk = running;
    throw;
  }
  activeTextWalk = running;
}

bool KXXMLComplexElement::isEmptyElement() const { return emptyElement_; }

// Changes this flag alone: children already present stay, and closeWhenEmpty_, which the
// constructor derived from the flag, keeps its value.
void KXXMLComplexElement::setEmptyElement(bool emptyElement) { emptyElement_ = emptyElement; }

bool KXXMLComplexElement::closesWhenEmpty() const { return closeWhenEmpty_; }

void KXXMLComplexElement::setClosesWhenEmpty(bool closeWhenEmpty) {
  closeWhenEmpty_ = closeWhenEmpty;
}

KXXMLComplexElement *KXXMLComplexElement::appendChild(KXXMLComplexElement *child) {
  if (emptyElement_)
    throw KXException("child elements not allowed for " + tagName_, __LINE__, kSource);
  if (child == nullptr)
    return nullptr;
  // The slot is made before the child is taken, so a failed allocation leaves it with the caller.
  // The first slots come three at once: the smallest block the allocator hands out holds them.
  if (children_.capacity() == 0)
    children_.reserve(kFirstChildSlots);
  children_.emplace_back();
  children_.back().reset(child);
  child->parent_ = this;
  childAdded(child);
  return child;
}

KXXMLComplexElement *KXXMLComplexElement::replaceChildren(KXXMLComplexElement *child) {
  for (const auto &existing : children_)
    childRemoved(existing.get());
  // Taken out first and deleted in document order.
  Children leaving;
  leaving.swap(children_);
  for (auto &gone : leaving)
    gone.reset();
  return appendChild(child);
}

bool KXXMLComplexElement::isText() const { return false; }

const std::string &KXXMLComplexElement::tagName() const { return tagName_; }

// A depth of -1 searches the whole tree, 0 tests this element alone, and 1 adds its direct
// children. Matches are appended in document order to what the list already holds, and the tree
// keeps owning them.
KXXMLElementList &KXXMLComplexElement::findByName(const std::string &name, KXXMLElementList &list,
                                                  int depth) {
  // An explicit stack instead of recursion: deep trees are searched on any thread.
  struct Visit {
    KXXMLComplexElement *element;
    int depth;
  };
  std::vector<Visit> pending{{this, depth}};
  while (!pending.empty()) {
    const Visit visit = pending.back();
    pending.pop_back();
    if (visit.element == nullptr)
      throw KXException("Nullelement", __LINE__, kSource);
    if (visit.element->tagName_ == name)
      list.push_back(visit.element);
    if (visit.depth != -1 && visit.depth <= 0)
      continue;
    // The unlimited mark is passed on unchanged; counting it down would give -2, which the test
    // above treats like 0.
    const int childDepth = visit.depth == -1 ? -1 : visit.depth - 1;
    const Children &children = visit.element->children_;
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      pending.push_back({child->get(), childDepth});
  }
  return list;
}

// wanted counts from 1. Children tagged "procinst" or "comment" do not count, and "xmltext" is
// left out on request: with the children comment, xmltext, p, position 1 is the text without
// skipText and p with it.
KXXMLComplexElement *KXXMLComplexElement::_nthChildElement(int wanted, bool skipText) {
  int seen = 0;
  for (const auto &child : children_) {
    if (child == nullptr)
      continue;
    const std::string &tag = child->tagName();
    if (tag == "procinst" || tag == "comment" || (skipText && tag == "xmltext"))
      continue;
    if (++seen == wanted)
      return child.get();
  }
  return nullptr;
}

KXXMLComplexElement *KXXMLComplexElement::firstChildElement(bool skipText) {
  return _nthChildElement(1, skipText);
}

KXXMLComplexElement *KXXMLComplexElement::secondChildElement(bool skipText) {
  return _nthChildElement(2, skipText);
}

KXXMLComplexElement *KXXMLComplexElement::thirdChildElement(bool skipText) {
  return _nthChildElement(3, skipText);
}

void KXXMLComplexElement::children(KXXMLElementList &list) {
  for (const auto &child : children_)
    list.push_back(child.get());
}

bool KXXMLComplexElement::replaceByAttributeValue(KXXMLComplexElement *, const std::string &,
                                                  const std::string &) {
  return false;
}

KXXMLComplexElement::Children::iterator
KXXMLComplexElement::_findChild(const KXXMLComplexElement *child) {
  return std::find_if(children_.begin(), children_.end(),
                      [child](const auto &entry) { return entry.get() == child; });
}

// Puts wrapper in the child's place and the child at the end of whatever wrapper holds. After
// false or an exception the wrapper still belongs to the caller; after true the tree owns it.
bool KXXMLComplexElement::wrapChild(KXXMLComplexElement *child, KXXMLComplexElement *wrapper) {
  if (child == nullptr || wrapper == nullptr || wrapper == child)
    return false;
  auto found = _findChild(child);
  if (found == children_.end())
    return false;
  const auto index = static_cast<std::size_t>(found - children_.begin());
  childRemoved(child);
  // The slot keeps the child until the wrapper has taken it, and is given back when the wrapper
  // refuses it, so the child never has two owners and the tree stays as it was.
  children_[index].release();
  try {
    wrapper->appendChild(child);
  } catch (...) {
    auto &taken = wrapper->children_;
    // The wrapper holds the child if its childAdded hook threw, and does not if appendChild
    // refused earlier, so both cases are covered. The search starts at the back because
    // appendChild adds there.
    auto inWrapper = std::find_if(taken.rbegin(), taken.rend(),
                                  [child](const auto &entry) { return entry.get() == child; });
    if (inWrapper != taken.rend()) {
      inWrapper->release();
      // erase needs a forward iterator, and std::next(it).base() is the one naming the same entry
      // as the reverse iterator.
      taken.erase(std::next(inWrapper).base());
    }
    children_[index].reset(child);
    child->parent_ = this;
    throw;
  }
  children_[index].reset(wrapper);
  wrapper->parent_ = this;
  childAdded(wrapper);
  return true;
}

bool KXXMLComplexElement::replaceChild(KXXMLComplexElement *oldChild,
                                       KXXMLComplexElement *newElement) {
  if (oldChild == nullptr || newElement == nullptr)
    return false;
  auto found = _findChild(oldChild);
  if (found == children_.end())
    return false;
  // Without this early answer the slot and the local old would both own the same element, and it
  // would be deleted while still in the tree.
  if (oldChild == newElement)
    return true;
  const auto index = static_cast<std::size_t>(found - children_.begin());
  childRemoved(oldChild);
  // Held here until the end, so the old child is deleted even when childAdded refuses the new one.
  std::unique_ptr<KXXMLComplexElement> old = std::move(children_[index]);
  children_[index].reset(newElement);
  newElement->parent_ = this;
  childAdded(newElement);
  return true;
}

void KXXMLComplexElement::deleteChildren() {
  // Front to back, each announced and deleted in turn; the slots are let go of at the end, so a
  // long list costs no moving of the rest after each child.
  for (std::size_t index = 0; index < children_.size(); ++index) {
    childRemoved(children_[index].get());
    std::unique_ptr<KXXMLComplexElement> gone = std::move(children_[index]);
  }
  children_.clear();
}

void KXXMLComplexElement::completed() {}

void KXXMLComplexElement::afterOpenTag(std::ostream &) const {}

void KXXMLComplexElement::beforeCloseTag(std::ostream &) const {}

// ---- KXXMLComplexElement: non-virtual operations ----

void KXXMLComplexElement::setError(const std::string &message) {
  // The text is stored before the mark is set, so a failed allocation leaves neither.
  _extras().errorMessage = message;
  error_ = true;
}

KXXMLComplexElement *KXXMLComplexElement::prependChild(KXXMLComplexElement *child) {
  if (child == nullptr)
    return nullptr;
  children_.emplace(children_.begin());
  children_.front().reset(child);
  child->parent_ = this;
  childAdded(child);
  return child;
}

// Null can also mean that the child was appended but is not generic, so it is no sign that the
// caller still owns it.
KXXMLGenericElement *KXXMLComplexElement::appendGenericChild(KXXMLComplexElement *child) {
  KXXMLComplexElement *appended = appendChild(child);
  return appended == nullptr ? nullptr : appended->asGenericElement();
}

// Takes the child out without deleting it; once its entry is released and erased, the caller owns
// it.
bool KXXMLComplexElement::removeChild(KXXMLComplexElement *child) {
  if (child == nullptr)
    return false;
  auto found = _findChild(child);
  if (found == children_.end())
    return false;
  childRemoved(child);
  // The hook may have changed the children; look the child up again.
  found = _findChild(child);
  // A hook that took the child out itself has done the work, so the answer is still true and
  // nothing is released here.
  if (found == children_.end())
    return true;
  found->release();
  children_.erase(found);
  return true;
}

void KXXMLComplexElement::moveChildrenFrom(KXXMLComplexElement *other) {
  if (other == nullptr || other == this)
    return;
  // All are taken out at once and offered in order; on a refusal the ones not offered yet go
  // back to other, behind the refused child when this element did not keep it.
  Children moving;
  moving.swap(other->children_);
  for (std::size_t index = 0; index < moving.size(); ++index) {
    KXXMLComplexElement *child = moving[index].get();
    if (child == nullptr)
      continue;
    try {
      moving[index].release();
      appendChild(child);
    } catch (...) {
      const bool taken =
          std::find_if(children_.rbegin(), children_.rend(), [child](const auto &entry) {
            return entry.get() == child;
          }) != children_.rend();
      Children rest;
      if (!taken)
        rest.emplace_back(child);
      for (std::size_t later = index + 1; later < moving.size(); ++later)
        if (moving[later] != nullptr)
          rest.push_back(std::move(moving[later]));
      for (auto &arrived : other->children_)
        rest.push_back(std::move(arrived));
      other->children_.swap(rest);
      throw;
    }
  }
}

// Puts wrapper in this element's place in the parent and moves this element inside it. The second
// exception covers a null wrapper, a wrapper that is this element itself, and a parent that does
// not list it.
KXXMLComplexElement *KXXMLComplexElement::wrapWith(KXXMLComplexElement *wrapper) {
  if (parent_ == nullptr)
    throw KXException("missing parent.", __LINE__, kSource);
  if (!parent_->wrapChild(this, wrapper))
    throw KXException("structure incorrect.", __LINE__, kSource);
  return wrapper;
}

void KXXMLComplexElement::checkNotNull(const void *pointer) {
  if (pointer == nullptr)
    throw KXException("can't initialize from nullptr", __LINE__, kSource);
}

// Relies on generic_, which the KXXMLGenericElement constructor raises; the static_cast is valid
// just for objects built through that constructor.
KXXMLGenericElement *KXXMLComplexElement::asGenericElement() {
  return generic_ ? static_cast<KXXMLGenericElement *>(this) : nullptr;
}

const KXXMLGenericElement *KXXMLComplexElement::asGenericElement() const {
  return generic_ ? static_cast<const KXXMLGenericElement *>(this) : nullptr;
}

// ---- KXXMLGenericElement ----

KXXMLGenericElement::KXXMLGenericElement(const std::string &tagName, bool newlineBefore)
    : KXXMLComplexElement(tagName, false, true) {
  setNewlineBefore(newlineBefore);
  generic_ = true;
}

// Members of derived classes are already destroyed here. Forwarding objects that point to them can
// still be deleted, because their destructor does not touch the target.
KXXMLGenericElement::~KXXMLGenericElement() { attributes_.clear(); }

bool KXXMLGenericElement::replaceByAttributeValue(KXXMLComplexElement *newElement,
                                                  const std::string &name,
                                                  const std::string &value) {
  if (newElement == nullptr)
    return false;
  // Pre-order walk with an explicit stack; at each element its direct children are tried first,
  // so a shallower match wins within a subtree and an earlier subtree wins over a later one.
  std::vector<KXXMLComplexElement *> pending{this};
  while (!pending.empty()) {
    KXXMLComplexElement *element = pending.back();
    pending.pop_back();
    KXXMLGenericElement *generic = element->asGenericElement();
    if (generic == nullptr)
      continue;
    Children &children = generic->children_;
    auto match = std::find_if(children.begin(), children.end(), [&](const auto &child) {
      const KXXMLGenericElement *candidate = child == nullptr ? nullptr : child->asGenericElement();
      // newElement is left out so that it cannot be picked as the child to replace when it is
      // already in the tree.
      return candidate != nullptr && candidate != newElement &&
             candidate->hasAttributeValue(name, value);
    });
    if (match == children.end()) {
      for (auto child = children.rbegin(); child != children.rend(); ++child)
        if (*child != nullptr)
          pending.push_back(child->get());
      continue;
    }
    const auto index = static_cast<std::size_t>(match - children.begin());
    KXXMLComplexElement *oldChild = match->get();
    generic->childRemoved(oldChild);
    // Gives the replacement the value searched for, so a later call with the same name and value
    // can find it again.
    if (KXXMLGenericElement *newGeneric = newElement->asGenericElement())
      newGeneric->setAttribute(name, value);
    // Held until the end, so the old child is deleted even when childAdded refuses the new one.
    std::unique_ptr<KXXMLComplexElement> old = std::move(generic->children_[index]);
    generic->children_[index].reset(newElement);
    newElement->setParent(generic);
    generic->childAdded(newElement);
    return true;
  }
  return false;
}

void KXXMLGenericElement::childElements(KXXMLGenericElementList &list) {
  for (const auto &child : childNodes())
    if (child != nullptr)
      if (KXXMLGenericElement *generic = child->asGenericElement())
        list.push_back(generic);
}

bool KXXMLGenericElement::setAttribute(const std::string &name, const std::string &value) {
  // An entry that holds an object takes the value itself; the map stays as it is.
  bool present = false;
  if (const KXXMLComplexAttribute2 *held = attributes_.lookup(name, present)) {
    const_cast<KXXMLComplexAttribute2 *>(held)->set(value);
    return true;
  }
  auto found = attributes_.find(name);
  if (found == attributes_.end()) {
    attributes_.insert(name, KXXMLAttributeSlot(std::make_unique<KXXMLGenericAttribute>(value)));
    return true;
  }
  if (found->second == nullptr) {
    found->second.reset(std::make_unique<KXXMLGenericAttribute>(value));
    return true;
  }
  found->second->set(value);
  return true;
}

// Splits a text such as id="x": "=" is at 2, the value starts at 4 and has 6 - 1 - 4 = 1
// character. A text without "=" is ignored, and one ending at "=" records the error. The answer is
// the argument itself.
const std::string &KXXMLGenericElement::assignAttribute(const std::string &text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    return text;
  const char *failure = "error catched while assigning attritutes";
  if (equals + 1 >= text.size()) {
    setError(failure);
    return text;
  }
  try {
    const std::string name = text.substr(0, equals);
    // The character after "=" and the last character are the quotes, whichever they are.
    const std::size_t valueStart = equals + 2;
    const std::string value =
        valueStart < text.size() ? text.substr(valueStart, text.size() - 1 - valueStart) : "";
    setAttribute(name, value);
  } catch (...) {
    // Also reached when a number member attribute refuses the text; the failure is recorded on the
    // element instead of being passed on.
    setError(failure);
  }
  return text;
}

KXXMLComplexAttribute2 *KXXMLGenericElement::attributeObject(const std::string &name) {
  auto found = attributes_.find(name);
  if (found == attributes_.end())
    return attributes_
        .insert(name, KXXMLAttributeSlot(std::make_unique<KXXMLGenericAttribute>(std::string())))
        ->second.get();
  if (found->second == nullptr)
    found->second.reset(std::make_unique<KXXMLGenericAttribute>(std::string()));
  return found->second.get();
}

std::string KXXMLGenericElement::getAttribute(const std::string &name,
                                              const std::string &defaultValue) const {
  bool present = false;
  const KXXMLComplexAttribute2 *attribute = attributes_.lookup(name, present);
  if (!present)
    return defaultValue;
  return printedValue(attribute);
}

bool KXXMLGenericElement::hasAttributeValue(const std::string &name,
                                            const std::string &value) const {
  bool present = false;
  const KXXMLComplexAttribute2 *attribute = attributes_.lookup(name, present);
  if (attribute == nullptr)
    return false;
  return printsAs(attribute, value);
}

bool KXXMLGenericElement::hasAttribute(const std::string &name) const {
  bool present = false;
  attributes_.lookup(name, present);
  return present;
}

// For a registered member attribute this deletes the forwarding object, while the member itself
// keeps its value.
bool KXXMLGenericElement::removeAttribute(const std::string &name) {
  return attributes_.erase(name) > 0;
}

// True means a matching element below this one was replaced. False means the element was appended
// here, or was null and nothing happened.
bool KXXMLGenericElement::replaceOrAppendChild(KXXMLGenericElement *element,
                                               const std::string &name, const std::string &value) {
  if (element == nullptr)
    return false;
  if (replaceByAttributeValue(element, name, value))
    return true;
  element->setAttribute(name, value);
  appendChild(element);
  return false;
}

namespace {

// Pre-order walk over generic elements, descending only through generic children; stops when
// the visitor answers false.
template <typename Visitor> void walkGeneric(KXXMLGenericElement *root, Visitor visit) {
  std::vector<KXXMLGenericElement *> pending{root};
  while (!pending.empty()) {
    KXXMLGenericElement *element = pending.back();
    pending.pop_back();
    if (!visit(element))
      return;
    const auto &children = element->childNodes();
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      if (*child != nullptr)
        if (KXXMLGenericElement *generic = (*child)->asGenericElement())
          pending.push_back(generic);
  }
}

} // namespace

KXXMLGenericElementList &KXXMLGenericElement::findByAttributeValue(const std::string &name,
                                                                   const std::string &value,
                                                                   KXXMLGenericElementList &list) {
  walkGeneric(this, [&](KXXMLGenericElement *element) {
    if (element->hasAttributeValue(name, value))
      list.push_back(element);
    return true;
  });
  return list;
}

KXXMLGenericElementList &KXXMLGenericElement::findByAttribute(KXXMLGenericElementList &list,
                                                              const std::string &name) {
  walkGeneric(this, [&](KXXMLGenericElement *element) {
    if (element->hasAttribute(name))
      list.push_back(element);
    return true;
  });
  return list;
}

KXXMLGenericElement *KXXMLGenericElement::findFirstByAttributeValue(const std::string &name,
                                                                    const std::string &value) {
  KXXMLGenericElement *first = nullptr;
  walkGeneric(this, [&](KXXMLGenericElement *element) {
    if (!element->hasAttributeValue(name, value))
      return true;
    first = element;
    return false;
  });
  return first;
}

// Searches with findByName and filters afterwards, so generic elements below non-generic ones are
// found too, unlike in the attribute searches above.
KXXMLGenericElementList &KXXMLGenericElement::findElementsByName(const std::string &name,
                                                                 KXXMLGenericElementList &list,
                                                                 int depth) {
  KXXMLElementList found;
  findByName(name, found, depth);
  for (KXXMLComplexElement *element : found)
    if (KXXMLGenericElement *generic = element->asGenericElement())
      list.push_back(generic);
  return list;
}

// Deletes the first matching direct child; deeper elements are not examined.
void KXXMLGenericElement::removeChildByAttributeValue(const std::string &name,
                                                      const std::string &value) {
  Children &children = children_;
  auto match = std::find_if(children.begin(), children.end(), [&](const auto &child) {
    const KXXMLGenericElement *candidate = child == nullptr ? nullptr : child->asGenericElement();
    return candidate != nullptr && candidate->hasAttributeValue(name, value);
  });
  if (match == children.end())
    return;
  KXXMLComplexElement *victim = match->get();
  childRemoved(victim);
  // Looked up again because the hook may have changed the list, which would leave the earlier
  // iterator invalid.
  match = _findChild(victim);
  if (match == children.end())
    return;
  std::unique_ptr<KXXMLComplexElement> removed = std::move(*match);
  children.erase(match);
}

namespace {

// One parsed filter of a path step; an empty value stands for a test of presence.
struct QueryFilter {
  std::string name;
  std::string value;
  std::size_t end = 0; // position of the closing "]", or the path's size when there is none
  bool closed = false;
};

// Reads the filter that starts at `start` (the character after "[").
QueryFilter readFilter(const std::string &path, std::size_t start) {
  QueryFilter filter;
  // Points at the part being filled. An unquoted "=" switches it to the value, and a further one
  // is dropped, so a=b=c reads as name a and value bc.
  std::string *building = &filter.name;
  bool quoted = false;
  std::size_t position = start;
  for (; position < path.size(); ++position) {
    const char character = path[position];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so a quote can be part of a
      // value; "]" and "=" need no backslash there.
      if (character == '\\') {
        if (++position < path.size())
          building->push_back(path[position]);
        continue;
      }
      if (character == '"') {
        quoted = false;
        continue;
      }
      building->push_back(character);
      continue;
    }
    if (character == '\\')
      continue;
    if (character == '"') {
      quoted = true;
      continue;
    }
    if (character == '=') {
      building = &filter.value;
      continue;
    }
    if (character == ']') {
      filter.closed = true;
      break;
    }
    building->push_back(character);
  }
  // A backslash that ends the path inside quotes moves position one past the size, hence the cap.
  filter.end = std::min(position, path.size());
  return filter;
}

// An empty value asks for presence alone, so [id] and [id=""] select the same elements.
bool filterMatches(const QueryFilter &filter, const KXXMLGenericElement *element) {
  if (filter.name.empty())
    return false;
  if (filter.value.empty())
    return element->hasAttribute(filter.name);
  return element->hasAttributeValue(filter.name, filter.value);
}

} // namespace

KXXMLGenericElementList KXXMLGenericElement::query(const std::string &path) {
  // The path is taken step by step over the whole set of current elements. A step matches each
  // current element and its direct children, so this gives the same elements in the same order
  // as asking every match for the rest of the path, and a long path costs no stack.
  KXXMLGenericElementList current{this};
  std::string rest = path;
  while (true) {
    KXXMLGenericElementList result;
    // Reached for an empty path and for one ending in "."; both answer an empty list, not the
    // elements found so far.
    if (rest.empty())
      return result;
    const std::size_t separator = rest.find_first_of(".[");
    if (separator == std::string::npos) {
      for (KXXMLGenericElement *element : current)
        element->findElementsByName(rest, result, 1);
      return result;
    }
    const std::string tag = rest.substr(0, separator);
    if (rest[separator] == '.') {
      for (KXXMLGenericElement *element : current)
        element->findElementsByName(tag, result, 1);
      rest.erase(0, separator + 1);
      current.swap(result);
      continue;
    }
    if (separator + 1 >= rest.size())
      return result;
    // For item[id="x"].sub the "[" is at 4, and the filter is read from 5 and ends at 11. Since 12
    // is less than the length 16 the path goes on, and erasing 13 characters leaves sub.
    const QueryFilter filter = readFilter(rest, separator + 1);
    for (KXXMLGenericElement *element : current) {
      KXXMLGenericElementList candidates;
      element->findElementsByName(tag, candidates, 1);
      for (KXXMLGenericElement *candidate : candidates)
        if (filterMatches(filter, candidate))
          result.push_back(candidate);
    }
    const bool morePath = filter.closed && filter.end + 1 < rest.size();
    if (!morePath)
      return result;
    // The character right after "]" (a "." is expected there) is skipped.
    rest.erase(0, filter.end + 2);
    current.swap(result);
  }
}

bool KXXMLGenericElement::registerAttribute(const std::string &name,
                                            KXXMLComplexAttribute2 *memberAttribute) {
  bool found = false;
  const std::size_t position = attributes_.position(name, found);
  if (found)
    throw 2;
  attributes_.insertAt(
      position, name,
      KXXMLAttributeSlot(std::make_unique<KXXMLComplexAttributeProxy2>(memberAttribute)));
  return true;
}

bool KXXMLGenericElement::adoptAttribute(const std::string &name,
                                         KXXMLComplexAttribute2 *attribute) {
  if (attributes_.find(name) != attributes_.end())
    throw 2;
  // The entry is made before the attribute is taken, so a failed allocation leaves it with the
  // caller.
  auto entry = attributes_.insert(name, KXXMLAttributeSlot());
  entry->second.reset(std::unique_ptr<KXXMLComplexAttribute2>(attribute));
  return true;
}

// Works on the printed text: a missing name starts from the empty text, and an unsigned member
// holding 12 becomes 123 when "3" is appended.
void KXXMLGenericElement::appendToAttribute(const std::string &name, const std::string &text) {
  setAttribute(name, getAttribute(name, std::string()) + text);
}
