// Attribute value holders of the element model.
#include "markup/kxxmlattribute.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// Turns markup text into typed attribute values and those values back into text. Each typed holder
// pairs a value with a set flag: its setters raise the flag, and print writes nothing while it is
// down. Text setters come in two forms. The std::string form of the number holders lets conversion
// errors through, while the C-string form stores zero instead and lowers the flag for null. The
// forwarding holder passes its calls to a member attribute, and the date holder hands them to its
// KXDatum base.
const std::string &emptyText() {
  static const std::string empty;
  return empty;
}

// The C-text setters of the number attributes never throw: an unreadable text stores 0.
template <typename Value, typename Convert> Value convertOrZero(const char *text, Convert convert) {
  if (text == nullptr || *text == '\0')
    return Value{};
  try {
    // The conversions accept trailing characters, so "12px" stores 12, while "px" throws
    // std::invalid_argument and ends in the handler below with 0.
    return static_cast<Value>(convert(std::string(text)));
  } catch (const std::exception &) {
    return Value{};
  }
}

// std::stod, std::stoull and std::stoll are overloaded for wide strings, so their bare names
// cannot be passed as the Convert argument; these wrappers give convertOrZero one plain function
// each.
double toDouble(const std::string &text) { return std::stod(text); }
unsigned long long toUnsigned(const std::string &text) { return std::stoull(text, nullptr, 10); }
long long toSigned(const std::string &text) { return std::stoll(text, nullptr, 10); }

} // namespace

// ---- KXXMLComplexAttribute2 ----

bool KXXMLComplexAttribute2::isSet() const { return true; }

void KXXMLComplexAttribute2::print(std::ostream &) const {}

// The answer refers to a shared static string, so it stays valid after this object is gone.
const std::string &KXXMLComplexAttribute2::set(const std::string &) { return emptyText(); }

const char *KXXMLComplexAttribute2::set(const char *text) { return text; }

// ---- KXXMLComplexAttributeProxy2 ----

bool KXXMLComplexAttributeProxy2::isSet() const { return target_->isSet(); }

void KXXMLComplexAttributeProxy2::print(std::ostream &out) const { target_->print(out); }

const std::string &KXXMLComplexAttributeProxy2::set(const std::string &text) {
  return target_->set(text);
}

const char *KXXMLComplexAttributeProxy2::set(const char *text) { return target_->set(text); }

// ---- KXXMLGenericAttribute ----

KXXMLGenericAttribute::KXXMLGenericAttribute(const std::string &value) : value_(value) {}

KXXMLGenericAttribute::~KXXMLGenericAttribute() = default;

bool KXXMLGenericAttribute::isSet() const { return true; }

void KXXMLGenericAttribute::print(std::ostream &out) const { out << value_; }

const std::string &KXXMLGenericAttribute::set(const std::string &text) {
  value_ = text;
  return value_;
}

const char *KXXMLGenericAttribute::set(const char *text) {
  if (text == nullptr)
    value_.clear();
  else
    value_ = text;
  return text;
}

// ---- KXXMLStringKXAttribute ----

KXXMLStringKXAttribute::KXXMLStringKXAttribute(const std::string &text)
    : value_(text), set_(true) {}

bool KXXMLStringKXAttribute::isSet() const { return set_; }

void KXXMLStringKXAttribute::print(std::ostream &out) const {
  if (set_)
    out << value_;
}

const std::string &KXXMLStringKXAttribute::set(const std::string &text) {
  set_ = true;
  value_ = text;
  return value_;
}

const char *KXXMLStringKXAttribute::set(const char *text) {
  // An empty but non-null text counts as set, so "" and null differ here although both store an
  // empty value.
  set_ = text != nullptr;
  if (text == nullptr)
    value_.clear();
  else
    value_ = text;
  return text;
}

const std::string &KXXMLStringKXAttribute::value() const { return value_; }

// ---- KXXMLDoubleKXAttribute ----

KXXMLDoubleKXAttribute::KXXMLDoubleKXAttribute() = default;

KXXMLDoubleKXAttribute::KXXMLDoubleKXAttribute(double value) : value_(value), set_(true) {}

KXXMLDoubleKXAttribute::~KXXMLDoubleKXAttribute() = default;

bool KXXMLDoubleKXAttribute::isSet() const { return set_; }

void KXXMLDoubleKXAttribute::print(std::ostream &out) const {
  if (set_)
    out << value_;
}

const std::string &KXXMLDoubleKXAttribute::set(const std::string &text) {
  // Marked set before converting: a refused text leaves the old value, still counting as set.
  set_ = true;
  value_ = toDouble(text);
  return text;
}

const char *KXXMLDoubleKXAttribute::set(const char *text) {
  set_ = text != nullptr;
  value_ = convertOrZero<double>(text, toDouble);
  return text;
}

// The answered reference leads to the stored value; writing through it or through value() later
// changes the number without touching set_.
double &KXXMLDoubleKXAttribute::set(double value) {
  value_ = value;
  set_ = true;
  return value_;
}

// ---- KXXMLUint64_tKXAttribute ----

KXXMLUint64_tKXAttribute::KXXMLUint64_tKXAttribute() = default;

KXXMLUint64_tKXAttribute::KXXMLUint64_tKXAttribute(std::uint64_t value)
    : value_(value), set_(true) {}

KXXMLUint64_tKXAttribute::~KXXMLUint64_tKXAttribute() = default;

bool KXXMLUint64_tKXAttribute::isSet() const { return set_; }

void KXXMLUint64_tKXAttribute::print(std::ostream &out) const {
  if (set_)
    out << value_;
}

const std::string &KXXMLUint64_tKXAttribute::set(const std::string &text) {
  set_ = true;
  // "-1" becomes 18446744073709551615 here, because std::stoull negates in unsigned arithmetic and
  // raises no exception for it.
  value_ = static_cast<std::uint64_t>(toUnsigned(text));
  return text;
}

const char *KXXMLUint64_tKXAttribute::set(const char *text) {
  set_ = text != nullptr;
  value_ = convertOrZero<std::uint64_t>(text, toUnsigned);
  return text;
}

std::uint64_t &KXXMLUint64_tKXAttribute::set(std::uint64_t value) {
  value_ = value;
  set_ = true;
  return value_;
}

// ---- KXXMLInt64_tKXAttribute ----

KXXMLInt64_tKXAttribute::KXXMLInt64_tKXAttribute() = default;

KXXMLInt64_tKXAttribute::KXXMLInt64_tKXAttribute(std::int64_t value) : value_(value), set_(true) {}

KXXMLInt64_tKXAttribute::~KXXMLInt64_tKXAttribute() = default;

bool KXXMLInt64_tKXAttribute::isSet() const { return set_; }

void KXXMLInt64_tKXAttribute::print(std::ostream &out) const {
  if (set_)
    out << value_;
}

const std::string &KXXMLInt64_tKXAttribute::set(const std::string &text) {
  set_ = true;
  // A text beyond the signed 64-bit range, such as 9223372036854775808, throws std::out_of_range
  // and leaves value_ as it was.
  value_ = static_cast<std::int64_t>(toSigned(text));
  return text;
}

const char *KXXMLInt64_tKXAttribute::set(const char *text) {
  set_ = text != nullptr;
  value_ = convertOrZero<std::int64_t>(text, toSigned);
  return text;
}

std::int64_t &KXXMLInt64_tKXAttribute::set(std::int64_t value) {
  value_ = value;
  set_ = true;
  return value_;
}

// ---- KXXMLBoolKXAttribute ----

KXXMLBoolKXAttribute::KXXMLBoolKXAttribute() = default;

KXXMLBoolKXAttribute::KXXMLBoolKXAttribute(bool value) : value_(value), set_(true) {}

KXXMLBoolKXAttribute::~KXXMLBoolKXAttribute() = default;

bool KXXMLBoolKXAttribute::isSet() const { return set_; }

void KXXMLBoolKXAttribute::print(std::ostream &out) const {
  if (set_)
    out << value_;
}

const std::string &KXXMLBoolKXAttribute::set(const std::string &text) {
  set_ = true;
  // Read like a signed decimal number; a text holding none (or one out of range) is a word.
  const char *begin = text.c_str();
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  // end moves past begin when at least one digit was read: "2 items" counts as the number 2 and
  // gives true, "0" gives false, and "yes" leaves end at begin and goes on to the word test.
  if (end != begin && errno != ERANGE) {
    value_ = number != 0;
    return text;
  }
  std::string lowered = text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and a plain char can be negative for non-ASCII bytes.
  for (char &character : lowered)
    character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  // Other words, "yes" and "on" included, store false, and so does a number too large for long
  // long.
  value_ = lowered == "true";
  return text;
}

const char *KXXMLBoolKXAttribute::set(const char *text) {
  set_ = text != nullptr;
  if (text == nullptr || *text == '\0') {
    value_ = false;
    return text;
  }
  set(std::string(text));
  return text;
}

bool &KXXMLBoolKXAttribute::set(bool value) {
  value_ = value;
  set_ = true;
  return value_;
}

// ---- KXXMLDatum ----

KXXMLDatum::KXXMLDatum() = default;

KXXMLDatum::~KXXMLDatum() = default;

bool KXXMLDatum::isSet() const { return isValid() || flagValue() != 0; }

void KXXMLDatum::print(std::ostream &out) const {
  out << static_cast<long long>(secondsValue()) << ' ' << extraValue() << ' ' << flagValue();
}

const std::string &KXXMLDatum::set(const std::string &text) { return fromText(text); }

const char *KXXMLDatum::set(const char *text) { return fromText(text); }
