// The style attribute of HTML elements.
#include "html/kxhtml_styleattribute.h"

#include "core/kxexception.h"
#include "core/kxtext.h"

#include <vector>

// Keeps a style as separate declarations in a map ordered by name, so text set in several calls
// merges by name. set splits the text, rebuilds each piece and passes it to _store; property finds
// or makes an entry in the same map, and print walks it.
KXStyleAttribute::KXStyleAttribute() = default;

KXStyleAttribute::~KXStyleAttribute() = default;

bool KXStyleAttribute::isSet() const { return declarations_ != nullptr && !declarations_->empty(); }

void KXStyleAttribute::print(std::ostream &out) const {
  if (declarations_ == nullptr)
    return;
  for (const auto &entry : *declarations_) {
    const KXCSSProperty *declaration = entry.second.get();
    if (declaration == nullptr || declaration->isValueEmpty())
      continue;
    declaration->print(out);
  }
}

const std::string &KXStyleAttribute::set(const std::string &text) {
  for (const std::string &rawPiece : SplitTextN(text, ";", false)) {
    const std::string piece = Trim(rawPiece, " ");
    const std::vector<std::string> parts = SplitTextN(piece, ":", false);
    if (parts.empty())
      continue;
    if (parts.size() != 2)
      throw KXException("style syntax wrong at: >" + text + "< ", __LINE__, "src");
    // "color : red" is rebuilt as "color:red;", and KXCSSProperty trims the ";" off again.
    const std::string declaration = Trim(parts[0], " ") + ":" + Trim(parts[1], " ") + ";";
    _store(std::make_unique<KXCSSProperty>(declaration, false));
  }
  // The base gets only this call's text, while print reads the merged map.
  return KXXMLComplexAttribute2::set(text);
}

const char *KXStyleAttribute::set(const char *text) {
  if (text == nullptr || *text == '\0')
    return text;
  set(std::string(text));
  return text;
}

void KXStyleAttribute::setFromText(const std::string &text) { set(text); }

KXCSSProperty *KXStyleAttribute::property(const std::string &name) {
  // The declaration is built before the map is touched, so a refused name leaves no entry, and
  // the key is the name as the declaration holds it.
  auto declaration = std::make_unique<KXCSSProperty>(name, true);
  if (declarations_ != nullptr) {
    auto found = declarations_->find(declaration->propertyName());
    if (found != declarations_->end() && found->second != nullptr)
      return found->second.get();
  }
  KXCSSProperty *stored = declaration.get();
  _store(std::move(declaration));
  return stored;
}

void KXStyleAttribute::_store(std::unique_ptr<KXCSSProperty> declaration) {
  const std::string key = declaration->propertyName();
  if (declarations_ == nullptr)
    declarations_ = std::make_unique<Declarations>();
  (*declarations_)[key] = std::move(declaration);
}
