// Forms, selection lists, options, the input family and the element-level add operations.
#include "html/kxhtml_forms.h"

#include "core/kxexception.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"

#include <cstdio>
#include <ios>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// Builds form elements whose constructors first register member attributes with the element and
// then set them, mostly leaving out an empty id. The input kinds share one base that registers
// name, value and type, so each kind only fills them in. The blob kind also holds raw bytes, which
// its methods touch only under the element's mutex. The add operations at the end construct one of
// these or another tag class and hand it to a shared helper that passes ownership to the
// container.
constexpr char kSource[] = "src";

} // namespace

std::string KXHTML_FixedText(double value) {
  // Measured first: "%f" of a large number has hundreds of digits, more than any fixed buffer.
  const int length = std::snprintf(nullptr, 0, "%f", value);
  // A negative length reports a failed conversion, which gives an empty text.
  if (length <= 0)
    return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  // The extra 1 is room for the terminator, which lands on the string's own closing null. For 5
  // the length is 8, so 9 is passed and "5.000000" fits; passing 8 would cut the last zero.
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

// The families share one virtual base, which starts under a placeholder name and takes its tag
// from them, so each must be given the same tag.
KXHTML_form2::KXHTML_form2(const std::string &action, const std::string &method)
    : KXHTML_ElementType0("form"), KXHTML_ElementType0A("form"), KXHTML_ElementType0B("form") {
  registerAttribute("method", &method_);
  registerAttribute("action", &action_);
  // Setting an empty text would still mark the attribute as set, so the empty case is skipped;
  // addForm with two empty texts gives a form with neither attribute.
  if (!action.empty())
    action_.set(action);
  if (!method.empty())
    method_.set(method);
}

KXHTML_form2::~KXHTML_form2() = default;

KXHTML_select2::KXHTML_select2(const std::string &id, const std::string &name)
    : KXHTML_ElementType0("select") {
  setAttribute("name", name);
  // The test matters because setId with an empty text gives a set, empty id.
  if (!id.empty())
    setId(id);
}

KXHTML_select2::~KXHTML_select2() = default;

KXHTML_option2::KXHTML_option2(const std::string &value, const std::string &text, bool selected)
    : KXHTML_ElementType1("option") {
  registerAttribute("value", &value_);
  value_.set(value);
  // The attribute joins the element only here, so changing selected_ later on an option built
  // unselected reaches no registered attribute.
  if (selected) {
    registerAttribute("selected", &selected_);
    selected_.set(true);
  }
  KXHTML_AppendOwned(*this, std::make_unique<KXHTML_text2>(text));
}

KXHTML_option2::~KXHTML_option2() = default;

KXHTML_input2::KXHTML_input2() : KXHTML_ElementType2("input") {
  registerAttribute("name", &name_);
  registerAttribute("value", &value_);
  registerAttribute("type", &type_);
}

KXHTML_input2::~KXHTML_input2() = default;

// Relies on the base constructor having registered the three attributes. The reload form's command
// field, for example, passes an empty id and so gets none, while an empty value or name would
// still be set.
void KXHTML_input2::_setIdValueName(const std::string &id, const std::string &value,
                                    const std::string &name, const char *type) {
  if (!id.empty())
    setId(id);
  value_.set(value);
  name_.set(name);
  type_.set(std::string(type));
}

KXHTML_input2_hidden::KXHTML_input2_hidden(const std::string &id, const std::string &value,
                                           const std::string &name) {
  _setIdValueName(id, value, name, "hidden");
}

KXHTML_input2_hidden::~KXHTML_input2_hidden() = default;

KXHTML_input2_text::KXHTML_input2_text(const std::string &id, const std::string &value,
                                       const std::string &name) {
  _setIdValueName(id, value, name, "text");
}

KXHTML_input2_text::~KXHTML_input2_text() = default;

KXHTML_input2_button::KXHTML_input2_button(const std::string &id, const std::string &value,
                                           const std::string &name) {
  _setIdValueName(id, value, name, "submit");
}

KXHTML_input2_button::~KXHTML_input2_button() = default;

KXHTML_input2_file::KXHTML_input2_file(const std::string &id, const std::string &value,
                                       const std::string &name, const std::string &accept) {
  registerAttribute("accept", &accept_);
  setId(id);
  // The parameters value and name hide the accessors of the same name, so those calls need this->;
  // the members themselves are private to the base.
  this->value().set(value);
  this->name().set(name);
  type().set(std::string("file"));
  accept_.set(accept);
}

KXHTML_input2_file::~KXHTML_input2_file() = default;

KXHTML_input2_blob::KXHTML_input2_blob(const std::string &id, const std::string &data,
                                       const std::string &name) {
  setId(id);
  this->name().set(name);
  type().set(std::string("blob"));
  std::lock_guard<std::mutex> lock(dataMutex_);
  data_ = data;
}

KXHTML_input2_blob::KXHTML_input2_blob(const std::string &id, const std::uint64_t *words,
                                       std::size_t count, const std::string &name) {
  setId(id);
  this->name().set(name);
  type().set(std::string("blob"));
  std::lock_guard<std::mutex> lock(dataMutex_);
  // Calls the variant that takes no lock, because dataMutex_ is already held and a std::mutex must
  // not be locked twice by one thread. If it throws, no element comes into being.
  _appendWordsNL(words, count);
}

KXHTML_input2_blob::~KXHTML_input2_blob() = default;

void KXHTML_input2_blob::appendData(const std::string &bytes) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  data_.append(bytes);
}

void KXHTML_input2_blob::appendWords(const std::uint64_t *words, std::size_t count) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  _appendWordsNL(words, count);
}

// The caller must hold dataMutex_. A count of 0 returns before the pointer is looked at, so null
// words are accepted then. The room left is measured in whole words: with 20 bytes free, 20 / 8
// gives 2, so 2 words pass and 3 throw. Both checks come before the append, which keeps data_
// unchanged when either fails.
void KXHTML_input2_blob::_appendWordsNL(const std::uint64_t *words, std::size_t count) {
  constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
  if (count == 0)
    return;
  // Compared by division: count * 8 itself may wrap around for a huge count.
  if (count > (data_.max_size() - data_.size()) / kWordBytes)
    throw std::length_error("KXHTML_input2_blob::appendWords");
  KXXMLComplexElement::checkNotNull(words);
  data_.append(reinterpret_cast<const char *>(words), count * kWordBytes);
}

// Copying under the lock gives out one consistent state; an append from another thread lands
// wholly before or after it.
void KXHTML_input2_blob::copyData(std::string &out) const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  out.append(data_);
}

// The null check comes first, so a null out throws even when there are no bytes. The lock is held
// while out takes the bytes: a slow out holds up the other byte operations, and out must not call
// back into them on the same element.
void KXHTML_input2_blob::writeData(std::streambuf *out) const {
  KXXMLComplexElement::checkNotNull(out);
  std::lock_guard<std::mutex> lock(dataMutex_);
  if (data_.empty())
    return;
  const auto wanted = static_cast<std::streamsize>(data_.size());
  const std::streamsize written = out->sputn(data_.data(), wanted);
  // A body missing part of its file would go out as if complete: the caller must know.
  if (written != wanted) {
    KXException shortWrite("short write of blob data", __LINE__, kSource);
    // Reads like "100 of 4096 bytes", so the catcher can tell how far the write got.
    shortWrite.detail() = std::to_string(written) + " of " + std::to_string(wanted) + " bytes";
    throw shortWrite;
  }
}

// The size is a snapshot: another thread may append before the caller uses it, so it is only a
// lower bound for a later copyData.
std::size_t KXHTML_input2_blob::dataSize() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return data_.size();
}

KXHTML_input2_slider::KXHTML_input2_slider(const std::string &id, const std::string &name,
                                           double value, double min, double max) {
  registerAttribute("min", &min_);
  registerAttribute("max", &max_);
  if (!id.empty())
    setId(id);
  // The value attribute holds text, so the number is formatted first; min_ and max_ are number
  // attributes and take the doubles directly.
  this->value().set(KXHTML_FixedText(value));
  this->name().set(name);
  type().set(std::string("range"));
  min_.set(min);
  max_.set(max);
}

KXHTML_input2_slider::~KXHTML_input2_slider() = default;

namespace {

// Appends the new element and answers it as its class; null when the container answered another
// element. The container owns the element from the call on, also when it answers null.
template <class Element>
Element *appendNew(KXHTML_ElementType0B &container, std::unique_ptr<Element> element) {
  // The element is fully built before this call, so a constructor that throws leaves the container
  // as it was.
  KXXMLComplexElement *appended = KXHTML_AppendOwned(container, std::move(element));
  // The cast also turns a null answer into null. The pointer returned is a plain view that does
  // not own the element and must not be deleted by the caller.
  return dynamic_cast<Element *>(appended);
}

} // namespace

KXHTML_div2 *KXHTML_ElementType0B::addDiv(const std::string &id, bool draggable) {
  return appendNew(*this, std::make_unique<KXHTML_div2>(id, draggable));
}

KXHTML_p2 *KXHTML_ElementType0B::addP() { return appendNew(*this, std::make_unique<KXHTML_p2>()); }

KXHTML_button2 *KXHTML_ElementType0B::addButton() {
  return appendNew(*this, std::make_unique<KXHTML_button2>());
}

// Both texts are passed on as given, so the constructor's default of "POST" does not apply here:
// an empty method leaves the attribute unset.
KXHTML_form2 *KXHTML_ElementType0B::addForm(const std::string &action, const std::string &method) {
  return appendNew(*this, std::make_unique<KXHTML_form2>(action, method));
}

KXHTML_select2 *KXHTML_ElementType0B::addSelect(const std::string &id, const std::string &name) {
  return appendNew(*this, std::make_unique<KXHTML_select2>(id, name));
}

KXHTML_input2_hidden *KXHTML_ElementType0B::addHidden(const std::string &id,
                                                      const std::string &value,
                                                      const std::string &name) {
  return appendNew(*this, std::make_unique<KXHTML_input2_hidden>(id, value, name));
}

// Despite its name, KXHTML_input2_button is an input of type "submit", not the button element that
// addButton makes.
KXHTML_input2_button *KXHTML_ElementType0B::addSubmit(const std::string &id,
                                                      const std::string &value,
                                                      const std::string &name) {
  return appendNew(*this, std::make_unique<KXHTML_input2_button>(id, value, name));
}

KXHTML_hr2 *KXHTML_ElementType0B::addHr() {
  return appendNew(*this, std::make_unique<KXHTML_hr2>());
}

KXHTML_span2 *KXHTML_ElementType0B::addSpan() {
  return appendNew(*this, std::make_unique<KXHTML_span2>());
}

// The text becomes a child node of the option, while value becomes its attribute; an empty text
// still adds that child.
KXHTML_option2 *KXHTML_ElementType0B::addOption(const std::string &value, const std::string &text,
                                                bool selected) {
  return appendNew(*this, std::make_unique<KXHTML_option2>(value, text, selected));
}
