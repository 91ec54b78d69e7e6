// The HTML page: the document with its doctype, html, head and body skeleton.
#pragma once

#include "html/kxhtml_baseelement.h"
#include "html/kxhtml_head.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_script.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"

#include <ostream>
#include <string>

// The html element of a page. head and body are found among its children first, then in or below
// it (itself first, then in document order, only generic elements counting), and made on first
// use.
class KXHTML_html2 : public KXHTML_ElementType0 {
public:
  KXHTML_html2();
  ~KXHTML_html2() override;

  // The first element named "head"; when there is none, a new one inserted as the first child.
  // Null when the element found is not a KXHTML_head2.
  KXHTML_head2 *head();
  // The first element named "body"; when there is none, a new one appended as the last child.
  // Null when the element found is not a KXHTML_body2.
  KXHTML_body2 *body();
  // Sets "lang" here; then on every meta in or below, in document order: http-equiv "language"
  // gets "content" = lang, name "description" gets "lang" = lang (values compared exactly).
  void setLanguage(const std::string &lang);
};

// An HTML page in memory ("HTMLDocument", never written): it prints its children one after the
// other, normally the doctype and the html element. The skeleton is made lazily, so a page read
// from markup keeps its own and a page built in code gets one on first use.
//
// Every add operation takes ownership of the element handed to it, also when it fails: an
// element that cannot be placed (the page's first "html", "head" or "body" is an element of
// another class) is deleted and null is answered.
class KXHTML_Document2 : public KXHTML_BaseElement2 {
public:
  // Doctype, html and head holding <meta charset="utf-8" />; no body yet.
  KXHTML_Document2();
  // The same head, followed by a title holding the title as text.
  explicit KXHTML_Document2(const std::string &title);
  // Keeps a quoted title from choosing the bare form below.
  explicit KXHTML_Document2(const char *title);
  // The bare document without children; the flag only selects this form.
  explicit KXHTML_Document2(bool bare);
  ~KXHTML_Document2() override;

  // beforePrint, then each child's print with nothing before, between or after them.
  void print(std::ostream &out) const override;

  // The page's html element, with a doctype ("html") inserted first when the page has none and an
  // html element appended when it has none. Null when the first "html" is not a KXHTML_html2.
  KXHTML_html2 *html();
  // Appends the element to html()'s head() (or body()); answers it as a generic element, null when
  // it is none or could not be placed.
  KXXMLGenericElement *addToHead(KXXMLComplexElement *element);
  KXXMLGenericElement *addToBody(KXXMLComplexElement *element);

  // Each makes one new element, appends it through addToBody and answers it typed as its class.
  KXHTML_div2 *addDiv(const std::string &id); // not draggable
  KXHTML_p2 *addP();
  KXHTML_h22 *addH2();
  KXHTML_h32 *addH3();
  KXHTML_hr2 *addHr();
  KXHTML_pre2 *addPre();
  KXHTML_script2 *addScript(const std::string &src, const std::string &script);
};
