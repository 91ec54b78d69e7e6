// The style attribute of HTML elements: CSS declarations kept one by one, keyed by name.
#pragma once

#include "markup/kxcsselements.h"
#include "markup/kxxmlattribute.h"

#include <map>
#include <memory>
#include <ostream>
#include <string>

// Keeps the declarations of an element's style as KXCSSProperty objects in an ordered map keyed by
// declaration name (byte-wise, so case matters). Setting from text parses and merges into what is
// held; printing writes the declarations with a value in name order ("color: red;display: none;").
// The attribute counts as set while it holds at least one declaration, even one without a value.
class KXStyleAttribute : public KXXMLComplexAttribute2 {
public:
  KXStyleAttribute();
  ~KXStyleAttribute() override;

  bool isSet() const override;
  // The declarations whose value is not empty, in name order, with nothing between them.
  void print(std::ostream &out) const override;
  // Splits the text at ";" and each piece at ":" and stores each "name: value" piece under its
  // name, replacing a declaration of that name; empty pieces are skipped. A piece with no ":" or
  // more than one (also one ending in its only ":") throws KXException "style syntax wrong at: >"
  // + text + "< "; the pieces before it stay stored. Answers an empty text.
  const std::string &set(const std::string &text) override;
  // Null or empty does nothing; otherwise set(text) of the same characters.
  const char *set(const char *text) override;

  // ---- virtual operations appended by this class, in their fixed order ----

  // The same as set(text).
  virtual void setFromText(const std::string &text);
  // The declaration stored under the name (trimmed as KXCSSProperty trims a name); when there is
  // none, a new one with an empty value is stored and answered. An empty name throws "CSS property
  // must have a name" and stores nothing. The attribute keeps ownership; the pointer stays valid
  // until the entry is replaced or the attribute is destroyed.
  virtual KXCSSProperty *property(const std::string &name);

  std::size_t declarationCount() const {
    return declarations_ == nullptr ? 0 : declarations_->size();
  }

private:
  using Declarations = std::map<std::string, std::unique_ptr<KXCSSProperty>>;

  void _store(std::unique_ptr<KXCSSProperty> declaration);

  // Made with the first declaration: most elements never have a style.
  std::unique_ptr<Declarations> declarations_;
};
