// The HTML base element with id, class and style, and the six element families built on it.
#pragma once

#include "html/kxhtml_styleattribute.h"
#include "markup/kxxmlattribute.h"
#include "markup/kxxmlelement.h"

#include <memory>
#include <sstream>
#include <string>

class KXHTML_text2;
class KXHTML_div2;
class KXHTML_p2;
class KXHTML_button2;
class KXHTML_form2;
class KXHTML_select2;
class KXHTML_input2_hidden;
class KXHTML_input2_button;
class KXHTML_hr2;
class KXHTML_span2;
class KXHTML_option2;

// The name a tag class builds its base element part under before its families set the tag.
inline constexpr char KXHTML_PLACEHOLDER_TAG[] = "htmlbaseelement";

// Base of every HTML element: a generic element that always carries the attributes "id", "class"
// and "style" (registered in that order, printed in name order and only while set), prints an end
// tag even without children (closeWhenEmpty false) and can write itself as HTML text and as a
// script that re-creates it in the browser. Any HTML element may be deleted through a pointer to
// any of its bases.
class KXHTML_BaseElement2 : public KXXMLGenericElement {
public:
  // newlineBefore true, emptyElement and closeWhenEmpty false.
  explicit KXHTML_BaseElement2(const std::string &name);
  // Both flags are stored as given (closeWhenEmpty is not combined with emptyElement).
  KXHTML_BaseElement2(const std::string &name, bool emptyElement, bool closeWhenEmpty);
  ~KXHTML_BaseElement2() override;

  // ---- virtual operations appended by this class, in their fixed order ----

  // The element's own print, whole, with nothing added or removed. Exceptions of a print pass on.
  virtual std::string toHTML() const;
  // A block that creates the element in the browser with its set attributes (name order) and its
  // children as inner HTML, and appends it to the page's body. Every text inside a quoted string
  // goes through ScriptEscape, and "</" is written "<\/" so that the block can stand inside a
  // script element. Reads the element and changes nothing.
  virtual std::string toJavaScript() const;

  // Sets the id and marks it set; an empty text gives a set, empty id.
  void setId(const std::string &id);
  // KXStyleAttribute::set: merges the declarations, throws on a malformed piece.
  void setStyle(const std::string &style);

  KXXMLStringKXAttribute &id() { return id_; }
  const KXXMLStringKXAttribute &id() const { return id_; }
  KXXMLStringKXAttribute &htmlClass() { return class_; }
  const KXXMLStringKXAttribute &htmlClass() const { return class_; }
  KXStyleAttribute &style() { return style_; }
  const KXStyleAttribute &style() const { return style_; }

protected:
  // The part a tag class builds first: named KXHTML_PLACEHOLDER_TAG, both flags false.
  KXHTML_BaseElement2();
  // The families set the class's tag through this.
  void _setTag(const std::string &tag) { setTagName(tag); }

private:
  static constexpr std::size_t kStandardAttributes = 3;

  KXXMLStringKXAttribute id_;
  KXXMLStringKXAttribute class_;
  KXStyleAttribute style_;
  // The attribute map's forwarding objects for the three (in name order), kept in the element,
  // and room for the map to note them until it makes their entries.
  KXXMLComplexAttributeProxy2 standardProxies_[kStandardAttributes] = {
      KXXMLComplexAttributeProxy2(&class_), KXXMLComplexAttributeProxy2(&id_),
      KXXMLComplexAttributeProxy2(&style_)};
  alignas(void *) unsigned char attributeSeed_[KXXMLAttributeMap::kSeedSize];
};

// Appends child to parent, which owns it from then on; when parent refuses it (a void element) the
// child is deleted, so the caller never keeps it. A child that a childAdded hook refuses stays in
// parent, as the element model does. Exceptions pass on. Answers appendChild's result.
KXXMLComplexElement *KXHTML_AppendOwned(KXXMLComplexElement &parent,
                                        std::unique_ptr<KXXMLComplexElement> child);

// An element written with an end tag.
class KXHTML_ElementType0 : public virtual KXHTML_BaseElement2 {
public:
  explicit KXHTML_ElementType0(const std::string &tag);
  ~KXHTML_ElementType0() override;
};

// An element whose end tag HTML lets one omit; printed exactly like KXHTML_ElementType0.
class KXHTML_ElementType1 : public virtual KXHTML_BaseElement2 {
public:
  explicit KXHTML_ElementType1(const std::string &tag);
  ~KXHTML_ElementType1() override;
};

// A void element: printed as one self-closed tag; appendChild throws "child elements not allowed
// for " + tag.
class KXHTML_ElementType2 : public virtual KXHTML_BaseElement2 {
public:
  explicit KXHTML_ElementType2(const std::string &tag);
  ~KXHTML_ElementType2() override;
};

// Mixin of elements that take pieces of text.
class KXHTML_ElementType0A : public virtual KXHTML_BaseElement2 {
public:
  explicit KXHTML_ElementType0A(const std::string &tag);
  ~KXHTML_ElementType0A() override;

  // Appends one text node holding exactly the text and answers it; the element owns the node.
  // Exceptions of appendChild pass on (the node is then not kept).
  KXHTML_text2 *appendText(const std::string &text);

private:
  // Present only while appendText runs.
  std::unique_ptr<std::ostringstream> textStream_;
};

// Mixin of containers: each add operation makes one new element, appends it as the last child and
// answers it typed as its class (null when appendChild answered something else). The element owns
// the new child. These operations are defined with the form classes (kxhtml_forms.cpp), which
// several of them build.
class KXHTML_ElementType0B : public virtual KXHTML_BaseElement2 {
public:
  explicit KXHTML_ElementType0B(const std::string &tag);
  ~KXHTML_ElementType0B() override;

  KXHTML_div2 *addDiv(const std::string &id, bool draggable);
  KXHTML_p2 *addP();
  KXHTML_button2 *addButton();
  KXHTML_form2 *addForm(const std::string &action, const std::string &method);
  KXHTML_select2 *addSelect(const std::string &id, const std::string &name);
  KXHTML_input2_hidden *addHidden(const std::string &id, const std::string &value,
                                  const std::string &name);
  KXHTML_input2_button *addSubmit(const std::string &id, const std::string &value,
                                  const std::string &name);
  KXHTML_hr2 *addHr();
  KXHTML_span2 *addSpan();
  KXHTML_option2 *addOption(const std::string &value, const std::string &text, bool selected);
};

// Marker mixin without data or operations.
class KXHTML_ElementType0C : public virtual KXHTML_BaseElement2 {
public:
  explicit KXHTML_ElementType0C(const std::string &tag);
  ~KXHTML_ElementType0C() override;
};
