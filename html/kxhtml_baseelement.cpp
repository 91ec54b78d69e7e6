// The HTML base element, its HTML text and creation script, and the element families.
#include "html/kxhtml_baseelement.h"

#include "core/kxescape.h"
#include "html/kxhtml_text.h"

#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

// Supplies the part shared by HTML elements: the three standard attributes, the two renderings as
// HTML text and as a script, and the constructors of the element families. Both renderings build
// on the virtual print calls, so a class that overrides print changes them too. The families
// inherit this base virtually, so the base is constructed by the most derived class alone and the
// tag a family hands to its base initializer is then ignored. That is why each family constructor
// also sets the tag in its body, after the base exists.
KXHTML_BaseElement2::KXHTML_BaseElement2(const std::string &name)
    : KXHTML_BaseElement2(name, false, false) {}

KXHTML_BaseElement2::KXHTML_BaseElement2(const std::string &name, bool emptyElement,
                                         bool closeWhenEmpty)
    : KXXMLGenericElement(name, true) {
  setEmptyElement(emptyElement);
  setClosesWhenEmpty(closeWhenEmpty);
  // Entry i names the proxy at index i of standardProxies_, so both lists must keep the same
  // order: class, id, style.
  static const std::string names[kStandardAttributes] = {"class", "id", "style"};
  _registerOwnProxies(attributeSeed_, names, standardProxies_, kStandardAttributes);
}

KXHTML_BaseElement2::KXHTML_BaseElement2() : KXHTML_BaseElement2(KXHTML_PLACEHOLDER_TAG) {}

// The map's entries may live in this element's storage: they go before the members do.
KXHTML_BaseElement2::~KXHTML_BaseElement2() { _clearAttributes(); }

namespace {

// Collects what is written into one text, so the print is not copied out of a stream again.
class TextSink : public std::streambuf {
public:
  explicit TextSink(std::string &text) : text_(text) {}

protected:
  int_type overflow(int_type character) override {
    // An eof argument carries no character, so nothing is stored; not_eof then answers a value
    // other than eof, which the stream takes as success.
    if (!traits_type::eq_int_type(character, traits_type::eof()))
      text_.push_back(traits_type::to_char_type(character));
    return traits_type::not_eof(character);
  }
  // No put area is ever set up, so blocks of text arrive here and single characters in overflow,
  // both in writing order.
  std::streamsize xsputn(const char *text, std::streamsize size) override {
    text_.append(text, static_cast<std::size_t>(size));
    return size;
  }

private:
  std::string &text_;
};

// Only a starting capacity: a longer print makes the string grow.
constexpr std::size_t kFirstPrintRoom = 4096;

} // namespace

std::string KXHTML_BaseElement2::toHTML() const {
  std::string text;
  text.reserve(kFirstPrintRoom);
  // The sink refers to text and holds back no characters, so text is complete once print returns,
  // without a flush.
  TextSink sink(text);
  std::ostream out(&sink);
  print(out);
  return text;
}

std::string KXHTML_BaseElement2::toJavaScript() const {
  std::string script = "{\nvar newelem = document.createElement('";
  script += ScriptLiteral(tagName());
  script += "');\n";
  attributes().visit([&script](const std::string &name, const KXXMLComplexAttribute2 *attribute) {
    if (attribute == nullptr || !attribute->isSet())
      return;
    // The value is printed to its own stream first because it must be escaped as a whole before it
    // enters the quoted script string.
    std::ostringstream value;
    attribute->print(value);
    script += "newelem.setAttribute('";
    script += ScriptLiteral(name);
    script += "','";
    script += ScriptLiteral(value.str());
    script += "');\n";
  });
  // The children one after the other: the parent's line-break rule belongs to its own print.
  std::ostringstream inner;
  for (const auto &child : childNodes()) {
    if (child != nullptr)
      child->print(inner);
  }
  script += "newelem.innerHTML=\"";
  script += ScriptLiteral(inner.str());
  script += "\";\n";
  script += "document.body.appendChild(newelem);\n }";
  return script;
}

void KXHTML_BaseElement2::setId(const std::string &id) { id_.set(id); }

void KXHTML_BaseElement2::setStyle(const std::string &style) { style_.set(style); }

KXXMLComplexElement *KXHTML_AppendOwned(KXXMLComplexElement &parent,
                                        std::unique_ptr<KXXMLComplexElement> child) {
  KXXMLComplexElement *offered = child.get();
  try {
    // child still owns the element during this call and is released only after it succeeds, so an
    // element refused before linking is freed during unwinding.
    KXXMLComplexElement *appended = parent.appendChild(offered);
    child.release();
    return appended;
  } catch (...) {
    // Linked in before a hook refused it: the parent owns it now. Otherwise child frees it.
    if (offered != nullptr && offered->parent() == &parent)
      child.release();
    throw;
  }
}

KXHTML_ElementType0::KXHTML_ElementType0(const std::string &tag) : KXHTML_BaseElement2(tag) {
  _setTag(tag);
}

KXHTML_ElementType0::~KXHTML_ElementType0() = default;

KXHTML_ElementType1::KXHTML_ElementType1(const std::string &tag) : KXHTML_BaseElement2(tag) {
  _setTag(tag);
}

KXHTML_ElementType1::~KXHTML_ElementType1() = default;

KXHTML_ElementType2::KXHTML_ElementType2(const std::string &tag)
    : KXHTML_BaseElement2(tag, true, false) {
  _setTag(tag);
  // Needed although the initializer above passes true: that initializer is skipped when a derived
  // class constructs the virtual base.
  setEmptyElement(true);
}

KXHTML_ElementType2::~KXHTML_ElementType2() = default;

KXHTML_ElementType0A::KXHTML_ElementType0A(const std::string &tag) : KXHTML_BaseElement2(tag) {
  textStream_.reset();
  _setTag(tag);
}

KXHTML_ElementType0A::~KXHTML_ElementType0A() = default;

KXHTML_text2 *KXHTML_ElementType0A::appendText(const std::string &text) {
  // Whatever happens, no stream outlives the call, so the next call starts empty.
  struct StreamRelease {
    std::unique_ptr<std::ostringstream> &stream;
    ~StreamRelease() { stream.reset(); }
  } release{textStream_};
  if (textStream_ == nullptr)
    textStream_ = std::make_unique<std::ostringstream>();
  *textStream_ << text;
  auto node = std::make_unique<KXHTML_text2>(textStream_->str());
  // Dropped before the append, so a nested appendText from a childAdded hook would not continue
  // this text.
  textStream_.reset();
  // Taken before the move below empties node.
  KXHTML_text2 *added = node.get();
  KXHTML_AppendOwned(*this, std::move(node));
  return added;
}

KXHTML_ElementType0B::KXHTML_ElementType0B(const std::string &tag) : KXHTML_BaseElement2(tag) {
  _setTag(tag);
}

KXHTML_ElementType0B::~KXHTML_ElementType0B() = default;

KXHTML_ElementType0C::KXHTML_ElementType0C(const std::string &tag) : KXHTML_BaseElement2(tag) {
  _setTag(tag);
}

KXHTML_ElementType0C::~KXHTML_ElementType0C() = default;
