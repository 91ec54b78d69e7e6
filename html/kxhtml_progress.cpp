// Progress bars: the "progress" tag class and the labelled bar KXProgress.
#include "html/kxhtml_progress.h"

#include "html/kxhtml_forms.h"

#include <atomic>

namespace {

// Numbers the KXProgress objects of the process; one atomic step draws each number, so bars made
// at the same time on different threads never share an id.
std::atomic<std::uint64_t> progressCounter{0};

} // namespace

KXHTML_progress2::KXHTML_progress2()
    : KXHTML_ElementType0("progress"), KXHTML_ElementType0A("progress") {
  registerAttribute("value", &value_);
  registerAttribute("max", &max_);
}

KXHTML_progress2::~KXHTML_progress2() = default;

void KXHTML_progress2::setMax(double max) { max_.set(max); }

void KXHTML_progress2::setValue(double value) { value_.set(value); }

void KXHTML_progress2::setMaxAndValue(double max, double value) {
  setMax(max);
  setValue(value);
}

KXProgress::KXProgress(const std::string &text, double max, double value)
    : label_(std::string(), text) {
  bar_.setMax(max);
  bar_.setValue(value);
  bar_.appendText(KXHTML_FixedText(value) + "/" + KXHTML_FixedText(max));
  const std::uint64_t number = progressCounter.fetch_add(1) + 1;
  const std::string id = "KXProgress_" + std::to_string(number);
  bar_.attributeObject("id")->set(id);
  label_.attributeObject("for")->set(id);
}

KXProgress::~KXProgress() = default;

void KXProgress::print(std::ostream &out) const {
  label_.print(out);
  bar_.print(out);
}
