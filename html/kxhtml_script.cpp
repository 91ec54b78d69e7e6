// Script and style elements, and the script and style-sheet text nodes.
#include "html/kxhtml_script.h"

#include "core/kxexception.h"
#include "markup/kxcsselements.h"
#include "markup/kxxmlnodes.h"

#include <cstddef>
#include <memory>

namespace {

// Only the start of the code is looked at for a script tag of its own.
constexpr std::size_t KXHTML_WRAP_TEST_LENGTH = 50;

// The casts accept derived classes too. A null child fails each cast, so childAdded throws for it.
bool isStyleSheetContent(const KXXMLComplexElement *child) {
  // Whitespace nodes are accepted as well, so a style block with line breaks between its rules
  // reads and prints back.
  return dynamic_cast<const KXXMLGenericText *>(child) != nullptr ||
         dynamic_cast<const KXXMLGenericWhitespace *>(child) != nullptr ||
         dynamic_cast<const KXCSSHTMLComment *>(child) != nullptr ||
         dynamic_cast<const KXCSSMediaQuery *>(child) != nullptr ||
         dynamic_cast<const KXCSSRule *>(child) != nullptr;
}

} // namespace

KXHTML_script2::KXHTML_script2() : KXHTML_ElementType0("script") {
  registerAttribute("src", &src_);
  registerAttribute("type", &type_);
  type_.set(std::string("text/javascript"));
}

KXHTML_script2::KXHTML_script2(const std::string &src, const std::string &script)
    : KXHTML_script2() {
  if (!src.empty())
    src_.set(src);
  // Passes false for wrap because this element prints its own tag and comment guards; wrapping
  // would nest a second script tag inside it.
  if (!script.empty())
    KXHTML_AppendOwned(*this, std::make_unique<KXJavaScriptHandler>(script, false));
}

KXHTML_script2::~KXHTML_script2() = default;

void KXHTML_script2::afterOpenTag(std::ostream &out) const { out << "\n<!--\n"; }

// Closes the comment that afterOpenTag opens, so the two must change together. The leading "//"
// keeps "-->" from being read as script code.
void KXHTML_script2::beforeCloseTag(std::ostream &out) const { out << "\n//-->\n"; }

KXHTML_style2::KXHTML_style2() : KXHTML_ElementType0("style") {
  registerAttribute("src", &src_);
  registerAttribute("type", &type_);
  type_.set(std::string("text/css"));
}

KXHTML_style2::KXHTML_style2(const std::string &src, const std::string &css) : KXHTML_style2() {
  if (!src.empty())
    src_.set(src);
  // A plain text node is among the kinds isStyleSheetContent accepts, so childAdded does not
  // reject it.
  if (!css.empty())
    KXHTML_AppendOwned(*this, std::make_unique<KXXMLGenericText>(css));
}

KXHTML_style2::~KXHTML_style2() = default;

void KXHTML_style2::childAdded(KXXMLComplexElement *child) {
  if (!isStyleSheetContent(child))
    throw KXException("must be an CSS element", __LINE__, "src");
}

std::string KXHTML_style2::childDTD(const std::string &currentDTD) {
  if (currentDTD.empty())
    return KXHTML_ElementType0::childDTD(currentDTD);
  // Called for its effect of storing the name; its answer is dropped. After childDTD("html") has
  // answered "css", childDTD("") answers "html".
  KXHTML_ElementType0::childDTD(currentDTD);
  return "css";
}

KXJavaScriptHandler::KXJavaScriptHandler(const std::string &code, bool wrap)
    : KXXMLGenericElement("JavaScript", true), text_(code) {
  if (!wrap)
    return;
  // substr stops at the end of shorter code, so empty code is fine here and gets wrapped. The
  // seven characters of "<script" must lie wholly within the first 50: a tag starting at index 43
  // is found, one at 44 is cut off and the code is wrapped.
  if (code.substr(0, KXHTML_WRAP_TEST_LENGTH).find("<script") != std::string::npos)
    return;
  text_ = "<script>\n<!--\n" + code + "\n//-->\n</script>";
}

KXJavaScriptHandler::~KXJavaScriptHandler() = default;

void KXJavaScriptHandler::print(std::ostream &out) const {
  beforePrint(out);
  out << text_;
}

// The wrapping done by the constructor is not repeated: plain code set here prints without script
// tags, even if the object was made with wrap.
void KXJavaScriptHandler::setText(const std::string &text) { text_ = text; }

KXCSSHandler::KXCSSHandler(const std::string &css) : KXXMLGenericElement("CSS", true), text_(css) {}

KXCSSHandler::~KXCSSHandler() = default;

void KXCSSHandler::print(std::ostream &out) const {
  // Runs ahead of the text, so whatever it writes comes before the style sheet.
  beforePrint(out);
  out << text_;
}

void KXCSSHandler::setText(const std::string &text) { text_ = text; }
