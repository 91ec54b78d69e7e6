// Benchmarks of the markup reader: long attribute values, large XML documents and style sheets,
// and one configuration value. Each reports its complexity over the input size.
#include "markup/kxdtdsource.h"
#include "markup/kxreadxmlconfigvalue.h"
#include "markup/kxxmlelement.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// The caller builds the text before the timed loop, and each iteration makes a new reader, so that
// it parses from the start again.
void parseString(benchmark::State &state, const std::string &text, const std::string &dtdName) {
  for (auto _ : state) {
    KXDTDElementReaderString reader(&text, 0);
    benchmark::DoNotOptimize(reader.parse(dtdName));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  // The real length is used instead of the benchmark's argument, because the generated texts run
  // somewhat past the size asked for.
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

void BM_LongAttributeValue(benchmark::State &state) {
  // One element holds the whole input, so nearly every byte belongs to the single value and the
  // cost of scanning it dominates.
  const std::string text =
      "<a value=\"" + std::string(static_cast<std::size_t>(state.range(0)), 'v') + "\"/>";
  parseString(state, text, "xml");
}
// Runs at 64 KiB, 256 KiB and 1 MiB.
BENCHMARK(BM_LongAttributeValue)->RangeMultiplier(4)->Range(64 * kKiB, 1 * kMiB)->Complexity();

// Adds whole items until the size is reached and then closes the root, so the result is a little
// longer than `size`. The items mix both quote styles, an attribute without a value, an entity, a
// comment and an empty element.
std::string xmlDocument(std::size_t size) {
  std::string text = "<?xml version=\"1.0\"?>\n<root>\n";
  for (std::size_t item = 0; text.size() < size; ++item)
    text += "  <item id=\"" + std::to_string(item) +
            "\" kind='plain' checked>some text &amp; more words<!-- note --><empty/></item>\n";
  text += "</root>\n";
  return text;
}

void BM_XMLDocument(benchmark::State &state) {
  parseString(state, xmlDocument(static_cast<std::size_t>(state.range(0))), "xml");
}
// Doubling gives 1, 2, 4 and 8 MiB; 10 MiB is not on that row and is added by itself.
BENCHMARK(BM_XMLDocument)
    ->RangeMultiplier(2)
    ->Range(1 * kMiB, 8 * kMiB)
    ->Arg(10 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The same document from a stream, as the loaders and the configuration reader read files.
void BM_XMLDocumentFromStream(benchmark::State &state) {
  const std::string text = xmlDocument(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A stream is used up by one parse, so each iteration needs a new one; its copy of the text is
    // part of the measured time.
    std::istringstream stream(text);
    KXDTDElementReaderStream reader(&stream);
    benchmark::DoNotOptimize(reader.parse("xml"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_XMLDocumentFromStream)
    ->RangeMultiplier(4)
    ->Range(1 * kMiB, 4 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_StyleSheet(benchmark::State &state) {
  std::string text;
  // The running number gives each rule a different class name, so no two selectors are equal.
  for (std::size_t rule = 0; text.size() < static_cast<std::size_t>(state.range(0)); ++rule)
    text += ".c" + std::to_string(rule) + " { color: red; margin: 0 }\n/* c */\n";
  parseString(state, text, "css");
}
BENCHMARK(BM_StyleSheet)->RangeMultiplier(4)->Range(256 * kKiB, 4 * kMiB)->Complexity();

// Declarations without any rule: the selector scan meets the end of the input at every token.
void BM_StyleSheetWithoutBraces(benchmark::State &state) {
  std::string text;
  // Pieces of 10 bytes are added whole: for 64 KiB, 6554 of them make 65540 bytes.
  while (text.size() < static_cast<std::size_t>(state.range(0)))
    text += "color:red;";
  parseString(state, text, "css");
}
BENCHMARK(BM_StyleSheetWithoutBraces)->RangeMultiplier(4)->Range(64 * kKiB, 1 * kMiB)->Complexity();

void BM_ConfigValue(benchmark::State &state) {
  const std::string path = "markup_reader_bench_config.xml";
  {
    // The inner scope closes the file, and so flushes it, before the first read below.
    std::ofstream file(path, std::ios::binary);
    file << "<?xml version=\"1.0\"?>\n<vorkatwo>\n"
            "  <vorkatwoserver address=\"127.0.0.1\" port=\"8000\"/>\n"
            "  <vorkatwoserverssl address=\"127.0.0.1\" port=\"8001\" cacert=\"cacert.pem\" "
            "privkey=\"privkey.pem\"/>\n"
            "  <vorkatwoservercgibin path=\"cgi-bin\"/>\n</vorkatwo>\n";
  }
  // The value asked for is the last attribute of the second of three entries, so it is neither the
  // first element nor the first attribute in the file.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        KXReadXMLConfigValue(path, "vorkatwo", "vorkatwo", "vorkatwoserverssl", "privkey", "-"));
  std::remove(path.c_str());
}
BENCHMARK(BM_ConfigValue);

} // namespace
