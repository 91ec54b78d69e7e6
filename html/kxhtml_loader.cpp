// KXDTDLoader: reading markup into elements and HTML pages through a reader of its own per call.
#include "html/kxhtml_loader.h"

#include "core/kxescape.h"
#include "core/kxexception.h"
#include "markup/kxdtdsource.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

constexpr char kHTMLDocumentType[] = "html";
constexpr char kDoctypeTag[] = "HTMLDoctype";
constexpr char kHtmlTag[] = "html";
constexpr char kCreateFailure[] = "error while creating HTML element";

// Takes the first child of the top that a tag or doctype made out of the tree. The top is
// destroyed with its reader, so the element must not point back at it.
KXXMLComplexElement *takeFirstElement(KXXMLGenericElement &top) {
  for (const auto &child : top.childNodes()) {
    KXXMLComplexElement *candidate = child.get();
    if (candidate == nullptr || !candidate->newlineBefore())
      continue;
    top.removeChild(candidate);
    candidate->setParent(nullptr);
    return candidate;
  }
  return nullptr;
}

// The first node named tag among the nodes, taken out of the top; null when there is none.
KXXMLComplexElement *takeNamed(KXXMLGenericElement &top, std::vector<KXXMLComplexElement *> &nodes,
                               const std::string &tag) {
  for (auto node = nodes.begin(); node != nodes.end(); ++node) {
    if (*node == nullptr || (*node)->tagName() != tag)
      continue;
    KXXMLComplexElement *taken = *node;
    nodes.erase(node);
    top.removeChild(taken);
    taken->setParent(nullptr);
    return taken;
  }
  return nullptr;
}

// Puts the parsed doctype and html element in place of the document's own.
void adoptPage(KXDTDElementReader &reader, KXHTML_Document2 &document) {
  KXXMLGenericElement *top = reader.parse(kHTMLDocumentType, false);
  std::vector<KXXMLComplexElement *> parsed;
  for (const auto &child : top->childNodes())
    parsed.push_back(child.get());
  document.html();
  KXXMLGenericElementList own;
  document.childElements(own);
  for (KXXMLGenericElement *existing : own) {
    const std::string &tag = existing->tagName();
    if (tag == kDoctypeTag) {
      std::unique_ptr<KXXMLComplexElement> doctype(takeNamed(*top, parsed, kDoctypeTag));
      if (doctype != nullptr && document.replaceChild(existing, doctype.get()))
        doctype.release();
    } else if (tag == kHtmlTag) {
      std::unique_ptr<KXXMLComplexElement> html(takeNamed(*top, parsed, kHtmlTag));
      if (html != nullptr && document.replaceChild(existing, html.get()))
        html.release();
      break;
    }
  }
}

void loadPage(KXDTDElementReader &reader, KXHTML_Document2 *document) {
  if (document == nullptr)
    return;
  std::string error;
  try {
    adoptPage(reader, *document);
  } catch (const KXException &failure) {
    error = failure.what();
  } catch (...) {
  }
  if (error.empty())
    return;
  try {
    KXHTML_pre2 *pre = document->addPre();
    // The message quotes pieces of the input, which must show as text, not act as markup.
    if (pre != nullptr)
      KXHTML_AppendOwned(*pre, std::make_unique<KXHTML_text2>(HtmlEscape(error)));
  } catch (...) {
  }
}

} // namespace

KXDTDLoader::KXDTDLoader() = default;

KXDTDLoader::~KXDTDLoader() = default;

KXXMLComplexElement *KXDTDLoader::readXMLStream(std::istream *stream, const std::string &dtdName,
                                                std::string &error) {
  try {
    KXXMLComplexElement::checkNotNull(stream);
    KXDTDElementReaderStream reader(stream);
    return takeFirstElement(*reader.parse(dtdName, false));
  } catch (const KXException &failure) {
    error = failure.what();
  } catch (...) {
  }
  return nullptr;
}

std::string KXDTDLoader::createHTMLElement(const std::string &html, KXXMLGenericElement *&result) {
  std::string error;
  result = nullptr;
  try {
    std::istringstream stream(html);
    std::unique_ptr<KXXMLComplexElement> element(readXMLStream(&stream, kHTMLDocumentType, error));
    if (element != nullptr && element->asGenericElement() != nullptr)
      result = element.release()->asGenericElement();
  } catch (...) {
    error += kCreateFailure;
    result = nullptr;
  }
  return error;
}

bool KXDTDLoader::loadHTMLFile(const std::string &path, KXHTML_Document2 *document) {
  try {
    // A file that does not open leaves the stream failed, which the parse reports.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    KXDTDElementReaderStream reader(&file);
    loadPage(reader, document);
  } catch (...) {
  }
  return true;
}

bool KXDTDLoader::loadHTMLText(const std::string &html, KXHTML_Document2 *document) {
  try {
    KXDTDElementReaderString reader(&html, 0);
    loadPage(reader, document);
  } catch (...) {
  }
  return true;
}

KXXMLComplexElement *KXDTDLoader::readElementFromString(const std::string *text, std::size_t start,
                                                        std::size_t *end,
                                                        const std::string &dtdName,
                                                        std::string &error, bool onlyOne) {
  try {
    KXXMLComplexElement::checkNotNull(text);
    KXDTDElementReaderString reader(text, start);
    KXXMLComplexElement *element = takeFirstElement(*reader.parse(dtdName, onlyOne));
    if (element != nullptr && end != nullptr)
      *end = reader.position();
    return element;
  } catch (const KXException &failure) {
    error = failure.what();
  } catch (...) {
  }
  return nullptr;
}

KXXMLGenericElement *KXDTDLoader::copyElement(const KXXMLComplexElement *element) {
  if (element == nullptr)
    return nullptr;
  try {
    std::ostringstream printed;
    element->print(printed);
    const std::string text = printed.str();
    std::size_t end = 0;
    std::string error;
    std::unique_ptr<KXXMLComplexElement> copy(
        readElementFromString(&text, 0, &end, kHTMLDocumentType, error, false));
    if (copy == nullptr || copy->asGenericElement() == nullptr)
      return nullptr;
    return copy.release()->asGenericElement();
  } catch (...) {
  }
  return nullptr;
}
