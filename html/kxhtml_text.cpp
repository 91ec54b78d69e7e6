// The HTML text node and the doctype node.
#include "html/kxhtml_text.h"

#include "markup/kxxmlnodes.h"

namespace {

const std::string &textTag() {
  static const std::string tag = "xmltext";
  return tag;
}

} // namespace

// Two leaf nodes that write their stored text unchanged: the text node bare, the doctype inside
// its declaration. Both print methods run beforePrint first, a step writeText leaves out.
KXHTML_text2::KXHTML_text2() : KXHTML_text2(std::string()) {}

KXHTML_text2::KXHTML_text2(const std::string &text)
    : KXHTML_BaseElement2(textTag(), true, false), text_(text) {
  setNewlineBefore(false);
}

KXHTML_text2::~KXHTML_text2() = default;

void KXHTML_text2::writeText(std::ostream &out) const { out << text_; }

void KXHTML_text2::print(std::ostream &out) const {
  beforePrint(out);
  KXXMLWriteText(out, text_);
}

bool KXHTML_text2::isText() const { return true; }

// Repeated calls grow one run: "a" and then "b" leave "ab".
void KXHTML_text2::appendText(const std::string &text) { text_ += text; }

KXHTML_Doctype2::KXHTML_Doctype2(const std::string &text)
    : KXXMLGenericElement("HTMLDoctype", true), text_(text) {}

KXHTML_Doctype2::~KXHTML_Doctype2() = default;

void KXHTML_Doctype2::print(std::ostream &out) const {
  beforePrint(out);
  out << "<!DOCTYPE " << text_ << ">\n";
}
