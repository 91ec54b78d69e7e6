// Benchmarks of the markup reader, the printer and a page render on an XML catalogue and an HTML
// page of 50 KiB, 1 MiB and 16 MiB. Reading reports the heap the tree takes per input byte;
// freeing is timed on its own. bench/markup_baselines.cpp runs the same cases on other parsers.
#include "bench/markup_inputs.h"
#include "html/kxhtml_document.h"
#include "html/kxhtml_loader.h"
#include "markup/kxxmlelement.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

using markup_bench::Clock;
using markup_bench::heapInUse;
using markup_bench::kKiB;
using markup_bench::kMiB;
using markup_bench::reportInput;
using markup_bench::seconds;

const std::string &xmlInput(std::int64_t size) {
  static std::map<std::int64_t, std::string> made;
  std::string &text = made[size];
  if (text.empty())
    text = markup_bench::xmlCatalogue(static_cast<std::size_t>(size));
  return text;
}

const std::string &htmlInput(std::int64_t size) {
  static std::map<std::int64_t, std::string> made;
  std::string &text = made[size];
  if (text.empty())
    text = markup_bench::htmlPage(static_cast<std::size_t>(size));
  return text;
}

std::unique_ptr<KXXMLComplexElement> readXML(const std::string &text) {
  std::istringstream in(text);
  std::string error;
  std::unique_ptr<KXXMLComplexElement> root(KXDTDLoader().readXMLStream(&in, "xml", error));
  if (root == nullptr)
    throw std::runtime_error("XML input not read: " + error);
  return root;
}

std::unique_ptr<KXHTML_Document2> readHTML(const std::string &text) {
  auto document = std::make_unique<KXHTML_Document2>(true);
  KXDTDLoader().loadHTMLText(text, document.get());
  return document;
}

void BM_ReadXML(benchmark::State &state) {
  const std::string &text = xmlInput(state.range(0));
  std::size_t treeHeap = 0;
  for (auto _ : state) {
    std::istringstream in(text);
    std::string error;
    const std::size_t before = heapInUse();
    const Clock::time_point start = Clock::now();
    std::unique_ptr<KXXMLComplexElement> root(KXDTDLoader().readXMLStream(&in, "xml", error));
    state.SetIterationTime(seconds(start));
    treeHeap = heapInUse() - before;
    benchmark::DoNotOptimize(root.get());
  }
  reportInput(state, text.size(), treeHeap);
}

void BM_ReadHTML(benchmark::State &state) {
  const std::string &text = htmlInput(state.range(0));
  std::size_t treeHeap = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    const Clock::time_point start = Clock::now();
    std::unique_ptr<KXHTML_Document2> document = readHTML(text);
    state.SetIterationTime(seconds(start));
    treeHeap = heapInUse() - before;
    benchmark::DoNotOptimize(document.get());
  }
  reportInput(state, text.size(), treeHeap);
}

void BM_PrintXML(benchmark::State &state) {
  const std::unique_ptr<KXXMLComplexElement> root = readXML(xmlInput(state.range(0)));
  std::size_t printedSize = 0;
  for (auto _ : state) {
    std::ostringstream out;
    root->print(out);
    const std::string printed = out.str();
    printedSize = printed.size();
    benchmark::DoNotOptimize(printed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(printedSize));
}

void BM_PrintHTML(benchmark::State &state) {
  const std::unique_ptr<KXHTML_Document2> document = readHTML(htmlInput(state.range(0)));
  std::size_t printedSize = 0;
  for (auto _ : state) {
    std::ostringstream out;
    document->print(out);
    const std::string printed = out.str();
    printedSize = printed.size();
    benchmark::DoNotOptimize(printed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(printedSize));
}

// What a page request does with a loaded page: the whole page as one text.
void BM_RenderPage(benchmark::State &state) {
  const std::unique_ptr<KXHTML_Document2> document = readHTML(htmlInput(state.range(0)));
  std::size_t printedSize = 0;
  for (auto _ : state) {
    const std::string page = document->toHTML();
    printedSize = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(printedSize));
}

void BM_FreeXML(benchmark::State &state) {
  const std::string &text = xmlInput(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<KXXMLComplexElement> root = readXML(text);
    const Clock::time_point start = Clock::now();
    root.reset();
    state.SetIterationTime(seconds(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_FreeHTML(benchmark::State &state) {
  const std::string &text = htmlInput(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<KXHTML_Document2> document = readHTML(text);
    const Clock::time_point start = Clock::now();
    document.reset();
    state.SetIterationTime(seconds(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark *benchmark) {
  benchmark->Arg(50 * kKiB)->Arg(1 * kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
}

// Freeing is timed alone while each round also reads the input, so the rounds are counted out.
void freeSizes(benchmark::internal::Benchmark *benchmark, std::int64_t size) {
  const std::int64_t rounds = size <= 50 * kKiB ? 200 : size <= 1 * kMiB ? 20 : 3;
  benchmark->Arg(size)->Iterations(rounds)->Unit(benchmark::kMicrosecond)->UseManualTime();
}

BENCHMARK(BM_ReadXML)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_ReadHTML)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_PrintXML)->Apply(sizes);
BENCHMARK(BM_PrintHTML)->Apply(sizes);
BENCHMARK(BM_RenderPage)->Apply(sizes);
BENCHMARK(BM_FreeXML)->Apply([](auto *b) { freeSizes(b, 50 * kKiB); });
BENCHMARK(BM_FreeXML)->Apply([](auto *b) { freeSizes(b, 1 * kMiB); });
BENCHMARK(BM_FreeXML)->Apply([](auto *b) { freeSizes(b, 16 * kMiB); });
BENCHMARK(BM_FreeHTML)->Apply([](auto *b) { freeSizes(b, 50 * kKiB); });
BENCHMARK(BM_FreeHTML)->Apply([](auto *b) { freeSizes(b, 1 * kMiB); });
BENCHMARK(BM_FreeHTML)->Apply([](auto *b) { freeSizes(b, 16 * kMiB); });

} // namespace
