// The special node classes of the XML model: document root, processing instruction, declaration,
// comment, text and whitespace. (The two general printers live in kxxmlnodes.cpp as well.)
#pragma once

#include "markup/kxxmlelement.h"

#include <ostream>
#include <string>

// Writes the text as `out << text` does, straight into the stream's buffer where that gives the
// same result (printers of node classes use it for their texts).
void KXXMLWriteText(std::ostream &out, const std::string &text);

// The document root ("xmldocument"): prints its children one after the other, with no tag and
// no line breaks.
class KXXML_Document2 : public KXXMLGenericElement {
public:
  KXXML_Document2();
  ~KXXML_Document2() override;
  void print(std::ostream &out) const override;
};

// A processing instruction ("procinst"): "<?" text "?>"; the text is target and data together.
class KXXML_ProcInst2 : public KXXMLGenericElement {
public:
  explicit KXXML_ProcInst2(const std::string &text);
  ~KXXML_ProcInst2() override;
  void print(std::ostream &out) const override;

  std::string &text() { return text_; }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// The XML declaration (tag "procinst"): "<?xml " text "?>"; the text holds the pseudo-attributes.
class KXXML_Declaration2 : public KXXML_ProcInst2 {
public:
  explicit KXXML_Declaration2(const std::string &text);
  ~KXXML_Declaration2() override;
  void print(std::ostream &out) const override;
};

// A comment ("comment"): "<!--" text "-->".
class KXXML_Comment2 : public KXXMLGenericElement {
public:
  explicit KXXML_Comment2(const std::string &text);
  ~KXXML_Comment2() override;
  void print(std::ostream &out) const override;

  std::string &text() { return text_; }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// A run of text ("xmltext"), held and printed in markup form. Not a text node in the sense of
// isText (only the HTML text node is).
class KXXMLGenericText : public KXXMLGenericElement {
public:
  explicit KXXMLGenericText(const std::string &text);
  ~KXXMLGenericText() override;
  void print(std::ostream &out) const override;

  std::string &text() { return text_; }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// A run of white space ("xmlwhitespace"), printed as held.
class KXXMLGenericWhitespace : public KXXMLGenericElement {
public:
  explicit KXXMLGenericWhitespace(const std::string &text);
  ~KXXMLGenericWhitespace() override;
  void print(std::ostream &out) const override;

  std::string &text() { return text_; }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};
