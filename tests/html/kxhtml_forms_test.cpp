// Tests of forms, selection lists, options, the input family and the container add operations.
#include "html/kxhtml_forms.h"

#include "core/kxexception.h"
#include "html/kxhtml_document.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"

#include <gtest/gtest.h>

#include "common/kxprinted.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using kxtest::printed;

// Holds a function that makes the element, not the element: a vector filled from a braced list
// copies its entries, and a unique_ptr can't be copied.
struct PrintCase {
  const char *name;
  std::function<std::unique_ptr<KXHTML_BaseElement2>()> make;
  std::string expected;
};

// Takes at most `limit` bytes, then refuses more, as a full pipe or socket buffer would.
class LimitedBuffer : public std::streambuf {
public:
  // The limit counts the bytes of all writes together, not those of one call.
  explicit LimitedBuffer(std::size_t limit) : limit_(limit) {}
  const std::string &taken() const { return taken_; }

protected:
  // Takes what fits and returns that number, as the stream buffer contract allows. With a limit of
  // 2 and 3 bytes offered, room is 2, so 2 bytes are kept and 2 is returned.
  std::streamsize xsputn(const char *bytes, std::streamsize count) override {
    // The subtraction can't wrap below zero, since taken_ never grows past limit_.
    const auto room = static_cast<std::streamsize>(limit_ - taken_.size());
    const std::streamsize accepted = count < room ? count : room;
    taken_.append(bytes, static_cast<std::size_t>(accepted));
    return accepted;
  }
  // No put area is set, so single characters arrive here and are refused even while there is room.
  // Only block writes are accepted.
  int_type overflow(int_type) override { return traits_type::eof(); }

private:
  std::size_t limit_;
  std::string taken_;
};

} // namespace

TEST(KXHTMLFormsTest, ElementsPrintWithTheirConstructorArguments) {
  // The table pins how empty arguments are treated, which differs by class. A form drops an empty
  // action and method. Hidden and text inputs drop an empty id but keep an empty name. File and
  // blob keep even the empty id. The blob's bytes never show in the printed tag, and the slider
  // writes its value with six decimals but its bounds in short form.
  const std::vector<PrintCase> cases = {
      {"form", [] { return std::make_unique<KXHTML_form2>("A", "POST"); },
       "<form action=\"A\" method=\"POST\"></form>"},
      {"form empty", [] { return std::make_unique<KXHTML_form2>("", ""); }, "<form></form>"},
      {"form default", [] { return std::make_unique<KXHTML_form2>(); },
       "<form method=\"POST\"></form>"},
      {"select empty", [] { return std::make_unique<KXHTML_select2>("", ""); },
       "<select name=\"\"></select>"},
      {"option selected", [] { return std::make_unique<KXHTML_option2>("V", "T", true); },
       "<option selected=\"1\" value=\"V\">T</option>"},
      {"option empty text", [] { return std::make_unique<KXHTML_option2>("V", "", false); },
       "<option value=\"V\"></option>"},
      {"plain input", [] { return std::make_unique<KXHTML_input2>(); }, "<input />"},
      {"hidden", [] { return std::make_unique<KXHTML_input2_hidden>("I", "V", "vorkaid"); },
       "<input id=\"I\" name=\"vorkaid\" type=\"hidden\" value=\"V\" />"},
      {"hidden empty", [] { return std::make_unique<KXHTML_input2_hidden>("", "", ""); },
       "<input name=\"\" type=\"hidden\" value=\"\" />"},
      {"text", [] { return std::make_unique<KXHTML_input2_text>("", "v", "n"); },
       "<input name=\"n\" type=\"text\" value=\"v\" />"},
      {"submit", [] { return std::make_unique<KXHTML_input2_button>("b", "v", "n"); },
       "<input id=\"b\" name=\"n\" type=\"submit\" value=\"v\" />"},
      {"file", [] { return std::make_unique<KXHTML_input2_file>("", "", "N", "A"); },
       "<input accept=\"A\" id=\"\" name=\"N\" type=\"file\" value=\"\" />"},
      {"blob", [] { return std::make_unique<KXHTML_input2_blob>("", "bytes", "N"); },
       "<input id=\"\" name=\"N\" type=\"blob\" />"},
      {"slider", [] { return std::make_unique<KXHTML_input2_slider>("I", "N", 5, 0, 10); },
       "<input id=\"I\" max=\"10\" min=\"0\" name=\"N\" type=\"range\" value=\"5.000000\" />"},
      {"slider no id", [] { return std::make_unique<KXHTML_input2_slider>("", "N", 0.25, 0, 0.5); },
       "<input max=\"0.5\" min=\"0\" name=\"N\" type=\"range\" value=\"0.250000\" />"},
  };
  for (const PrintCase &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Made inside the loop, so an element is freed before the next case begins.
    const auto element = testCase.make();
    EXPECT_EQ(printed(*element), testCase.expected);
  }
}

TEST(KXHTMLFormsTest, SelectWritesItsOptionsOnLinesOfTheirOwn) {
  KXHTML_select2 select("I", "N");
  // The unique_ptr is given up to the list, which owns the option from then on. A child element
  // puts line breaks inside the select, while the option's text stays on its line.
  KXHTML_AppendOwned(select, std::make_unique<KXHTML_option2>("V", "T", true));
  EXPECT_EQ(
      printed(select),
      "<select id=\"I\" name=\"N\">\n<option selected=\"1\" value=\"V\">T</option>\n</select>");
}

TEST(KXHTMLFormsTest, OptionHoldsOneTextChildAndSelectedOnlyWhenConstructedSo) {
  KXHTML_option2 option("V", "", false);
  // The text child exists even for an empty text, so code may rely on the first child being there.
  ASSERT_EQ(option.childCount(), 1u);
  const auto *text = dynamic_cast<const KXHTML_text2 *>(option.childNodes().front().get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "");
  // False means that the attribute is absent, not that it holds a false value; in HTML its mere
  // presence would select the option.
  EXPECT_FALSE(option.hasAttribute("selected"));
  // Not registered, so the name makes a plain attribute holding the text as given.
  option.setAttribute("selected", "true");
  // The constructor writes "1" for a selected option, but a value set by name is kept word for
  // word.
  EXPECT_EQ(printed(option), "<option selected=\"true\" value=\"V\"></option>");
}

TEST(KXHTMLFormsTest, EveryInputRefusesChildren) {
  // One maker per input class, since a class could lose the refusal through its own constructor.
  const std::vector<std::function<std::unique_ptr<KXHTML_input2>()>> makers = {
      [] { return std::make_unique<KXHTML_input2>(); },
      [] { return std::make_unique<KXHTML_input2_hidden>("", "", ""); },
      [] { return std::make_unique<KXHTML_input2_text>("", "", ""); },
      [] { return std::make_unique<KXHTML_input2_button>("", "", ""); },
      [] { return std::make_unique<KXHTML_input2_file>("", "", "", ""); },
      [] { return std::make_unique<KXHTML_input2_blob>("", "", ""); },
      [] { return std::make_unique<KXHTML_input2_slider>("", "", 1, 0, 2); },
  };
  for (std::size_t index = 0; index < makers.size(); ++index) {
    SCOPED_TRACE(index);
    const auto input = makers[index]();
    // The test keeps ownership and passes only the bare pointer: a refused child isn't taken over,
    // so it still has to be freed here.
    auto child = std::make_unique<KXHTML_text2>("x");
    try {
      input->appendChild(child.get());
      FAIL() << "appendChild took a child";
    } catch (const KXException &failure) {
      // The message carries the tag name, which is "input" for the derived classes too.
      EXPECT_STREQ(failure.what(), "child elements not allowed for input");
    }
    EXPECT_EQ(input->childCount(), 0u);
  }
}

TEST(KXHTMLFormsTest, FixedTextHasNoLengthLimit) {
  const std::vector<double> values = {5, 0.25, -3.5, 1e300, -1.7976931348623157e308};
  for (const double value : values) {
    SCOPED_TRACE(value);
    // 512 is ample: the lowest double needs a sign, 309 digits, the point and six decimals, 317
    // characters, plus the end mark. The reference text is therefore never cut off.
    std::vector<char> roomy(512);
    std::snprintf(roomy.data(), roomy.size(), "%f", value);
    EXPECT_EQ(KXHTML_FixedText(value), std::string(roomy.data()));
  }
  // 1e300 has 301 digits before the point; the point and six decimals make the other 7. A small
  // fixed buffer would cut this text short.
  EXPECT_EQ(KXHTML_FixedText(1e300).size(), 301u + 7u);
  KXHTML_input2_slider slider("", "n", 1e300, 0, 1);
  // The slider must use the same conversion, so a long value arrives whole in its attribute.
  EXPECT_EQ(slider.value().value(), KXHTML_FixedText(1e300));
}

TEST(KXHTMLInputBlobTest, HoldsWordsAndCopiesThemAfterExistingText) {
  // The middle word is all zero bytes, which would end the data early if it were treated as a C
  // string.
  const std::uint64_t words[3] = {0x0102030405060708ull, 0, ~0ull};
  KXHTML_input2_blob blob("b", words, 3, "file");
  EXPECT_EQ(blob.dataSize(), 24u);
  std::string out = "x";
  blob.copyData(out);
  // copyData() appends: the "x" already there plus 3 * 8 bytes make 25.
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out[0], 'x');
  // Comparing with the array in memory fixes the format: the words are stored in the machine's own
  // byte order, without conversion.
  EXPECT_EQ(std::memcmp(out.data() + 1, words, sizeof words), 0);

  blob.appendData("tail");
  blob.appendWords(words, 1);
  // Both kinds of append go to the same data: 24 + 4 + 8 = 36 bytes.
  EXPECT_EQ(blob.dataSize(), 36u);
}

TEST(KXHTMLInputBlobTest, RefusesWordCountsTooLargeWithoutChangingTheData) {
  KXHTML_input2_blob blob("", "abc", "n");
  const std::uint64_t word = 7;
  // With a 64-bit size_t, max / 8 + 1 is 2^61, and 8 times that is 2^64, which wraps to 0. A check
  // of the product would let it pass, so the count itself has to be checked before multiplying.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // The first wraps around to 0 bytes when multiplied, the second to a small number.
  for (const std::size_t count : {max, max / 8 + 1, max / 4 + 1}) {
    SCOPED_TRACE(count);
    // Only one word lies behind the pointer, so the refusal must come before anything is read or
    // stored.
    EXPECT_THROW(blob.appendWords(&word, count), std::length_error);
    EXPECT_EQ(blob.dataSize(), 3u);
  }
  // A null pointer with a count above 0 is a different error from an impossible count and has its
  // own exception type. Null with a count of 0 is accepted further down and adds nothing.
  EXPECT_THROW(blob.appendWords(nullptr, 1), KXException);
  EXPECT_EQ(blob.dataSize(), 3u);
  // The constructor applies the same limit, so no blob comes into being with wrapped-around data.
  EXPECT_THROW(KXHTML_input2_blob("", &word, max, "n"), std::length_error);
  // The mutex was released: the blob still works.
  blob.appendWords(nullptr, 0);
  blob.appendData("d");
  // 3 bytes from the start, 0 from the empty append and 1 from "d".
  EXPECT_EQ(blob.dataSize(), 4u);
}

TEST(KXHTMLInputBlobTest, WriteDataPutsAllBytesAndReportsAShortWrite) {
  std::stringbuf target("before");
  // A string buffer built with a text starts writing at its beginning. Without this move the
  // blob's bytes would overwrite "before".
  target.pubseekoff(0, std::ios::end, std::ios::out);
  KXHTML_input2_blob empty("", "", "n");
  empty.writeData(&target);
  EXPECT_EQ(target.str(), "before");

  // The explicit length keeps the zero byte and what follows; from the bare literal the string
  // would end after "a".
  KXHTML_input2_blob blob("", std::string("a\0b", 3), "n");
  blob.writeData(&target);
  EXPECT_EQ(target.str(), std::string("beforea\0b", 9));

  LimitedBuffer full(2);
  try {
    blob.writeData(&full);
    FAIL() << "short write not reported";
  } catch (const KXException &failure) {
    EXPECT_STREQ(failure.what(), "short write of blob data");
    // The detail gives the bytes accepted and the bytes wanted, which tells a caller how far the
    // output got.
    EXPECT_EQ(failure.detail(), "2 of 3 bytes");
  }
  // The part that was accepted stays in the target: a short write is reported, not undone.
  EXPECT_EQ(full.taken(), std::string("a\0", 2));
  EXPECT_THROW(blob.writeData(nullptr), KXException);
}

TEST(KXHTMLInputBlobTest, AppendsFromSeveralThreadsAreAllKept) {
  KXHTML_input2_blob blob("", "", "n");
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    // The threads share one blob by reference, so it has to outlive them; the word they append is
    // local to each.
    threads.emplace_back([&blob] {
      const std::uint64_t word = 1;
      for (int round = 0; round < kRounds; ++round) {
        blob.appendWords(&word, 1);
        blob.appendData("xy");
      }
    });
  }
  // Joining comes before the size is read, since until then appends may still be under way.
  for (std::thread &thread : threads)
    thread.join();
  // A round adds 8 + 2 bytes, so 4 * 500 * 10 = 20000. The order in which the threads mix isn't
  // fixed, so only the total can be checked.
  EXPECT_EQ(blob.dataSize(), static_cast<std::size_t>(kThreads * kRounds * 10));
}

TEST(KXHTML_ElementType0BTest, EachAddOperationAppendsItsTypedElement) {
  struct AddCase {
    const char *name;
    // Takes the container by its base class, so the calls go through the shared interface and not
    // through the division's own.
    std::function<KXHTML_BaseElement2 *(KXHTML_ElementType0B &)> add;
    // A reference, because type_info objects can't be copied; the ones typeid names live until the
    // program ends.
    const std::type_info &type;
    std::string expected;
  };
  const std::vector<AddCase> cases = {
      {"addDiv", [](KXHTML_ElementType0B &c) { return c.addDiv("d", false); }, typeid(KXHTML_div2),
       "<div id=\"d\"></div>"},
      {"addDiv draggable", [](KXHTML_ElementType0B &c) { return c.addDiv("", true); },
       typeid(KXHTML_div2), "<div onmousedown=\"vorka_start_drag(this);\"></div>"},
      {"addP", [](KXHTML_ElementType0B &c) { return c.addP(); }, typeid(KXHTML_p2), "<p></p>"},
      {"addButton", [](KXHTML_ElementType0B &c) { return c.addButton(); }, typeid(KXHTML_button2),
       "<button></button>"},
      {"addForm", [](KXHTML_ElementType0B &c) { return c.addForm("a", "get"); },
       typeid(KXHTML_form2), "<form action=\"a\" method=\"get\"></form>"},
      {"addSelect", [](KXHTML_ElementType0B &c) { return c.addSelect("s", "n"); },
       typeid(KXHTML_select2), "<select id=\"s\" name=\"n\"></select>"},
      {"addHidden", [](KXHTML_ElementType0B &c) { return c.addHidden("h", "v", "n"); },
       typeid(KXHTML_input2_hidden), "<input id=\"h\" name=\"n\" type=\"hidden\" value=\"v\" />"},
      {"addSubmit", [](KXHTML_ElementType0B &c) { return c.addSubmit("", "v", "n"); },
       typeid(KXHTML_input2_button), "<input name=\"n\" type=\"submit\" value=\"v\" />"},
      {"addHr", [](KXHTML_ElementType0B &c) { return c.addHr(); }, typeid(KXHTML_hr2), "<hr />"},
      {"addSpan", [](KXHTML_ElementType0B &c) { return c.addSpan(); }, typeid(KXHTML_span2),
       "<span></span>"},
      {"addOption", [](KXHTML_ElementType0B &c) { return c.addOption("v", "t", true); },
       typeid(KXHTML_option2), "<option selected=\"1\" value=\"v\">t</option>"},
  };
  for (const AddCase &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A fresh container per case, otherwise the expected count of 1 would hold only for the first.
    KXHTML_div2 container;
    KXHTML_BaseElement2 *added = testCase.add(container);
    ASSERT_NE(added, nullptr);
    // typeid of the dereferenced pointer gives the object's real class and demands an exact match,
    // where a dynamic_cast would also let a derived class through.
    EXPECT_EQ(typeid(*added), testCase.type);
    ASSERT_EQ(container.childCount(), 1u);
    EXPECT_EQ(container.childNodes().back().get(), added);
    // The back link matters as much as the child list: the new element must know the container
    // that holds it.
    EXPECT_EQ(added->parent(), &container);
    EXPECT_EQ(printed(*added), testCase.expected);
  }
}

TEST(KXHTML_ElementType0BTest, AddedElementsStayInCallOrderAndGoWithTheContainer) {
  auto body = std::make_unique<KXHTML_body2>();
  KXHTML_p2 *paragraph = body->addP();
  ASSERT_NE(paragraph, nullptr);
  paragraph->appendText("inside");
  EXPECT_EQ(body->childNodes().back().get(), paragraph);

  KXHTML_form2 form("", "");
  form.addHr();
  form.addHr();
  // The elements keep their call order, and one line break separates them from each other and from
  // the form's tags.
  EXPECT_EQ(printed(form), "<form>\n<hr />\n<hr />\n</form>");

  KXHTML_option2 *option = form.addOption("v", "t", false);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->value().value(), "v");
  // Destroying through the container part releases the body with everything added to it.
  KXHTML_ElementType0B *container = body.release();
  delete container;
}
