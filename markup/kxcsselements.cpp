// Style-sheet element classes: what each accepts as children and how it prints.
#include "markup/kxcsselements.h"

#include "core/kxexception.h"
#include "core/kxtext.h"
#include "markup/kxxmlnodes.h"

namespace {

// Models style-sheet text as nested element nodes: comment markers and media queries can hold
// rules, and rules hold declarations. Each childAdded override checks the class of the new child
// and throws for a kind it does not take. The containers print an opener and hand a closing
// callback to KXXMLPrintChildrenThenClose. KXCSSProperty is the leaf, which splits its text into
// name and value when it is built.
constexpr const char *kSource = "src";
// What surrounds a declaration's value (and a name-only declaration) in style-sheet text.
constexpr const char *kDeclarationTrim = " ;\n\t\r";

bool isTextNode(const KXXMLComplexElement *child) {
  return dynamic_cast<const KXXMLGenericText *>(child) != nullptr ||
         dynamic_cast<const KXXMLGenericWhitespace *>(child) != nullptr;
}

// The cast also accepts classes derived from Type, and a null child gives false.
template <typename Type> bool isA(const KXXMLComplexElement *child) {
  return dynamic_cast<const Type *>(child) != nullptr;
}

void closeHTMLComment(const KXXMLComplexElement &, std::ostream &out, bool) { out << "-->"; }

void closeBlock(const KXXMLComplexElement &, std::ostream &out, bool) { out << '}'; }

} // namespace

// ---- KXCSSHTMLComment ----

KXCSSHTMLComment::KXCSSHTMLComment() : KXXMLComplexElement("csshtmlcomment", false, true) {}

KXCSSHTMLComment::~KXCSSHTMLComment() = default;

void KXCSSHTMLComment::childAdded(KXXMLComplexElement *child) {
  // A style sheet wrapped in "<!--" ... "-->" holds everything a style element holds.
  if (isTextNode(child) || isA<KXCSSHTMLComment>(child) || isA<KXCSSMediaQuery>(child) ||
      isA<KXCSSRule>(child))
    return;
  throw KXException("child must be text", __LINE__, kSource);
}

void KXCSSHTMLComment::print(std::ostream &out) const {
  beforePrint(out);
  out << "<!--";
  KXXMLPrintChildrenThenClose(*this, out, false, closeHTMLComment);
}

// ---- KXCSSMediaQuery ----

KXCSSMediaQuery::KXCSSMediaQuery(const std::string &query)
    : KXXMLComplexElement("cssmediaquery", false, true), query_(query) {}

KXCSSMediaQuery::~KXCSSMediaQuery() = default;

void KXCSSMediaQuery::childAdded(KXXMLComplexElement *child) {
  if (isTextNode(child) || isA<KXCSSHTMLComment>(child) || isA<KXCSSRule>(child))
    return;
  throw KXException("must be an CSS element", __LINE__, kSource);
}

void KXCSSMediaQuery::print(std::ostream &out) const {
  beforePrint(out);
  out << query_ << '{';
  KXXMLPrintChildrenThenClose(*this, out, false, closeBlock);
}

// ---- KXCSSRule ----

KXCSSRule::KXCSSRule(const std::string &selector)
    : KXXMLComplexElement("cssrule", false, true), selector_(selector) {}

// Delegating means the object counts as constructed before the loop starts, so a throw inside the
// loop runs the destructor.
KXCSSRule::KXCSSRule(const std::string &selector, const std::vector<std::string> &declarations)
    : KXCSSRule(selector) {
  for (const std::string &declaration : declarations) {
    // An empty text has no ":" and would make the KXCSSProperty constructor throw.
    if (declaration.empty())
      continue;
    auto property = std::make_unique<KXCSSProperty>(declaration, false);
    // The unique_ptr owns the property until appendChild has returned; release then leaves it to
    // the rule.
    appendChild(property.get());
    property.release();
  }
}

KXCSSRule::~KXCSSRule() = default;

void KXCSSRule::childAdded(KXXMLComplexElement *child) {
  if (isTextNode(child) || isA<KXCSSHTMLComment>(child) || isA<KXCSSProperty>(child))
    return;
  throw KXException("must be an CSS element", __LINE__, kSource);
}

std::string KXCSSRule::childDTD(const std::string &currentDTD) {
  if (currentDTD.empty())
    return KXXMLComplexElement::childDTD(currentDTD);
  // Called only to store the name; its answer is dropped.
  KXXMLComplexElement::childDTD(currentDTD);
  return "cssRule";
}

void KXCSSRule::print(std::ostream &out) const {
  beforePrint(out);
  out << selector_ << '{';
  KXXMLPrintChildrenThenClose(*this, out, false, closeBlock);
}

// ---- KXCSSProperty ----

KXCSSProperty::KXCSSProperty(const std::string &declaration, bool nameOnly)
    : KXXMLComplexElement("cssproperty", false, true) {
  if (nameOnly) {
    if (declaration.empty())
      throw KXException("CSS property must have a name", __LINE__, kSource);
    name_ = Trim(declaration, kDeclarationTrim);
    return;
  }
  // Only the first colon splits, so "background: url(a:b);" gives the name "background" and the
  // value "url(a:b)".
  const std::size_t colon = declaration.find(':');
  if (colon == std::string::npos)
    throw KXException("CSS property not well formed (missing ':').", __LINE__, kSource);
  name_ = Trim(declaration.substr(0, colon), " ");
  value_ = Trim(declaration.substr(colon + 1), kDeclarationTrim);
}

KXCSSProperty::~KXCSSProperty() = default;

void KXCSSProperty::childAdded(KXXMLComplexElement *) {
  throw KXException("no childs possible", __LINE__, kSource);
}

void KXCSSProperty::print(std::ostream &out) const {
  // Returning here also skips beforePrint, so an empty declaration leaves no trace in the output.
  if (value_.empty())
    return;
  beforePrint(out);
  out << name_ << ": " << value_ << ';';
}

const std::string &KXCSSProperty::propertyName() const { return name_; }

bool KXCSSProperty::isValueEmpty() const { return value_.empty(); }

const std::string &KXCSSProperty::setValue(const std::string &value) {
  // Stored as given, without the constructor's trimming; print adds its own ";", so "red;" would
  // come out with two.
  value_ = value;
  return value_;
}
