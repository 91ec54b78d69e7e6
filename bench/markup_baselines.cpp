// The cases of markup_page_bench read, printed and freed by two general-purpose parsers, as a
// baseline to compare with: pugixml (keeping whitespace) and libxml2 (its HTML parser for the
// page). Built only where both are installed; the system itself never uses them.
#include "bench/markup_inputs.h"

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pugixml.hpp>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using markup_bench::Clock;
using markup_bench::heapInUse;
using markup_bench::kKiB;
using markup_bench::kMiB;
using markup_bench::reportInput;
using markup_bench::seconds;

enum Kind { kXML, kHTML };

const std::string &input(Kind kind, std::int64_t size) {
  static std::map<std::pair<int, std::int64_t>, std::string> made;
  std::string &text = made[{kind, size}];
  if (text.empty())
    text = kind == kXML ? markup_bench::xmlCatalogue(static_cast<std::size_t>(size))
                        : markup_bench::htmlPage(static_cast<std::size_t>(size));
  return text;
}

void setBytes(benchmark::State &state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// ---- pugixml ----

constexpr unsigned kPugiOptions = pugi::parse_default | pugi::parse_ws_pcdata;

void pugiLoad(pugi::xml_document &document, const std::string &text) {
  if (!document.load_buffer(text.data(), text.size(), kPugiOptions))
    throw std::runtime_error("pugixml did not read the input");
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void *data, std::size_t size) override {
    text.append(static_cast<const char *>(data), size);
  }
};

void BM_Read_pugixml(benchmark::State &state, Kind kind) {
  const std::string &text = input(kind, state.range(0));
  std::size_t treeHeap = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    const Clock::time_point start = Clock::now();
    auto document = std::make_unique<pugi::xml_document>();
    pugiLoad(*document, text);
    state.SetIterationTime(seconds(start));
    treeHeap = heapInUse() - before;
    benchmark::DoNotOptimize(document.get());
  }
  reportInput(state, text.size(), treeHeap);
}

void BM_Print_pugixml(benchmark::State &state, Kind kind) {
  pugi::xml_document document;
  pugiLoad(document, input(kind, state.range(0)));
  std::size_t printedSize = 0;
  for (auto _ : state) {
    StringWriter writer;
    document.save(writer, "", pugi::format_raw);
    printedSize = writer.text.size();
    benchmark::DoNotOptimize(writer.text.data());
  }
  setBytes(state, printedSize);
}

void BM_Free_pugixml(benchmark::State &state, Kind kind) {
  const std::string &text = input(kind, state.range(0));
  for (auto _ : state) {
    auto document = std::make_unique<pugi::xml_document>();
    pugiLoad(*document, text);
    const Clock::time_point start = Clock::now();
    document.reset();
    state.SetIterationTime(seconds(start));
  }
  setBytes(state, text.size());
}

// ---- libxml2 ----

constexpr int kHTMLOptions = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;

xmlDocPtr libxmlLoad(Kind kind, const std::string &text) {
  const int size = static_cast<int>(text.size());
  xmlDocPtr document = kind == kXML
                           ? xmlReadMemory(text.data(), size, nullptr, nullptr, XML_PARSE_NONET)
                           : htmlReadMemory(text.data(), size, nullptr, nullptr, kHTMLOptions);
  if (document == nullptr)
    throw std::runtime_error("libxml2 did not read the input");
  return document;
}

void BM_Read_libxml2(benchmark::State &state, Kind kind) {
  const std::string &text = input(kind, state.range(0));
  std::size_t treeHeap = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    const Clock::time_point start = Clock::now();
    xmlDocPtr document = libxmlLoad(kind, text);
    state.SetIterationTime(seconds(start));
    treeHeap = heapInUse() - before;
    xmlFreeDoc(document);
  }
  reportInput(state, text.size(), treeHeap);
}

void BM_Print_libxml2(benchmark::State &state, Kind kind) {
  xmlDocPtr document = libxmlLoad(kind, input(kind, state.range(0)));
  std::size_t printedSize = 0;
  for (auto _ : state) {
    xmlChar *printed = nullptr;
    int size = 0;
    if (kind == kXML)
      xmlDocDumpMemory(document, &printed, &size);
    else
      htmlDocDumpMemory(document, &printed, &size);
    printedSize = static_cast<std::size_t>(size);
    benchmark::DoNotOptimize(printed);
    xmlFree(printed);
  }
  xmlFreeDoc(document);
  setBytes(state, printedSize);
}

void BM_Free_libxml2(benchmark::State &state, Kind kind) {
  const std::string &text = input(kind, state.range(0));
  for (auto _ : state) {
    xmlDocPtr document = libxmlLoad(kind, text);
    const Clock::time_point start = Clock::now();
    xmlFreeDoc(document);
    state.SetIterationTime(seconds(start));
  }
  setBytes(state, text.size());
}

void sizes(benchmark::internal::Benchmark *benchmark) {
  benchmark->Arg(50 * kKiB)->Arg(1 * kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
}

// Freeing is timed alone while each round also reads the input, so the rounds are counted out.
void freeSizes(benchmark::internal::Benchmark *benchmark, std::int64_t size) {
  const std::int64_t rounds = size <= 50 * kKiB ? 200 : size <= 1 * kMiB ? 20 : 3;
  benchmark->Arg(size)->Iterations(rounds)->Unit(benchmark::kMicrosecond)->UseManualTime();
}

BENCHMARK_CAPTURE(BM_Read_pugixml, XML, kXML)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_Read_pugixml, HTML, kHTML)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_Print_pugixml, XML, kXML)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Print_pugixml, HTML, kHTML)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Free_pugixml, XML, kXML)->Apply([](auto *b) { freeSizes(b, 50 * kKiB); });
BENCHMARK_CAPTURE(BM_Free_pugixml, XML, kXML)->Apply([](auto *b) { freeSizes(b, 1 * kMiB); });
BENCHMARK_CAPTURE(BM_Free_pugixml, XML, kXML)->Apply([](auto *b) { freeSizes(b, 16 * kMiB); });
BENCHMARK_CAPTURE(BM_Free_pugixml, HTML, kHTML)->Apply([](auto *b) { freeSizes(b, 50 * kKiB); });
BENCHMARK_CAPTURE(BM_Free_pugixml, HTML, kHTML)->Apply([](auto *b) { freeSizes(b, 1 * kMiB); });
BENCHMARK_CAPTURE(BM_Free_pugixml, HTML, kHTML)->Apply([](auto *b) { freeSizes(b, 16 * kMiB); });
BENCHMARK_CAPTURE(BM_Read_libxml2, XML, kXML)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_Read_libxml2, HTML, kHTML)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_Print_libxml2, XML, kXML)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Print_libxml2, HTML, kHTML)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Free_libxml2, XML, kXML)->Apply([](auto *b) { freeSizes(b, 50 * kKiB); });
BENCHMARK_CAPTURE(BM_Free_libxml2, XML, kXML)->Apply([](auto *b) { freeSizes(b, 1 * kMiB); });
BENCHMARK_CAPTURE(BM_Free_libxml2, XML, kXML)->Apply([](auto *b) { freeSizes(b, 16 * kMiB); });
BENCHMARK_CAPTURE(BM_Free_libxml2, HTML, kHTML)->Apply([](auto *b) { freeSizes(b, 50 * kKiB); });
BENCHMARK_CAPTURE(BM_Free_libxml2, HTML, kHTML)->Apply([](auto *b) { freeSizes(b, 1 * kMiB); });
BENCHMARK_CAPTURE(BM_Free_libxml2, HTML, kHTML)->Apply([](auto *b) { freeSizes(b, 16 * kMiB); });

} // namespace
