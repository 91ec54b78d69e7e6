// Document types of the markup reader and the five standard document types.
#include "markup/kxdtd.h"

#include "core/kxexception.h"
#include "markup/kxcsselements.h"
#include "markup/kxxmlelement.h"
#include "markup/kxxmlnodes.h"

#include <mutex>
#include <utility>

// Weak: without the HTML library the address is null.
extern "C" void KXDTD_FillHTMLHooks(KXDTDHTMLHooks *hooks) __attribute__((weak));

namespace {

// Defines the document types that drive the markup reader and keeps the five standard ones as one
// shared set. A KXDTD joins token readers, which are cloned for each copy, with lookup tables that
// copies share until one of them is changed. registerToken adds a reader and files a factory under
// the name that reader gives. KXDTD_StandardSet builds the set from the stored hooks when it is
// first asked for, and KXDTD_RegisterHTML replaces the hooks and drops the set, so the next
// request builds a new one.
const std::shared_ptr<const KXDTD::Tables> &emptyTables() {
  static const std::shared_ptr<const KXDTD::Tables> empty = std::make_shared<KXDTD::Tables>();
  return empty;
}

// Readers are held by unique_ptr, so a copy needs its own clones; a null entry keeps its key and
// stays null.
KXDTD::TokenReaders cloneReaders(const KXDTD::TokenReaders &source) {
  KXDTD::TokenReaders copies;
  for (const auto &[tokenName, prototype] : source)
    copies.emplace(tokenName, prototype == nullptr ? nullptr : prototype->clone());
  return copies;
}

template <class Element> KXDTDElementFactory holdingText() {
  return
      [](const std::string &text, KXDTD &) -> KXXMLComplexElement * { return new Element(text); };
}

KXXMLComplexElement *makeGenericElement(const std::string &text, KXDTD &) {
  return new KXXMLGenericElement(text, true);
}

// The tag is looked up when the element is made, in the document type passed then, so a copy with
// changed tag factories uses its own.
KXXMLComplexElement *makeElementByTag(const std::string &text, KXDTD &dtd) {
  return createElementByTag(text, dtd);
}

// Name-and-value mode: a text without ":" throws from the KXCSSProperty constructor.
KXXMLComplexElement *makeProperty(const std::string &text, KXDTD &) {
  return new KXCSSProperty(text, false);
}

// The token text is dropped because KXCSSHTMLComment::print writes the closing marker itself.
KXXMLComplexElement *makeEmptyWhitespace(const std::string &, KXDTD &) {
  return new KXXMLGenericWhitespace(std::string());
}

// One registration: token reader, factory, and whether its elements open a level.
std::string registerToken(KXDTD &dtd, std::unique_ptr<KXDTDElementRead> reader,
                          KXDTDElementFactory factory) {
  // addRead runs first and supplies the key; if it throws for a repeated name, no factory has been
  // stored.
  return dtd.addFactory(dtd.addRead(std::move(reader)), std::move(factory));
}

void fillXML(KXDTD &dtd) {
  registerToken(dtd, std::make_unique<KXDTDElementRead_WhitespaceText>(),
                holdingText<KXXMLGenericWhitespace>());
  // addNesting gets the name that registerToken returns, so the mark always matches the reader's
  // own token name.
  dtd.addNesting(
      registerToken(dtd, std::make_unique<KXDTDElementRead_Element>(), makeGenericElement));
  registerToken(dtd, std::make_unique<KXDTDElementRead_Text>(), holdingText<KXXMLGenericText>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_ProcInst>(), holdingText<KXXML_ProcInst2>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_Comment>(), holdingText<KXXML_Comment2>());
}

// The HTML model's doctype and text nodes; without them those tokens have no factory.
void fillHTML(KXDTD &dtd, const KXDTDHTMLHooks &hooks) {
  // If the hook is empty, an empty factory is stored under the token name. elementFactory then
  // answers a non-null pointer to something that cannot be called, so a caller has to test both.
  registerToken(dtd, std::make_unique<KXDTDElementRead_Doctype>(), hooks.makeDoctype);
  registerToken(dtd, std::make_unique<KXDTDElementRead_WhitespaceText>(),
                holdingText<KXXMLGenericWhitespace>());
  dtd.addNesting(
      registerToken(dtd, std::make_unique<KXDTDElementRead_Element>(), makeElementByTag));
  registerToken(dtd, std::make_unique<KXDTDElementRead_Text>(), hooks.makeText);
  registerToken(dtd, std::make_unique<KXDTDElementRead_ProcInst>(), holdingText<KXXML_ProcInst2>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_Comment>(), holdingText<KXXML_Comment2>());
}

// Tags are made as in "html", but text becomes KXXMLGenericText and there is no doctype reader, so
// the node hooks are not needed.
void fillXMLHTML(KXDTD &dtd) {
  registerToken(dtd, std::make_unique<KXDTDElementRead_WhitespaceText>(),
                holdingText<KXXMLGenericWhitespace>());
  dtd.addNesting(
      registerToken(dtd, std::make_unique<KXDTDElementRead_Element>(), makeElementByTag));
  registerToken(dtd, std::make_unique<KXDTDElementRead_Text>(), holdingText<KXXMLGenericText>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_ProcInst>(), holdingText<KXXML_ProcInst2>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_Comment>(), holdingText<KXXML_Comment2>());
}

void fillCSS(KXDTD &dtd) {
  registerToken(dtd, std::make_unique<KXDTDElementRead_WhitespaceCSS>(),
                holdingText<KXXMLGenericWhitespace>());
  const std::string htmlCommentOpener = registerToken(
      dtd, std::make_unique<KXDTDElementRead_WhitespaceCSSHTMLComment>(),
      [](const std::string &, KXDTD &) -> KXXMLComplexElement * { return new KXCSSHTMLComment(); });
  registerToken(dtd, std::make_unique<KXDTDElementRead_WhitespaceCSSHTMLCommentCloser>(),
                makeEmptyWhitespace);
  dtd.addNesting(htmlCommentOpener);
  registerToken(dtd, std::make_unique<KXDTDElementRead_CloserCSS>(),
                holdingText<KXXMLGenericWhitespace>());
  // Nesting is a plain set of names, so a name can be marked before, or without, a reader that
  // supplies it, and marking it twice changes nothing.
  dtd.addNesting("css_e_rule");
  // One token name ties three tables together: the rule's factory, its nesting mark and its deny
  // list are all filed under what the reader calls itself.
  dtd.setDenied(dtd.addNesting(registerToken(dtd, std::make_unique<KXDTDElementRead_RuleCSS>(),
                                             holdingText<KXCSSRule>())),
                {"css_e_rule", "css_d_mediaquery"});
  dtd.setDenied(
      dtd.addNesting(registerToken(dtd, std::make_unique<KXDTDElementRead_MediaQueryCSS>(),
                                   holdingText<KXCSSMediaQuery>())),
      {"cssmediaquery", "cssproperty"});
  // Comments become KXXMLGenericText, which the childAdded checks of the style containers accept.
  registerToken(dtd, std::make_unique<KXDTDElementRead_CommentCSS>(),
                holdingText<KXXMLGenericText>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_PropertyCSS>(), makeProperty);
  registerToken(dtd, std::make_unique<KXDTDElementRead_Element>(), makeElementByTag);
}

// Used for rule bodies through KXCSSRule::childDTD. The nodes made here are whitespace, text and
// declarations, all of which KXCSSRule::childAdded accepts.
void fillCSSRule(KXDTD &dtd) {
  registerToken(dtd, std::make_unique<KXDTDElementRead_WhitespaceCSS>(),
                holdingText<KXXMLGenericWhitespace>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_CloserCSS>(),
                holdingText<KXXMLGenericWhitespace>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_CommentCSS>(),
                holdingText<KXXMLGenericText>());
  registerToken(dtd, std::make_unique<KXDTDElementRead_PropertyCSS>(), makeProperty);
}

std::shared_ptr<const std::map<std::string, KXDTD>> buildStandardSet(const KXDTDHTMLHooks &hooks) {
  auto standard = std::make_shared<std::map<std::string, KXDTD>>();
  // Creates the map entry and gives the document type its key as name. The reference stays valid
  // while more entries are added, because std::map does not move its elements.
  auto make = [&standard](const std::string &name) -> KXDTD & {
    KXDTD &dtd = (*standard)[name];
    dtd.setName(name);
    return dtd;
  };
  fillXML(make("xml"));
  KXDTD &html = make("html");
  // Without this hook the type has no tag factories or void tags, and createElementByTag falls
  // back to KXXMLGenericElement for each tag.
  if (hooks.fillElements)
    hooks.fillElements(html);
  fillHTML(html, hooks);
  KXDTD &xmlhtml = make("xmlhtml");
  if (hooks.fillElements)
    hooks.fillElements(xmlhtml);
  fillXMLHTML(xmlhtml);
  fillCSS(make("css"));
  fillCSSRule(make("cssRule"));
  return standard;
}

struct StandardRegistry {
  StandardRegistry() {
    // Calling a weak function that was not linked would jump to a null address, hence the test.
    if (KXDTD_FillHTMLHooks != nullptr)
      KXDTD_FillHTMLHooks(&hooks);
  }

  // Guards hooks and standard; hold it for each access once the registry has been made.
  std::mutex mutex;
  KXDTDHTMLHooks hooks;
  std::shared_ptr<const std::map<std::string, KXDTD>> standard;
};

// Made on first use (the first reader, or the first registration), once for the process.
StandardRegistry &registry() {
  // The language makes initialisation of a local static thread-safe, so the first call needs no
  // lock.
  static StandardRegistry instance;
  return instance;
}

} // namespace

KXDTD::KXDTD() : KXDTD("not set") {}

// Lookups dereference tables_ without a check, so it must not be null; a new object therefore
// starts on the shared empty tables.
KXDTD::KXDTD(const std::string &name) : name_(name), tables_(emptyTables()) {}

// Only the readers are cloned; the tables are shared, and _writableTables separates them at the
// first change.
KXDTD::KXDTD(const KXDTD &other)
    : name_(other.name_), tokenReaders_(cloneReaders(other.tokenReaders_)), tables_(other.tables_) {
}

KXDTD &KXDTD::operator=(const KXDTD &other) {
  if (this == &other)
    return *this;
  // The fresh readers are made before the old ones go, so a failure leaves this unchanged.
  TokenReaders fresh = cloneReaders(other.tokenReaders_);
  name_ = other.name_;
  // The old readers leave with fresh and are destroyed when the function returns.
  tokenReaders_.swap(fresh);
  tables_ = other.tables_;
  return *this;
}

KXDTD::KXDTD(KXDTD &&other) noexcept
    : name_(std::move(other.name_)), tokenReaders_(std::move(other.tokenReaders_)),
      tables_(std::move(other.tables_)) {
  other.name_.clear();
  other.tokenReaders_.clear();
  // The moved-from object gets the empty tables back in place of a null pointer, so it can still
  // be queried and filled.
  other.tables_ = emptyTables();
}

KXDTD &KXDTD::operator=(KXDTD &&other) noexcept {
  // Without this test, moving an object onto itself would end with the clears below emptying it.
  if (this == &other)
    return *this;
  name_ = std::move(other.name_);
  tokenReaders_ = std::move(other.tokenReaders_);
  tables_ = std::move(other.tables_);
  other.name_.clear();
  other.tokenReaders_.clear();
  other.tables_ = emptyTables();
  return *this;
}

KXDTD::~KXDTD() = default;

// A new document type shares its tables with the static in emptyTables, so the count is at least 2
// and the first change copies. Use the returned reference at once: after the KXDTD is copied,
// writing through it would change both.
KXDTD::Tables &KXDTD::_writableTables() {
  // Shared tables are copied before the first change, so other copies never see it.
  if (tables_.use_count() != 1)
    tables_ = std::make_shared<Tables>(*tables_);
  // The cast is allowed because each Tables object is created non-const by make_shared; only the
  // pointer type adds const.
  return const_cast<Tables &>(*tables_);
}

std::string KXDTD::addRead(std::unique_ptr<KXDTDElementRead> &&reader) {
  if (reader == nullptr)
    return std::string();
  // Copied before the reader is moved into the map, since the name is still needed for the return.
  const std::string tokenName = reader->tokenName();
  // Readers refuse a repeated name, whereas addFactory, setDenied and setTagFactory replace what
  // is stored.
  if (tokenReaders_.count(tokenName) != 0)
    throw KXException("name can't be twice", __LINE__, "src");
  tokenReaders_.emplace(tokenName, std::move(reader));
  return tokenName;
}

std::string KXDTD::addFactory(const std::string &tokenName, KXDTDElementFactory factory) {
  _writableTables().elementFactories[tokenName] = std::move(factory);
  return tokenName;
}

std::string KXDTD::addNesting(const std::string &tokenName) {
  _writableTables().nesting.insert(tokenName);
  return tokenName;
}

std::string KXDTD::setDenied(const std::string &name, const std::set<std::string> &tokenNames) {
  // Replaces the whole list; earlier names under this key are not merged in.
  _writableTables().deny[name] = tokenNames;
  return name;
}

void KXDTD::setTagFactory(const std::string &tag, KXDTDTagFactory factory) {
  Tables &tables = _writableTables();
  tables.tagIndex[tag] = factory;
  tables.tagFactories[tag] = std::move(factory);
}

void KXDTD::addVoidElement(const std::string &tag) {
  Tables &tables = _writableTables();
  tables.voidIndex.insert(tag);
  tables.voidElements.insert(tag);
}

// The pointer reaches into the current tables, so do not keep it across a change or assignment of
// this document type.
const KXDTDElementFactory *KXDTD::elementFactory(const std::string &tokenName) const {
  const auto found = tables_->elementFactories.find(tokenName);
  return found == tables_->elementFactories.end() ? nullptr : &found->second;
}

bool KXDTD::isNesting(const std::string &tokenName) const {
  return tables_->nesting.count(tokenName) != 0;
}

const std::set<std::string> *KXDTD::deniedFor(const std::string &tagName) const {
  // Null means that no list is stored for the name, which is distinct from a pointer to an empty
  // set.
  if (tables_->deny.empty())
    return nullptr;
  const auto found = tables_->deny.find(tagName);
  return found == tables_->deny.end() ? nullptr : &found->second;
}

bool KXDTD::isVoidElement(const std::string &tagName) const {
  return !tables_->voidIndex.empty() && tables_->voidIndex.count(tagName) != 0;
}

const KXDTDTagFactory *KXDTD::tagFactory(const std::string &tag) const {
  if (tables_->tagIndex.empty())
    return nullptr;
  const auto found = tables_->tagIndex.find(tag);
  return found == tables_->tagIndex.end() ? nullptr : &found->second;
}

const KXDTD::ElementFactories &KXDTD::elementFactories() const { return tables_->elementFactories; }

const std::set<std::string> &KXDTD::nestingSet() const { return tables_->nesting; }

const KXDTD::DenyMap &KXDTD::denyMap() const { return tables_->deny; }

const std::set<std::string> &KXDTD::voidElements() const { return tables_->voidElements; }

const KXDTD::TagFactories &KXDTD::tagFactories() const { return tables_->tagFactories; }

// Falls back to a plain KXXMLGenericElement carrying the tag when there is no usable factory or
// its product is not a generic element.
KXXMLGenericElement *createElementByTag(const std::string &tag, KXDTD &dtd) {
  const KXDTDTagFactory *factory = dtd.tagFactory(tag);
  if (factory != nullptr && *factory) {
    // The unique_ptr deletes a product that fails the next test; release hands over one that
    // passes.
    std::unique_ptr<KXXMLComplexElement> made((*factory)(std::string()));
    if (made != nullptr && made->asGenericElement() != nullptr)
      return made.release()->asGenericElement();
  }
  return new KXXMLGenericElement(tag, true);
}

void KXDTD_RegisterHTML(KXDTDHTMLHooks hooks) {
  StandardRegistry &shared = registry();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.hooks = std::move(hooks);
  // Drops only the registry's own reference; a caller still holding the earlier set keeps it alive
  // and unchanged.
  shared.standard.reset();
}

std::shared_ptr<const std::map<std::string, KXDTD>> KXDTD_StandardSet() {
  StandardRegistry &shared = registry();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // The set is built under the lock, so simultaneous first callers share one set. fillElements
  // must therefore not call KXDTD_StandardSet or KXDTD_RegisterHTML, which take the same
  // non-recursive mutex. If building throws, standard stays null and the next call tries again.
  if (shared.standard == nullptr)
    shared.standard = buildStandardSet(shared.hooks);
  return shared.standard;
}
