// Style-sheet element classes: HTML comment markers, media queries, rules and declarations.
#pragma once

#include "markup/kxxmlelement.h"

#include <ostream>
#include <string>
#include <vector>

// "<!--" ... "-->" around style-sheet text ("csshtmlcomment"). Accepts what a style element
// accepts: text and whitespace nodes, comment markers, media queries and rules; anything else
// throws "child must be text" (the child stays inserted). Prints "<!--", the children, "-->".
class KXCSSHTMLComment : public KXXMLComplexElement {
public:
  KXCSSHTMLComment();
  ~KXCSSHTMLComment() override;
  void childAdded(KXXMLComplexElement *child) override;
  void print(std::ostream &out) const override;
};

// A media query ("cssmediaquery") holding rules. Accepts text and whitespace nodes, comment
// markers and rules; anything else throws "must be an CSS element". Prints the query text, "{",
// the children and "}".
class KXCSSMediaQuery : public KXXMLComplexElement {
public:
  explicit KXCSSMediaQuery(const std::string &query);
  ~KXCSSMediaQuery() override;
  void childAdded(KXXMLComplexElement *child) override;
  void print(std::ostream &out) const override;

  const std::string &query() const { return query_; }

private:
  std::string query_;
};

// A rule ("cssrule"): a selector and its declarations. Accepts text and whitespace nodes, comment
// markers and declarations; anything else throws "must be an CSS element". Prints the selector,
// "{", the children and "}".
class KXCSSRule : public KXXMLComplexElement {
public:
  explicit KXCSSRule(const std::string &selector);
  // Appends a declaration (name-and-value mode) for every non-empty text, in order; a malformed
  // text throws and leaves no object behind.
  KXCSSRule(const std::string &selector, const std::vector<std::string> &declarations);
  ~KXCSSRule() override;
  void childAdded(KXXMLComplexElement *child) override;
  // A non-empty name is stored and answered with "cssRule", so a rule's body is read with the
  // "cssRule" document type; an empty name answers the stored one.
  std::string childDTD(const std::string &currentDTD) override;
  void print(std::ostream &out) const override;

  const std::string &selector() const { return selector_; }

private:
  std::string selector_;
};

// A declaration ("cssproperty"): name and value; takes no children ("no childs possible").
// Prints name ": " value ";", or nothing at all while the value is empty.
class KXCSSProperty : public KXXMLComplexElement {
public:
  // nameOnly: the name is the text trimmed of space, ";", line feed, tab and carriage return
  // (an empty text throws "CSS property must have a name"). Otherwise the text must hold ":"
  // ("CSS property not well formed (missing ':')."): the name is the text before the first ":"
  // without surrounding spaces, the value the text after it trimmed as above.
  KXCSSProperty(const std::string &declaration, bool nameOnly);
  ~KXCSSProperty() override;
  void childAdded(KXXMLComplexElement *child) override;
  void print(std::ostream &out) const override;

  // ---- virtual operations appended by this class, in their fixed order ----
  virtual const std::string &propertyName() const;
  virtual bool isValueEmpty() const;
  // Replaces the value; answers the stored value.
  virtual const std::string &setValue(const std::string &value);

  const std::string &value() const { return value_; }

private:
  std::string name_;
  std::string value_;
};
