// The HTML text node and the doctype node.
#pragma once

#include "html/kxhtml_baseelement.h"

#include <ostream>
#include <string>

// A run of HTML source text ("xmltext"), written exactly as stored: no tag, no escaping, no line
// break. Text from outside the program that is meant to be shown as text must go through
// HtmlEscape before it becomes a node's text. Takes no children (emptyElement) and has
// newlineBefore false, so it stands inline with its neighbours.
class KXHTML_text2 : public KXHTML_BaseElement2 {
public:
  KXHTML_text2();
  explicit KXHTML_text2(const std::string &text);
  ~KXHTML_text2() override;

  // The text, without the beforePrint hook (the inner-text walk).
  void writeText(std::ostream &out) const override;
  // beforePrint, then the text.
  void print(std::ostream &out) const override;
  bool isText() const override;

  // ---- virtual operations appended by this class, in their fixed order ----

  // Appends the text to the node's text.
  virtual void appendText(const std::string &text);

  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// The document type declaration ("HTMLDoctype"), printed as "<!DOCTYPE " text ">" and a line
// feed. Not an HTML element: it has no id, class or style.
class KXHTML_Doctype2 : public KXXMLGenericElement {
public:
  explicit KXHTML_Doctype2(const std::string &text);
  ~KXHTML_Doctype2() override;

  void print(std::ostream &out) const override;

  const std::string &text() const { return text_; }

private:
  std::string text_;
};
