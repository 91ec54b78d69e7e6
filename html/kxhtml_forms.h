// Forms, selection lists, options and the input family (hidden, text, submit, file, blob, slider).
#pragma once

#include "html/kxhtml_baseelement.h"
#include "markup/kxxmlattribute.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <streambuf>
#include <string>

// What printf's "%f" writes for the value (fixed notation, six decimals, the C locale's decimal
// point), of whatever length: 1e300 gives all of its 301 digits.
std::string KXHTML_FixedText(double value);

// A form ("form") with the member attributes "method" and "action".
class KXHTML_form2 : public KXHTML_ElementType0,
                     public KXHTML_ElementType0A,
                     public KXHTML_ElementType0B {
public:
  // Each attribute is set only when its argument is not empty. The defaults make what the tag
  // table makes: a form whose method is "POST" until the markup read says otherwise.
  explicit KXHTML_form2(const std::string &action = std::string(),
                        const std::string &method = "POST");
  ~KXHTML_form2() override;

  KXXMLStringKXAttribute &method() { return method_; }
  KXXMLStringKXAttribute &action() { return action_; }

private:
  KXXMLStringKXAttribute method_;
  KXXMLStringKXAttribute action_;
};

// A selection list ("select"). Its "name" is a plain attribute of the map, set in every case, so
// an empty name prints as name="".
class KXHTML_select2 : public KXHTML_ElementType0 {
public:
  // The id is set only when it is not empty.
  explicit KXHTML_select2(const std::string &id = std::string(),
                          const std::string &name = std::string());
  ~KXHTML_select2() override;
};

// An entry of a selection list ("option", end tag optional) with the member attributes "value"
// (set in every case) and "selected" (registered only for an option constructed as selected, and
// then printed as selected="1"). It always holds one text child with its text, also an empty one.
class KXHTML_option2 : public KXHTML_ElementType1 {
public:
  explicit KXHTML_option2(const std::string &value = std::string(),
                          const std::string &text = std::string(), bool selected = false);
  ~KXHTML_option2() override;

  KXXMLStringKXAttribute &value() { return value_; }
  // Meaningful only for an option constructed as selected.
  KXXMLBoolKXAttribute &selected() { return selected_; }

private:
  KXXMLStringKXAttribute value_;
  KXXMLBoolKXAttribute selected_;
};

// An input ("input", void: refuses children) with the member attributes "name", "value" and
// "type", registered in that order and unset. Every input read from markup is one of these,
// whatever its type says; the kinds below fix the type.
class KXHTML_input2 : public KXHTML_ElementType2 {
public:
  KXHTML_input2();
  ~KXHTML_input2() override;

  KXXMLStringKXAttribute &name() { return name_; }
  KXXMLStringKXAttribute &value() { return value_; }
  KXXMLStringKXAttribute &type() { return type_; }

protected:
  // The common part of the hidden, text and submit kinds: id only when not empty, value and name
  // in every case, and the type.
  void _setIdValueName(const std::string &id, const std::string &value, const std::string &name,
                       const char *type);

private:
  KXXMLStringKXAttribute name_;
  KXXMLStringKXAttribute value_;
  KXXMLStringKXAttribute type_;
};

// A hidden field (type "hidden").
class KXHTML_input2_hidden : public KXHTML_input2 {
public:
  KXHTML_input2_hidden(const std::string &id, const std::string &value, const std::string &name);
  ~KXHTML_input2_hidden() override;
};

// A one-line text field (type "text").
class KXHTML_input2_text : public KXHTML_input2 {
public:
  KXHTML_input2_text(const std::string &id, const std::string &value, const std::string &name);
  ~KXHTML_input2_text() override;
};

// A submit button (type "submit").
class KXHTML_input2_button : public KXHTML_input2 {
public:
  KXHTML_input2_button(const std::string &id, const std::string &value, const std::string &name);
  ~KXHTML_input2_button() override;
};

// A file chooser (type "file") with the member attribute "accept". Unlike the kinds above it sets
// id, value, name and accept in every case, so empty ones print as empty values.
class KXHTML_input2_file : public KXHTML_input2 {
public:
  KXHTML_input2_file(const std::string &id, const std::string &value, const std::string &name,
                     const std::string &accept);
  ~KXHTML_input2_file() override;

  KXXMLStringKXAttribute &accept() { return accept_; }

private:
  KXXMLStringKXAttribute accept_;
};

// An input of type "blob" that carries bytes to be sent as a file part of a form upload. id and
// name are set in every case, value never. The bytes only grow while the element lives.
//
// The byte operations may be called from several threads: each holds the element's own mutex
// for its whole run (the constructors' filling too). Nothing else of the element is guarded.
class KXHTML_input2_blob : public KXHTML_input2 {
public:
  KXHTML_input2_blob(const std::string &id, const std::string &data, const std::string &name);
  // The data is count 8-byte units read from words as they lie in memory. Throws as appendWords.
  KXHTML_input2_blob(const std::string &id, const std::uint64_t *words, std::size_t count,
                     const std::string &name);
  ~KXHTML_input2_blob() override;

  void appendData(const std::string &bytes);
  // Appends count 8-byte units (count is in units, not bytes). A count whose bytes would make the
  // data longer than a text can be throws std::length_error before anything is multiplied or
  // copied; null words with a count above 0 throw KXException "can't initialize from nullptr".
  // Either way the data is unchanged.
  void appendWords(const std::uint64_t *words, std::size_t count);
  // Appends all bytes to out; out is not cleared first.
  void copyData(std::string &out) const;
  // Writes all bytes to out in one put and does not flush it. When out takes fewer bytes than
  // offered, throws KXException "short write of blob data" (what out took stays taken); a null out
  // throws "can't initialize from nullptr". Writing no bytes leaves out untouched.
  void writeData(std::streambuf *out) const;
  std::size_t dataSize() const;

private:
  void _appendWordsNL(const std::uint64_t *words, std::size_t count);

  mutable std::mutex dataMutex_;
  std::string data_;
};

// A range control (type "range") with the member numbers "min" and "max". The value is written
// as printf's "%f" writes it (5 becomes "5.000000"); min and max print in their short number
// form. id is set only when it is not empty, name in every case.
class KXHTML_input2_slider : public KXHTML_input2 {
public:
  KXHTML_input2_slider(const std::string &id, const std::string &name, double value, double min,
                       double max);
  ~KXHTML_input2_slider() override;

  KXXMLDoubleKXAttribute &min() { return min_; }
  KXXMLDoubleKXAttribute &max() { return max_; }

private:
  KXXMLDoubleKXAttribute min_;
  KXXMLDoubleKXAttribute max_;
};
