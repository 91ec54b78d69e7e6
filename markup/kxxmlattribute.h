// Attribute value holders of the element model: plain text, typed members, forwarding and dates.
#pragma once

#include "core/kxdatum.h"

#include <cstdint>
#include <ostream>
#include <string>

// Root of every attribute class. An attribute knows whether it holds a value, prints that value
// in markup form and takes a new value from text. Only set attributes are printed by the element
// printer.
class KXXMLComplexAttribute2 {
public:
  KXXMLComplexAttribute2() = default;
  KXXMLComplexAttribute2(const KXXMLComplexAttribute2 &) = delete;
  KXXMLComplexAttribute2 &operator=(const KXXMLComplexAttribute2 &) = delete;
  // Defined here, so that an element destroys its member attributes without a call.
  virtual ~KXXMLComplexAttribute2() = default;

  // True here.
  virtual bool isSet() const;
  // Writes nothing here.
  virtual void print(std::ostream &out) const;
  // Does nothing here and answers an empty text.
  virtual const std::string &set(const std::string &text);
  // Does nothing here and answers its argument.
  virtual const char *set(const char *text);
};

// Forwards every operation to a member attribute of an element class. It never owns or deletes
// its target; the element's attribute map owns the forwarding object only.
class KXXMLComplexAttributeProxy2 : public KXXMLComplexAttribute2 {
public:
  explicit KXXMLComplexAttributeProxy2(KXXMLComplexAttribute2 *target) : target_(target) {}
  ~KXXMLComplexAttributeProxy2() override = default;

  bool isSet() const override;
  void print(std::ostream &out) const override;
  const std::string &set(const std::string &text) override;
  const char *set(const char *text) override;

  KXXMLComplexAttribute2 *target() const { return target_; }

private:
  KXXMLComplexAttribute2 *target_;
};

// A plain text attribute, as read from markup or set by name; always set.
class KXXMLGenericAttribute : public KXXMLComplexAttribute2 {
public:
  explicit KXXMLGenericAttribute(const std::string &value);
  ~KXXMLGenericAttribute() override;

  bool isSet() const override;
  // Writes the value as stored.
  void print(std::ostream &out) const override;
  // Stores the text; answers the stored value.
  const std::string &set(const std::string &text) override;
  // A null text stores the empty text; answers the argument.
  const char *set(const char *text) override;

  const std::string &value() const { return value_; }

private:
  std::string value_;
};

// A text member attribute with a set flag.
class KXXMLStringKXAttribute : public KXXMLComplexAttribute2 {
public:
  KXXMLStringKXAttribute() = default;                       // unset, empty
  explicit KXXMLStringKXAttribute(const std::string &text); // set
  ~KXXMLStringKXAttribute() override = default;

  bool isSet() const override;
  // The value when set, nothing otherwise.
  void print(std::ostream &out) const override;
  // Marks set and stores the text; answers the stored value.
  const std::string &set(const std::string &text) override;
  // Set exactly when the text is not null (a null text stores ""); answers the argument.
  const char *set(const char *text) override;
  virtual const std::string &value() const;

private:
  std::string value_;
  bool set_ = false;
};

// A 64-bit floating-point member attribute. set(text) marks the attribute set first and then
// converts like std::stod: no digits throws std::invalid_argument("stod"), a value out of range
// std::out_of_range("stod"); on error the old value stays (and the attribute counts as set).
// set(C text) never throws: null leaves it unset with 0, an empty or unreadable text stores 0.
class KXXMLDoubleKXAttribute : public KXXMLComplexAttribute2 {
public:
  KXXMLDoubleKXAttribute(); // 0, unset
  explicit KXXMLDoubleKXAttribute(double value);
  ~KXXMLDoubleKXAttribute() override;

  bool isSet() const override;
  // The value through the stream's floating-point output, when set.
  void print(std::ostream &out) const override;
  const std::string &set(const std::string &text) override;
  const char *set(const char *text) override;

  double &value() { return value_; }
  const double &value() const { return value_; }
  // Stores the value and marks the attribute set.
  double &set(double value);

private:
  double value_ = 0;
  bool set_ = false;
};

// An unsigned 64-bit member attribute; conversions as std::stoull in base 10 ("stoull"; a leading
// minus sign wraps around), otherwise as KXXMLDoubleKXAttribute.
class KXXMLUint64_tKXAttribute : public KXXMLComplexAttribute2 {
public:
  KXXMLUint64_tKXAttribute(); // 0, unset
  explicit KXXMLUint64_tKXAttribute(std::uint64_t value);
  ~KXXMLUint64_tKXAttribute() override;

  bool isSet() const override;
  void print(std::ostream &out) const override;
  const std::string &set(const std::string &text) override;
  const char *set(const char *text) override;

  std::uint64_t &value() { return value_; }
  const std::uint64_t &value() const { return value_; }
  std::uint64_t &set(std::uint64_t value);

private:
  std::uint64_t value_ = 0;
  bool set_ = false;
};

// A signed 64-bit member attribute; conversions as std::stoll in base 10 ("stoll"), otherwise as
// KXXMLDoubleKXAttribute.
class KXXMLInt64_tKXAttribute : public KXXMLComplexAttribute2 {
public:
  KXXMLInt64_tKXAttribute(); // 0, unset
  explicit KXXMLInt64_tKXAttribute(std::int64_t value);
  ~KXXMLInt64_tKXAttribute() override;

  bool isSet() const override;
  void print(std::ostream &out) const override;
  const std::string &set(const std::string &text) override;
  const char *set(const char *text) override;

  std::int64_t &value() { return value_; }
  const std::int64_t &value() const { return value_; }
  std::int64_t &set(std::int64_t value);

private:
  std::int64_t value_ = 0;
  bool set_ = false;
};

// A bool member attribute, printed as "1" or "0" through the stream's bool output. set(text)
// never throws: a decimal number gives true when it is not 0; a text without a number (or out of
// range) gives true exactly when it reads "true" in any case. set(C text): null leaves it unset
// and false, an empty text stores false.
class KXXMLBoolKXAttribute : public KXXMLComplexAttribute2 {
public:
  KXXMLBoolKXAttribute(); // false, unset
  explicit KXXMLBoolKXAttribute(bool value);
  ~KXXMLBoolKXAttribute() override;

  bool isSet() const override;
  void print(std::ostream &out) const override;
  const std::string &set(const std::string &text) override;
  const char *set(const char *text) override;

  bool &value() { return value_; }
  const bool &value() const { return value_; }
  bool &set(bool value);

private:
  bool value_ = false;
  bool set_ = false;
};

// A date attribute. It counts as set while the date's valid mark is set or its flag is non-zero
// (a date made by the default constructor has flag 1), and prints the date's seconds, extra value
// and flag separated by single spaces. Setting from text is the date's fromText: it never throws
// and only records success in the valid mark.
class KXXMLDatum : public KXXMLComplexAttribute2, public KXDatum {
public:
  KXXMLDatum(); // the current time, flag 1
  ~KXXMLDatum() override;

  bool isSet() const override;
  void print(std::ostream &out) const override;
  const std::string &set(const std::string &text) override;
  const char *set(const char *text) override;
  using KXDatum::print;
};
