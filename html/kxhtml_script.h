// Script and style elements, and the text nodes that hold script and style-sheet text.
#pragma once

#include "html/kxhtml_baseelement.h"
#include "markup/kxxmlattribute.h"
#include "markup/kxxmlelement.h"

#include <ostream>
#include <string>

// A script element ("script") with member attributes "src" and "type" ("text/javascript" in every
// case). It prints its content between the comment guards "\n<!--\n" and "\n//-->\n", with or
// without children.
class KXHTML_script2 : public KXHTML_ElementType0 {
public:
  // What the tag table makes: type set, src unset, no children.
  KXHTML_script2();
  // src is set only when not empty; a non-empty script becomes one KXJavaScriptHandler child
  // (not wrapped).
  KXHTML_script2(const std::string &src, const std::string &script);
  ~KXHTML_script2() override;

  void afterOpenTag(std::ostream &out) const override;
  void beforeCloseTag(std::ostream &out) const override;

  KXXMLStringKXAttribute &src() { return src_; }
  KXXMLStringKXAttribute &type() { return type_; }

private:
  KXXMLStringKXAttribute src_;
  KXXMLStringKXAttribute type_;
};

// A style element ("style") with member attributes "src" and "type" ("text/css" in every case).
// It takes only style-sheet content: text and whitespace nodes, HTML comment markers, media
// queries and rules; and it has the reader read its content with the "css" document type.
class KXHTML_style2 : public KXHTML_ElementType0 {
public:
  // What the tag table makes: type set, src unset, no children.
  KXHTML_style2();
  // src is set only when not empty; a non-empty css becomes one KXXMLGenericText child.
  KXHTML_style2(const std::string &src, const std::string &css);
  ~KXHTML_style2() override;

  // Any other child (null too) throws KXException "must be an CSS element"; the child has been
  // linked in already and stays a child of this element.
  void childAdded(KXXMLComplexElement *child) override;
  // A non-empty name is stored as the element's document type name and answered with "css"; an
  // empty one answers the stored name.
  std::string childDTD(const std::string &currentDTD) override;

  KXXMLStringKXAttribute &src() { return src_; }
  KXXMLStringKXAttribute &type() { return type_; }

private:
  KXXMLStringKXAttribute src_;
  KXXMLStringKXAttribute type_;
};

// Script text ("JavaScript", newlineBefore true), printed exactly as stored: no tag, no attribute,
// no child.
class KXJavaScriptHandler : public KXXMLGenericElement {
public:
  // With wrap set and no "<script" (case-sensitive) in the first 50 characters of code, the text
  // is code inside "<script>\n<!--\n" ... "\n//-->\n</script>"; otherwise code itself.
  KXJavaScriptHandler(const std::string &code, bool wrap);
  ~KXJavaScriptHandler() override;

  void print(std::ostream &out) const override;

  // ---- virtual operations appended by this class, in their fixed order ----

  // Replaces the stored text.
  virtual void setText(const std::string &text);

  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// Style-sheet text ("CSS", newlineBefore true), printed exactly as stored.
class KXCSSHandler : public KXXMLGenericElement {
public:
  explicit KXCSSHandler(const std::string &css);
  ~KXCSSHandler() override;

  void print(std::ostream &out) const override;

  // ---- virtual operations appended by this class, in their fixed order ----

  // Replaces the stored text.
  virtual void setText(const std::string &text);

  const std::string &text() const { return text_; }

private:
  std::string text_;
};
