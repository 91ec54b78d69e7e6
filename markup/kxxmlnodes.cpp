// The two general printers (with and without attributes) and the special node classes.
#include "markup/kxxmlnodes.h"

#include <cstring>
#include <streambuf>
#include <typeinfo>

namespace {

constexpr const char kQuoteReference[] = "&quot;";
constexpr std::streamsize kQuoteReferenceSize = sizeof(kQuoteReference) - 1;

// Writes text with every double quote as &quot;, so that a value can never end its quoted
// attribute early (values read from single-quoted markup may hold double quotes).
void writeQuoteEscaped(std::streambuf &target, const char *text, std::streamsize size) {
  const char *end = text + size;
  while (text < end) {
    const char *quote = static_cast<const char *>(std::memchr(text, '"', end - text));
    const char *runEnd = quote == nullptr ? end : quote;
    if (runEnd > text)
      target.sputn(text, runEnd - text);
    if (quote == nullptr)
      return;
    target.sputn(kQuoteReference, kQuoteReferenceSize);
    text = quote + 1;
  }
}

// A stream buffer that passes everything on to another one, double quotes as &quot;. Typed
// attributes print through a stream over it.
class QuoteEscapingBuffer : public std::streambuf {
public:
  explicit QuoteEscapingBuffer(std::streambuf *target) : target_(target) {}

protected:
  int_type overflow(int_type character) override {
    if (traits_type::eq_int_type(character, traits_type::eof()))
      return traits_type::not_eof(character);
    const char byte = traits_type::to_char_type(character);
    if (byte == '"')
      return target_->sputn(kQuoteReference, kQuoteReferenceSize) == kQuoteReferenceSize
                 ? character
                 : traits_type::eof();
    return target_->sputc(byte);
  }

  std::streamsize xsputn(const char *text, std::streamsize size) override {
    writeQuoteEscaped(*target_, text, size);
    return size;
  }

  int sync() override { return target_->pubsync(); }

private:
  std::streambuf *target_;
};

const KXXMLComplexAttribute2 *unwrapProxy(const KXXMLComplexAttribute2 *attribute) {
  for (int hops = 0; hops < 8; ++hops) {
    if (typeid(*attribute) != typeid(KXXMLComplexAttributeProxy2))
      return attribute;
    const KXXMLComplexAttribute2 *target =
        static_cast<const KXXMLComplexAttributeProxy2 *>(attribute)->target();
    if (target == nullptr)
      return attribute;
    attribute = target;
  }
  return attribute;
}

void writeString(std::ostream &out, const std::string &text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The value between the quotes of one set attribute. The plain text classes are written
// directly; any other class prints through a quote-escaping stream with the caller's format.
void writeAttributeValue(std::ostream &out, const KXXMLComplexAttribute2 &attribute) {
  const KXXMLComplexAttribute2 *target = unwrapProxy(&attribute);
  std::streambuf *buffer = out.rdbuf();
  if (buffer == nullptr || !out.good()) {
    attribute.print(out);
    return;
  }
  if (typeid(*target) == typeid(KXXMLGenericAttribute)) {
    const std::string &value = static_cast<const KXXMLGenericAttribute *>(target)->value();
    writeQuoteEscaped(*buffer, value.data(), static_cast<std::streamsize>(value.size()));
    return;
  }
  if (typeid(*target) == typeid(KXXMLStringKXAttribute)) {
    const std::string &value = static_cast<const KXXMLStringKXAttribute *>(target)->value();
    writeQuoteEscaped(*buffer, value.data(), static_cast<std::streamsize>(value.size()));
    return;
  }
  QuoteEscapingBuffer escaping(buffer);
  std::ostream escaped(&escaping);
  escaped.copyfmt(out);
  attribute.print(escaped);
  escaped.flush();
  if (!escaped.good())
    out.setstate(std::ios_base::badbit);
}

} // namespace

// ---- the general printers ----

void KXXMLComplexElement::_writeChildrenPlain(std::ostream &out) const {
  for (const auto &child : children_)
    if (child != nullptr)
      child->print(out);
}

void KXXMLComplexElement::print(std::ostream &out) const {
  KXXMLCheckStackReserve();
  beforePrint(out);
  out << '<';
  writeString(out, tagName_);
  if (emptyElement_ || (closeWhenEmpty_ && children_.empty())) {
    out << " />";
    return;
  }
  out << '>';
  _writeChildrenPlain(out);
  out << "</";
  writeString(out, tagName_);
  out << '>';
}

void KXXMLGenericElement::printAttributes(std::ostream &out) const {
  for (const auto &[name, attribute] : attributes_) {
    if (attribute == nullptr) {
      out << ' ';
      writeString(out, name);
      continue;
    }
    if (!attribute->isSet())
      continue;
    out << ' ';
    writeString(out, name);
    out << "=\"";
    writeAttributeValue(out, *attribute);
    out << '"';
  }
}

void KXXMLGenericElement::print(std::ostream &out) const {
  KXXMLCheckStackReserve();
  beforePrint(out);
  out << '<';
  writeString(out, tagName_);
  printAttributes(out);
  if (emptyElement_ || (closeWhenEmpty_ && children_.empty())) {
    out << " />";
    return;
  }
  out << '>';
  afterOpenTag(out);
  // A line break goes before a child only when it and the child before it both ask for one; the
  // opening tag counts as such a child. So elements stand on lines of their own while text runs
  // and the element after a text stay on one line.
  bool previous = true;
  for (const auto &child : children_) {
    if (child == nullptr)
      continue;
    const bool newline = child->newlineBefore();
    if (previous && newline)
      out << '\n';
    child->print(out);
    previous = newline;
  }
  beforeCloseTag(out);
  if (!children_.empty() && previous)
    out << '\n';
  out << "</";
  writeString(out, tagName_);
  out << '>';
}

// ---- KXXML_Document2 ----

KXXML_Document2::KXXML_Document2() : KXXMLGenericElement("xmldocument", false) {}

KXXML_Document2::~KXXML_Document2() = default;

void KXXML_Document2::print(std::ostream &out) const {
  KXXMLCheckStackReserve();
  beforePrint(out);
  for (const auto &child : childNodes())
    if (child != nullptr)
      child->print(out);
}

// ---- KXXML_ProcInst2 and KXXML_Declaration2 ----

KXXML_ProcInst2::KXXML_ProcInst2(const std::string &text)
    : KXXMLGenericElement("procinst", false), text_(text) {}

KXXML_ProcInst2::~KXXML_ProcInst2() = default;

void KXXML_ProcInst2::print(std::ostream &out) const {
  beforePrint(out);
  out << "<?";
  writeString(out, text_);
  out << "?>";
}

KXXML_Declaration2::KXXML_Declaration2(const std::string &text) : KXXML_ProcInst2(text) {}

KXXML_Declaration2::~KXXML_Declaration2() = default;

void KXXML_Declaration2::print(std::ostream &out) const {
  beforePrint(out);
  out << "<?xml ";
  writeString(out, text());
  out << "?>";
}

// ---- KXXML_Comment2 ----

KXXML_Comment2::KXXML_Comment2(const std::string &text)
    : KXXMLGenericElement("comment", false), text_(text) {}

KXXML_Comment2::~KXXML_Comment2() = default;

void KXXML_Comment2::print(std::ostream &out) const {
  beforePrint(out);
  out << "<!--";
  writeString(out, text_);
  out << "-->";
}

// ---- KXXMLGenericText and KXXMLGenericWhitespace ----

KXXMLGenericText::KXXMLGenericText(const std::string &text)
    : KXXMLGenericElement("xmltext", false), text_(text) {}

KXXMLGenericText::~KXXMLGenericText() = default;

void KXXMLGenericText::print(std::ostream &out) const {
  beforePrint(out);
  writeString(out, text_);
}

KXXMLGenericWhitespace::KXXMLGenericWhitespace(const std::string &text)
    : KXXMLGenericElement("xmlwhitespace", false), text_(text) {}

KXXMLGenericWhitespace::~KXXMLGenericWhitespace() = default;

void KXXMLGenericWhitespace::print(std::ostream &out) const {
  beforePrint(out);
  writeString(out, text_);
}
