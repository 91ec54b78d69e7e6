// Head and embedded elements.
#include "html/kxhtml_head.h"

#include "html/kxhtml_text.h"

namespace {

// An empty value leaves the attribute unset instead of set to an empty string, so constructors can
// pass their default arguments straight through.
void setWhenGiven(KXXMLStringKXAttribute &attribute, const std::string &value) {
  if (!value.empty())
    attribute.set(value);
}

} // namespace

KXHTML_meta2::KXHTML_meta2(const std::string &attributes) : KXHTML_ElementType2("meta") {
  if (!attributes.empty())
    assignAttribute(attributes);
}

KXHTML_meta2::~KXHTML_meta2() = default;

KXHTML_link2::KXHTML_link2(const std::string &href) : KXHTML_ElementType2("link") {
  // The element is given the address of its own member, so type() and the attribute registered as
  // "type" are one object.
  registerAttribute("type", &type_);
  registerAttribute("rel", &rel_);
  registerAttribute("href", &href_);
  type_.set(std::string("text/css"));
  rel_.set(std::string("stylesheet"));
  setWhenGiven(href_, href);
}

KXHTML_link2::~KXHTML_link2() = default;

KXHTML_img2::KXHTML_img2(const std::string &src, const std::string &alt, const std::string &title)
    : KXHTML_ElementType2("img") {
  registerAttribute("src", &src_);
  registerAttribute("alt", &alt_);
  registerAttribute("title", &title_);
  // For example, the arguments "a.png", "" and "Logo" set src and title and leave alt registered
  // but unset.
  setWhenGiven(src_, src);
  setWhenGiven(alt_, alt);
  setWhenGiven(title_, title);
}

KXHTML_img2::~KXHTML_img2() = default;

KXHTML_iframe2::KXHTML_iframe2(const std::string &src, const std::string &width,
                               const std::string &height, const std::string &text)
    : KXHTML_ElementType0("iframe") {
  registerAttribute("src", &src_);
  registerAttribute("width", &width_);
  registerAttribute("height", &height_);
  setWhenGiven(src_, src);
  setWhenGiven(width_, width);
  setWhenGiven(height_, height);
  // Unlike the attributes, the text is not tested for being empty. The frame takes over the new
  // node.
  KXHTML_AppendOwned(*this, std::make_unique<KXHTML_text2>(text));
}

KXHTML_iframe2::~KXHTML_iframe2() = default;
