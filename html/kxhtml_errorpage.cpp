// The not-found page, the reload form and its child-frame page.
#include "html/kxhtml_errorpage.h"

#include <memory>
#include <sstream>

namespace {

// Builds a not-found page and a reload form with its child-frame page, all in their constructors.
// The last two work as a pair: the form stands in the parent page with a submit button under a
// fixed id, and the child page's script looks that id up in its parent and clicks it. The standard
// not-found page is rendered once and kept as text.
constexpr bool kBareDocument = true;
// The script below spells this id out again, so change both together or the click finds no button.
constexpr char kReloadButtonId[] = "vorkareloadbutton";
constexpr char kPressReloadScript[] =
    "parent.document.getElementById('vorkareloadbutton').click();";

} // namespace

KXHTML_ErrorMsg404::KXHTML_ErrorMsg404(const std::string &title, const std::string &bodyText,
                                       const std::string &href, const std::string &linkText)
    : KXHTML_Document2(kBareDocument) {
  auto titleElement = std::make_unique<KXHTML_title2>();
  KXHTML_AppendOwned(*titleElement, std::make_unique<KXHTML_text2>(title));
  // On the bare document this call first makes doctype, html and head, without a charset meta.
  addToHead(titleElement.release());
  addToBody(std::make_unique<KXHTML_text2>(bodyText).release());
  addToBody(std::make_unique<KXHTML_br2>().release());
  addToBody(std::make_unique<KXHTML_a2>(href, linkText).release());
}

KXHTML_ErrorMsg404::~KXHTML_ErrorMsg404() = default;

const std::string &KXHTML_ErrorMsg404::standardText() {
  // Concurrent first callers wait for one to finish; if building throws, the next call tries
  // again.
  static const std::string text = [] {
    const KXHTML_ErrorMsg404 page(KXHTML_NOT_FOUND_TITLE, KXHTML_NOT_FOUND_BODY,
                                  KXHTML_NOT_FOUND_HREF, KXHTML_NOT_FOUND_LINK_TEXT);
    std::ostringstream out;
    page.print(out);
    return out.str();
  }();
  return text;
}

KXHTMLReloadPost::KXHTMLReloadPost(const std::string &action, const std::string &id)
    : KXHTML_form2(action, "POST") {
  setStyle("visibility: collapse;");
  KXHTML_AppendOwned(*this,
                     std::make_unique<KXHTML_input2_button>(kReloadButtonId, "reload", "reload"));
  if (!id.empty())
    KXHTML_AppendOwned(*this, std::make_unique<KXHTML_input2_hidden>("", id, "vorkaid"));
  KXHTML_AppendOwned(
      *this, std::make_unique<KXHTML_input2_hidden>("", "vorkareloadcommand", "vorkacommand"));
}

KXHTMLReloadPost::~KXHTMLReloadPost() = default;

KXHTMLReloadPostFromChild::KXHTMLReloadPostFromChild() {
  addToBody(std::make_unique<KXHTML_script2>("", kPressReloadScript).release());
}

KXHTMLReloadPostFromChild::~KXHTMLReloadPostFromChild() = default;
