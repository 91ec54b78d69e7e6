// Document types of the markup reader (KXDTD), the element factory for tags, the registration
// point through which the HTML model fills the "html" and "xmlhtml" document types, and the
// five standard document types that every reader starts from.
#pragma once

#include "markup/kxdtdtokens.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

class KXDTD;
class KXXMLComplexElement;
class KXXMLGenericElement;

// Makes the element for one token from the token's text; the caller owns the result (null when
// the factory makes nothing).
using KXDTDElementFactory =
    std::function<KXXMLComplexElement *(const std::string &text, KXDTD &dtd)>;
// Makes a new element of one HTML tag class; the argument is ignored. The caller owns the result.
using KXDTDTagFactory = std::function<KXXMLComplexElement *(std::string tag)>;

// One kind of text the reader can read: its token readers (tried in ascending order of token
// name), the element factory per token name, the token names that open a level, the token
// readers left out while an element of a given tag name is current, the void elements and the
// HTML tag factories.
//
// The tables (everything but the name and the token readers) are shared between copies and
// copied on the first change, so copying a document type costs only fresh token readers.
class KXDTD {
public:
  using TokenReaders = std::map<std::string, std::unique_ptr<KXDTDElementRead>>;
  using ElementFactories = std::map<std::string, KXDTDElementFactory>;
  using TagFactories = std::map<std::string, KXDTDTagFactory>;
  using DenyMap = std::map<std::string, std::set<std::string>>;

  // Named "not set": what a lookup of the reader's map makes for an absent name.
  KXDTD();
  explicit KXDTD(const std::string &name);
  // The token readers of a copy are fresh instances (clone) of the source's, never copies of
  // their state; everything else is copied. Assigning a document type to itself changes nothing.
  KXDTD(const KXDTD &other);
  KXDTD &operator=(const KXDTD &other);
  // Takes over every member and leaves the source empty.
  KXDTD(KXDTD &&other) noexcept;
  KXDTD &operator=(KXDTD &&other) noexcept;
  ~KXDTD();

  const std::string &name() const { return name_; }
  void setName(const std::string &name) { name_ = name; }

  // Takes the reader over and answers its token name; null answers "" and stores nothing.
  // A token name that is already present throws "name can't be twice"; the reader then stays
  // with the caller.
  std::string addRead(std::unique_ptr<KXDTDElementRead> &&reader);
  // Stores the factory under the token name (replacing an earlier one) and answers the name.
  std::string addFactory(const std::string &tokenName, KXDTDElementFactory factory);
  // The elements of this token name open a level; answers the name.
  std::string addNesting(const std::string &tokenName);
  // While an element with tag name `name` is current the listed token readers are not tried;
  // replaces an earlier entry and answers the name.
  std::string setDenied(const std::string &name, const std::set<std::string> &tokenNames);
  // Filled by the HTML tag table only.
  void setTagFactory(const std::string &tag, KXDTDTagFactory factory);
  void addVoidElement(const std::string &tag);

  TokenReaders &tokenReaders() { return tokenReaders_; }
  const TokenReaders &tokenReaders() const { return tokenReaders_; }
  // Null when none is registered for the token name.
  const KXDTDElementFactory *elementFactory(const std::string &tokenName) const;
  bool isNesting(const std::string &tokenName) const;
  // The token names left out while an element of that tag name is current; null for none.
  const std::set<std::string> *deniedFor(const std::string &tagName) const;
  bool isVoidElement(const std::string &tagName) const;
  // Null when the tag has no factory (exact, case-sensitive lookup).
  const KXDTDTagFactory *tagFactory(const std::string &tag) const;

  const ElementFactories &elementFactories() const;
  const std::set<std::string> &nestingSet() const;
  const DenyMap &denyMap() const;
  const std::set<std::string> &voidElements() const;
  const TagFactories &tagFactories() const;

  // A hash for the short names of elements: a few multiplications instead of the library's
  // general string hash.
  struct NameHash {
    std::size_t operator()(const std::string &name) const {
      std::uint64_t hash = 14695981039346656037ull;
      for (const char character : name)
        hash = (hash ^ static_cast<unsigned char>(character)) * 1099511628211ull;
      return static_cast<std::size_t>(hash);
    }
  };

  struct Tables {
    ElementFactories elementFactories;
    std::set<std::string> nesting;
    DenyMap deny;
    std::set<std::string> voidElements;
    TagFactories tagFactories;
    // The same void elements and tag factories hashed, for the reader's look-ups per element.
    std::unordered_set<std::string, NameHash> voidIndex;
    std::unordered_map<std::string, KXDTDTagFactory, NameHash> tagIndex;
  };

private:
  Tables &_writableTables();

  std::string name_;
  TokenReaders tokenReaders_;
  std::shared_ptr<const Tables> tables_;
};

// The element for a tag: the document type's tag factory when it has one and it makes a
// generic element, else a KXXMLGenericElement named by the tag with newlineBefore true. An
// element of another kind from a tag factory is deleted. The caller owns the result.
KXXMLGenericElement *createElementByTag(const std::string &tag, KXDTD &dtd);

// What the HTML model contributes to the "html" and "xmlhtml" document types: the tag table
// (tag factories and void elements), the doctype node for "htmldoctype" and the text node for
// "xmltext" of "html". A part left empty stays missing: a token it would handle then fails
// with "element type '<token>' not defined in DTD".
struct KXDTDHTMLHooks {
  std::function<void(KXDTD &)> fillElements;
  KXDTDElementFactory makeDoctype;
  KXDTDElementFactory makeText;
};

// Registers the HTML model's part in place of the one found by default (see below); readers
// constructed afterwards see it. An empty part leaves "html" without the HTML model. Thread-safe.
void KXDTD_RegisterHTML(KXDTDHTMLHooks hooks);

// Fills in the HTML model's part. Defined by the HTML library, which makes every program that
// links it link this too; the markup library asks for it once, when the first reader is built,
// and reads "html" without the HTML model in a program that lacks it.
extern "C" void KXDTD_FillHTMLHooks(KXDTDHTMLHooks *hooks);

// The five standard document types ("xml", "html", "xmlhtml", "css", "cssRule"), built once
// per registration of the HTML part and shared read-only; readers copy them. Thread-safe.
std::shared_ptr<const std::map<std::string, KXDTD>> KXDTD_StandardSet();
