// The two general printers (with and without attributes) and the special node classes.
#include "markup/kxxmlnodes.h"

#include <cstring>
#include <streambuf>
#include <typeinfo>
#include <vector>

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

// The stream takes bytes straight into its buffer with the same result as through its own
// output operations: it is good, flushes nothing after each output and has no tied stream.
bool takesDirectly(std::ostream &out) {
  return out.good() && out.rdbuf() != nullptr && out.tie() == nullptr &&
         (out.flags() & std::ios_base::unitbuf) == 0;
}

void writeBytes(std::ostream &out, const char *text, std::size_t size) {
  if (takesDirectly(out)) {
    if (out.rdbuf()->sputn(text, static_cast<std::streamsize>(size)) !=
        static_cast<std::streamsize>(size))
      out.setstate(std::ios_base::badbit);
    return;
  }
  out.write(text, static_cast<std::streamsize>(size));
}

void writeString(std::ostream &out, const std::string &text) {
  writeBytes(out, text.data(), text.size());
}

// As `out << text` for a literal: padded through the stream while a field width is set.
template <std::size_t Size> void writeLiteral(std::ostream &out, const char (&text)[Size]) {
  if (out.width() != 0) {
    out << text;
    return;
  }
  writeBytes(out, text, Size - 1);
}

void writeChar(std::ostream &out, char character) {
  if (out.width() != 0) {
    out << character;
    return;
  }
  writeBytes(out, &character, 1);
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

namespace {

// The fixed tags of the nodes made most often, made once.
const std::string &textTag() {
  static const std::string tag = "xmltext";
  return tag;
}

const std::string &whitespaceTag() {
  static const std::string tag = "xmlwhitespace";
  return tag;
}

} // namespace

// ---- the printing walk ----

namespace {

// One element whose children are being printed.
struct PrintLevel {
  const KXXMLComplexElement *element;
  std::size_t nextChild;
  bool lineBreaks;
  bool previousAskedNewline;
  KXXMLPrintCloser closer;
};

// The walk running on this thread, and the child it is printing right now: a print of that child
// which asks for its children to be printed hands them to the walk instead.
struct PrintWalk {
  std::vector<PrintLevel> levels;
  const KXXMLComplexElement *printing = nullptr;
};

thread_local PrintWalk *activeWalk = nullptr;

// Makes a walk the thread's active one for its lifetime; the one it replaced comes back after.
class ActiveWalkScope {
public:
  explicit ActiveWalkScope(PrintWalk &walk) : outer_(activeWalk) { activeWalk = &walk; }
  ~ActiveWalkScope() { activeWalk = outer_; }
  ActiveWalkScope(const ActiveWalkScope &) = delete;
  ActiveWalkScope &operator=(const ActiveWalkScope &) = delete;

private:
  PrintWalk *outer_;
};

void closeNothing(const KXXMLComplexElement &, std::ostream &, bool) {}

} // namespace

void KXXMLPrintChildrenThenClose(const KXXMLComplexElement &element, std::ostream &out,
                                 bool lineBreaks, KXXMLPrintCloser closer) {
  PrintWalk *running = activeWalk;
  if (running != nullptr && running->printing == &element) {
    running->printing = nullptr;
    running->levels.push_back({&element, 0, lineBreaks, true, closer});
    return;
  }
  PrintWalk walk;
  ActiveWalkScope scope(walk);
  walk.levels.push_back({&element, 0, lineBreaks, true, closer});
  while (!walk.levels.empty()) {
    PrintLevel &level = walk.levels.back();
    const KXXMLComplexElement::Children &children = level.element->childNodes();
    if (level.nextChild == children.size()) {
      const PrintLevel done = level;
      walk.levels.pop_back();
      done.closer(*done.element, out, done.previousAskedNewline);
      continue;
    }
    const KXXMLComplexElement *child = children[level.nextChild++].get();
    if (child == nullptr)
      continue;
    if (level.lineBreaks) {
      // A line break goes before a child only when it and the child before it both ask for one;
      // the opening tag counts as such a child. So elements stand on lines of their own while
      // text runs and the element after a text stay on one line.
      const bool newline = child->newlineBefore();
      if (level.previousAskedNewline && newline)
        writeChar(out, '\n');
      level.previousAskedNewline = newline;
    }
    // The child's print may push a level of its own (level is not used after this).
    walk.printing = child;
    child->print(out);
    walk.printing = nullptr;
  }
}

// ---- the general printers ----

void KXXMLComplexElement::_closeComplex(const KXXMLComplexElement &element, std::ostream &out,
                                        bool) {
  writeLiteral(out, "</");
  writeString(out, element.tagName_);
  writeChar(out, '>');
}

void KXXMLComplexElement::_closeGeneric(const KXXMLComplexElement &element, std::ostream &out,
                                        bool lastChildAskedNewline) {
  element.beforeCloseTag(out);
  if (!element.children_.empty() && lastChildAskedNewline)
    writeChar(out, '\n');
  _closeComplex(element, out, lastChildAskedNewline);
}

void KXXMLComplexElement::print(std::ostream &out) const {
  beforePrint(out);
  writeChar(out, '<');
  writeString(out, tagName_);
  if (emptyElement_ || (closeWhenEmpty_ && children_.empty())) {
    writeLiteral(out, " />");
    return;
  }
  writeChar(out, '>');
  KXXMLPrintChildrenThenClose(*this, out, false, _closeComplex);
}

void KXXMLGenericElement::printAttributes(std::ostream &out) const {
  attributes_.visit([&out](const std::string &name, const KXXMLComplexAttribute2 *attribute) {
    if (attribute == nullptr) {
      writeChar(out, ' ');
      writeString(out, name);
      return;
    }
    if (!attribute->isSet())
      return;
    writeChar(out, ' ');
    writeString(out, name);
    writeLiteral(out, "=\"");
    writeAttributeValue(out, *attribute);
    writeChar(out, '"');
  });
}

void KXXMLGenericElement::print(std::ostream &out) const {
  beforePrint(out);
  writeChar(out, '<');
  writeString(out, tagName_);
  printAttributes(out);
  if (emptyElement_ || (closeWhenEmpty_ && children_.empty())) {
    writeLiteral(out, " />");
    return;
  }
  writeChar(out, '>');
  afterOpenTag(out);
  KXXMLPrintChildrenThenClose(*this, out, true, _closeGeneric);
}

// ---- KXXML_Document2 ----

KXXML_Document2::KXXML_Document2() : KXXMLGenericElement("xmldocument", false) {}

KXXML_Document2::~KXXML_Document2() = default;

void KXXML_Document2::print(std::ostream &out) const {
  beforePrint(out);
  KXXMLPrintChildrenThenClose(*this, out, false, closeNothing);
}

// ---- KXXML_ProcInst2 and KXXML_Declaration2 ----

KXXML_ProcInst2::KXXML_ProcInst2(const std::string &text)
    : KXXMLGenericElement("procinst", false), text_(text) {}

KXXML_ProcInst2::~KXXML_ProcInst2() = default;

void KXXML_ProcInst2::print(std::ostream &out) const {
  beforePrint(out);
  writeLiteral(out, "<?");
  writeString(out, text_);
  writeLiteral(out, "?>");
}

KXXML_Declaration2::KXXML_Declaration2(const std::string &text) : KXXML_ProcInst2(text) {}

KXXML_Declaration2::~KXXML_Declaration2() = default;

void KXXML_Declaration2::print(std::ostream &out) const {
  beforePrint(out);
  writeLiteral(out, "<?xml ");
  writeString(out, text());
  writeLiteral(out, "?>");
}

// ---- KXXML_Comment2 ----

KXXML_Comment2::KXXML_Comment2(const std::string &text)
    : KXXMLGenericElement("comment", false), text_(text) {}

KXXML_Comment2::~KXXML_Comment2() = default;

void KXXML_Comment2::print(std::ostream &out) const {
  beforePrint(out);
  writeLiteral(out, "<!--");
  writeString(out, text_);
  writeLiteral(out, "-->");
}

// ---- KXXMLGenericText and KXXMLGenericWhitespace ----

KXXMLGenericText::KXXMLGenericText(const std::string &text)
    : KXXMLGenericElement(textTag(), false), text_(text) {}

KXXMLGenericText::~KXXMLGenericText() = default;

void KXXMLWriteText(std::ostream &out, const std::string &text) {
  if (out.width() != 0) {
    out << text;
    return;
  }
  writeString(out, text);
}

void KXXMLGenericText::print(std::ostream &out) const {
  beforePrint(out);
  writeString(out, text_);
}

KXXMLGenericWhitespace::KXXMLGenericWhitespace(const std::string &text)
    : KXXMLGenericElement(whitespaceTag(), false), text_(text) {}

KXXMLGenericWhitespace::~KXXMLGenericWhitespace() = default;

void KXXMLGenericWhitespace::print(std::ostream &out) const {
  beforePrint(out);
  writeString(out, text_);
}
