// Benchmarks of the HTTP request parser: a typical browser request in one piece, the same request
// arriving byte by byte (the parser keeps its state between arrivals, so this stays linear), and
// heads with many fields.
#include "http/kxurl.h"
#include "http/kxxheader.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string kBrowserRequest =
    "GET /images/logo.png?size=large&theme=dark HTTP/1.1\r\n"
    "Host: 127.0.0.1:8000\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: image/avif,image/webp,*/*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://127.0.0.1:8000/index.html\r\n"
    "\r\n";

bool acceptHead(KXXHeader &) { return true; }

// Feeds `request` in steps of `step` bytes into a fresh message, as the HTTP server does.
void feedInSteps(benchmark::State &state, const std::string &request, std::size_t step) {
  for (auto _ : state) {
    KXXHeader message(kMethodPost, false, kProtocolHTTP);
    int result = kFeedNeedMore;
    for (std::size_t position = 0; position < request.size(); position += step) {
      message.body().Append(request.data() + position, std::min(step, request.size() - position));
      result = message.feedInput(acceptHead);
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(request.size()));
}

void BM_BrowserRequestWhole(benchmark::State &state) {
  feedInSteps(state, kBrowserRequest, kBrowserRequest.size());
}
BENCHMARK(BM_BrowserRequestWhole);

void BM_BrowserRequestByteByByte(benchmark::State &state) {
  feedInSteps(state, kBrowserRequest, 1);
}
BENCHMARK(BM_BrowserRequestByteByByte);

void BM_ManyFieldsByteByByte(benchmark::State &state) {
  std::string request = "GET / HTTP/1.1\r\n";
  for (std::int64_t field = 0; field < state.range(0); ++field)
    request += "X-Field-" + std::to_string(field) + ": some value of a field\r\n";
  request += "\r\n";
  feedInSteps(state, request, 1);
  state.SetComplexityN(static_cast<std::int64_t>(request.size()));
}
BENCHMARK(BM_ManyFieldsByteByByte)->RangeMultiplier(2)->Range(8, 64)->Complexity();

// The fixed cost of a message, which every request pays before its first byte.
void BM_MessageConstruction(benchmark::State &state) {
  for (auto _ : state) {
    KXXHeader message(kMethodPost, false, kProtocolHTTP);
    benchmark::DoNotOptimize(&message);
  }
}
BENCHMARK(BM_MessageConstruction);

} // namespace
