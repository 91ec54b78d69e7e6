// Links, divisions, labels and buttons.
#pragma once

#include "html/kxhtml_baseelement.h"
#include "markup/kxxmlattribute.h"

#include <string>

// The value a draggable division gives its "onmousedown"; the page supplies vorka_start_drag.
inline constexpr char KXHTML_START_DRAG_SCRIPT[] = "vorka_start_drag(this);";

// A hyperlink ("a") with member attributes "href" and "name".
class KXHTML_a2 : public KXHTML_ElementType0 {
public:
  // Registers href and name, sets nothing, no children (what the tag table makes).
  KXHTML_a2();
  // Sets href in every case (an empty one prints as an empty value) and appends one text node
  // holding text, also when it is empty.
  KXHTML_a2(const std::string &href, const std::string &text);
  ~KXHTML_a2() override;

  KXXMLStringKXAttribute &href() { return href_; }
  KXXMLStringKXAttribute &name() { return name_; }

private:
  KXXMLStringKXAttribute href_;
  KXXMLStringKXAttribute name_;
};

// A division ("div") with the member attribute "onmousedown", which is set only for a draggable
// division. The defaults make what the tag table makes.
class KXHTML_div2 : public KXHTML_ElementType0,
                    public KXHTML_ElementType0A,
                    public KXHTML_ElementType0B,
                    public KXHTML_ElementType0C {
public:
  // The id is set only when it is not empty.
  explicit KXHTML_div2(const std::string &id = std::string(), bool draggable = false);
  ~KXHTML_div2() override;

  KXXMLStringKXAttribute &onmousedown() { return onmousedown_; }

private:
  KXXMLStringKXAttribute onmousedown_;
};

// The label of a form control ("label") with the member attribute "for". The defaults make what
// the tag table makes.
class KXHTML_label2 : public KXHTML_ElementType0, public KXHTML_ElementType0A {
public:
  // for is set only when it is not empty; a non-empty text becomes one text child.
  explicit KXHTML_label2(const std::string &forId = std::string(),
                         const std::string &text = std::string());
  ~KXHTML_label2() override;

  KXXMLStringKXAttribute &forAttribute() { return for_; }

private:
  KXXMLStringKXAttribute for_;
};

// A button ("button"); no attribute set, no child.
class KXHTML_button2 : public KXHTML_ElementType0,
                       public KXHTML_ElementType0A,
                       public KXHTML_ElementType0B {
public:
  KXHTML_button2();
  ~KXHTML_button2() override;
};
