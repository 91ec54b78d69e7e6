// Benchmarks of building HTML pages in memory: a page with a large head and as many paragraphs,
// and printing a deeply nested page. Each reports its complexity over the element count.
#include "html/kxhtml_document.h"
#include "html/kxhtml_loader.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_PageWithLargeHead(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    KXHTML_Document2 document;
    for (int index = 0; index < count; ++index)
      document.addToHead(new KXHTML_meta2("name=\"n\""));
    for (int index = 0; index < count; ++index)
      document.addP();
    benchmark::DoNotOptimize(document.html());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PageWithLargeHead)->RangeMultiplier(4)->Range(500, 8000)->Complexity();

void BM_PrintDeeplyNestedPage(benchmark::State &state) {
  const int depth = static_cast<int>(state.range(0));
  std::string text = "<html><body>";
  for (int level = 0; level < depth; ++level)
    text += "<div>";
  for (int level = 0; level < depth; ++level)
    text += "</div>";
  text += "</body></html>";
  KXHTML_Document2 document(true);
  KXDTDLoader().loadHTMLText(text, &document);
  for (auto _ : state)
    benchmark::DoNotOptimize(document.toHTML());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PrintDeeplyNestedPage)->RangeMultiplier(4)->Range(100, 1600)->Complexity();

} // namespace
