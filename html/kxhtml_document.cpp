// The HTML page and its html element.
#include "html/kxhtml_document.h"

#include "core/kxexception.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

// The first generic element named name at or below root, in the order findElementsByName lists
// them (pre-order, document order). It stops at the first match, so reaching the head or body of
// a large page costs only what lies before it.
KXXMLGenericElement *firstByName(KXXMLComplexElement &root, const std::string &name) {
  std::vector<KXXMLComplexElement *> pending{&root};
  while (!pending.empty()) {
    KXXMLComplexElement *element = pending.back();
    pending.pop_back();
    if (element == nullptr)
      throw KXException("Nullelement", __LINE__, "src");
    KXXMLGenericElement *generic = element->asGenericElement();
    if (generic != nullptr && element->tagName() == name)
      return generic;
    const auto &children = element->childNodes();
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      pending.push_back(child->get());
  }
  return nullptr;
}

// The skeleton element named name: root's first direct generic child of that name, else the first
// at or below root. The direct children come first so that the body of a page is found without
// walking through its whole head; a page whose own children lack the name (a head or body read
// nested in another element) is still searched through.
KXXMLGenericElement *skeletonElement(KXXMLComplexElement &root, const std::string &name) {
  for (const auto &child : root.childNodes()) {
    if (child != nullptr && child->tagName() == name && child->asGenericElement() != nullptr)
      return child->asGenericElement();
  }
  return firstByName(root, name);
}

KXXMLGenericElement *placeIn(KXXMLComplexElement *parent,
                             std::unique_ptr<KXXMLComplexElement> element) {
  if (parent == nullptr)
    return nullptr;
  KXXMLComplexElement *appended = KXHTML_AppendOwned(*parent, std::move(element));
  return appended == nullptr ? nullptr : appended->asGenericElement();
}

} // namespace

KXHTML_html2::KXHTML_html2() : KXHTML_ElementType0("html") {}

KXHTML_html2::~KXHTML_html2() = default;

KXHTML_head2 *KXHTML_html2::head() {
  if (KXXMLGenericElement *found = skeletonElement(*this, "head"))
    return dynamic_cast<KXHTML_head2 *>(found);
  auto created = std::make_unique<KXHTML_head2>();
  KXHTML_head2 *head = created.get();
  prependChild(created.release());
  return head;
}

KXHTML_body2 *KXHTML_html2::body() {
  if (KXXMLGenericElement *found = skeletonElement(*this, "body"))
    return dynamic_cast<KXHTML_body2 *>(found);
  auto created = std::make_unique<KXHTML_body2>();
  KXHTML_body2 *body = created.get();
  KXHTML_AppendOwned(*this, std::move(created));
  return body;
}

void KXHTML_html2::setLanguage(const std::string &lang) {
  setAttribute("lang", lang);
  KXXMLGenericElementList metas;
  findElementsByName("meta", metas, -1);
  for (KXXMLGenericElement *meta : metas) {
    if (meta->hasAttributeValue("http-equiv", "language"))
      meta->setAttribute("content", lang);
    if (meta->hasAttributeValue("name", "description"))
      meta->setAttribute("lang", lang);
  }
}

KXHTML_Document2::KXHTML_Document2() : KXHTML_BaseElement2("HTMLDocument") {
  KXHTML_html2 *root = html();
  placeIn(root == nullptr ? nullptr : root->head(),
          std::make_unique<KXHTML_meta2>("charset=\"utf-8\""));
}

KXHTML_Document2::KXHTML_Document2(const std::string &title) : KXHTML_BaseElement2("HTMLDocument") {
  addToHead(std::make_unique<KXHTML_meta2>("charset=\"utf-8\"").release());
  auto titleElement = std::make_unique<KXHTML_title2>();
  KXHTML_AppendOwned(*titleElement, std::make_unique<KXHTML_text2>(title));
  addToHead(titleElement.release());
}

KXHTML_Document2::KXHTML_Document2(const char *title)
    : KXHTML_Document2(std::string(title == nullptr ? "" : title)) {}

KXHTML_Document2::KXHTML_Document2(bool) : KXHTML_BaseElement2("HTMLDocument") {}

KXHTML_Document2::~KXHTML_Document2() = default;

void KXHTML_Document2::print(std::ostream &out) const {
  beforePrint(out);
  KXXMLPrintChildrenThenClose(*this, out, false,
                              [](const KXXMLComplexElement &, std::ostream &, bool) {});
}

KXHTML_html2 *KXHTML_Document2::html() {
  if (skeletonElement(*this, "HTMLDoctype") == nullptr)
    prependChild(std::make_unique<KXHTML_Doctype2>("html").release());
  if (KXXMLGenericElement *found = skeletonElement(*this, "html"))
    return dynamic_cast<KXHTML_html2 *>(found);
  auto created = std::make_unique<KXHTML_html2>();
  KXHTML_html2 *root = created.get();
  KXHTML_AppendOwned(*this, std::move(created));
  return root;
}

KXXMLGenericElement *KXHTML_Document2::addToHead(KXXMLComplexElement *element) {
  std::unique_ptr<KXXMLComplexElement> owned(element);
  KXHTML_html2 *root = html();
  return placeIn(root == nullptr ? nullptr : root->head(), std::move(owned));
}

KXXMLGenericElement *KXHTML_Document2::addToBody(KXXMLComplexElement *element) {
  std::unique_ptr<KXXMLComplexElement> owned(element);
  KXHTML_html2 *root = html();
  return placeIn(root == nullptr ? nullptr : root->body(), std::move(owned));
}

KXHTML_div2 *KXHTML_Document2::addDiv(const std::string &id) {
  return dynamic_cast<KXHTML_div2 *>(addToBody(std::make_unique<KXHTML_div2>(id, false).release()));
}

KXHTML_p2 *KXHTML_Document2::addP() {
  return dynamic_cast<KXHTML_p2 *>(addToBody(std::make_unique<KXHTML_p2>().release()));
}

KXHTML_h22 *KXHTML_Document2::addH2() {
  return dynamic_cast<KXHTML_h22 *>(addToBody(std::make_unique<KXHTML_h22>().release()));
}

KXHTML_h32 *KXHTML_Document2::addH3() {
  return dynamic_cast<KXHTML_h32 *>(addToBody(std::make_unique<KXHTML_h32>().release()));
}

KXHTML_hr2 *KXHTML_Document2::addHr() {
  return dynamic_cast<KXHTML_hr2 *>(addToBody(std::make_unique<KXHTML_hr2>().release()));
}

KXHTML_pre2 *KXHTML_Document2::addPre() {
  return dynamic_cast<KXHTML_pre2 *>(addToBody(std::make_unique<KXHTML_pre2>().release()));
}

KXHTML_script2 *KXHTML_Document2::addScript(const std::string &src, const std::string &script) {
  return dynamic_cast<KXHTML_script2 *>(
      addToBody(std::make_unique<KXHTML_script2>(src, script).release()));
}
