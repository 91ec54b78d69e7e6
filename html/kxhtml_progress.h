// Progress bars: the "progress" tag class and KXProgress, a bar paired with its label.
#pragma once

#include "html/kxhtml_baseelement.h"
#include "html/kxhtml_links.h"
#include "markup/kxxmlattribute.h"

#include <cstdint>
#include <ostream>
#include <string>

// A progress bar ("progress") with the member numbers "value" and "max", registered in that order
// and unset; they print in their short number form (100 as 100, 0.5 as 0.5).
class KXHTML_progress2 : public KXHTML_ElementType0, public KXHTML_ElementType0A {
public:
  KXHTML_progress2();
  ~KXHTML_progress2() override;

  void setMax(double max);
  void setValue(double value);
  // Sets max, then value.
  void setMaxAndValue(double max, double value);

  KXXMLDoubleKXAttribute &value() { return value_; }
  KXXMLDoubleKXAttribute &max() { return max_; }

private:
  KXXMLDoubleKXAttribute value_;
  KXXMLDoubleKXAttribute max_;
};

// A labelled progress bar: a label pointing at a bar whose id "KXProgress_<n>" is unique in the
// process (n counts every KXProgress ever made, from 1, and is never reused). The bar holds
// value and max as its fallback text ("42.000000/100.000000"). Both elements live inside this
// object and belong to no element tree.
class KXProgress {
public:
  // An empty text gives a label without children.
  KXProgress(const std::string &text, double max, double value);
  KXProgress(const KXProgress &) = delete;
  KXProgress &operator=(const KXProgress &) = delete;
  virtual ~KXProgress();

  // The label, then the bar, with nothing between or after them.
  virtual void print(std::ostream &out) const;

  KXHTML_progress2 &bar() { return bar_; }
  KXHTML_label2 &label() { return label_; }

private:
  KXHTML_progress2 bar_;
  KXHTML_label2 label_;
};
