// Links, divisions, labels and buttons.
#include "html/kxhtml_links.h"

#include "html/kxhtml_text.h"

// Builds links, divisions, labels and buttons by passing the tag name to the base classes and
// registering member attributes by address. Registration does not depend on the arguments, so an
// attribute left unset can still be given a value later. Text given to a link or label becomes a
// child node.
KXHTML_a2::KXHTML_a2() : KXHTML_ElementType0("a") {
  registerAttribute("href", &href_);
  registerAttribute("name", &name_);
}

KXHTML_a2::KXHTML_a2(const std::string &href, const std::string &text) : KXHTML_a2() {
  href_.set(href);
  KXHTML_AppendOwned(*this, std::make_unique<KXHTML_text2>(text));
}

KXHTML_a2::~KXHTML_a2() = default;

KXHTML_div2::KXHTML_div2(const std::string &id, bool draggable)
    : KXHTML_ElementType0("div"), KXHTML_ElementType0A("div"), KXHTML_ElementType0B("div"),
      KXHTML_ElementType0C("div") {
  registerAttribute("onmousedown", &onmousedown_);
  if (draggable)
    onmousedown_.set(std::string(KXHTML_START_DRAG_SCRIPT));
  if (!id.empty())
    setId(id);
}

KXHTML_div2::~KXHTML_div2() = default;

KXHTML_label2::KXHTML_label2(const std::string &forId, const std::string &text)
    : KXHTML_ElementType0("label"), KXHTML_ElementType0A("label") {
  // Registered even when forId is empty: KXProgress builds its label that way and sets "for"
  // afterwards through attributeObject.
  registerAttribute("for", &for_);
  if (!forId.empty())
    for_.set(forId);
  if (!text.empty())
    appendText(text);
}

KXHTML_label2::~KXHTML_label2() = default;

KXHTML_button2::KXHTML_button2()
    : KXHTML_ElementType0("button"), KXHTML_ElementType0A("button"),
      KXHTML_ElementType0B("button") {}

KXHTML_button2::~KXHTML_button2() = default;
