// The documents that the markup benchmarks read, print and free: an XML catalogue and an HTML
// page, each made to a given size from the same repeated blocks. The HTML page is well-formed
// XML as well (void elements self-closed), so every parser in the comparison reads it.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace markup_bench {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

using Clock = std::chrono::steady_clock;

// Seconds since `start`, for benchmarks that time their rounds themselves.
inline double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Input bytes per second, and the heap the tree keeps per input byte and in all.
inline void reportInput(benchmark::State &state, std::size_t inputSize, std::size_t treeHeap) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(inputSize));
  state.counters["heap_per_byte"] = static_cast<double>(treeHeap) / static_cast<double>(inputSize);
  state.counters["tree_MiB"] = static_cast<double>(treeHeap) / (1024.0 * 1024.0);
}

// Bytes of heap in use right now (the allocator's own count, the same for every program).
inline std::size_t heapInUse() { return mallinfo2().uordblks; }

inline std::string xmlCatalogue(std::size_t size) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog>\n";
  for (std::size_t item = 0; text.size() + 400 < size; ++item) {
    const std::string number = std::to_string(item);
    text += "  <book id=\"bk" + number + "\" lang=\"en\" available=\"yes\">\n";
    text += "    <author>Gambardella, Matthew " + number + "</author>\n";
    text += "    <title>XML Developer's Guide, part " + number + "</title>\n";
    text += "    <genre>Computer</genre>\n    <price currency=\"EUR\">44.95</price>\n";
    text += "    <publish_date>2000-10-01</publish_date>\n";
    text += "    <description>An in-depth look at creating applications with XML, "
            "volume " +
            number + ".</description>\n";
    text += "  </book>\n";
  }
  text += "</catalog>\n";
  return text;
}

inline std::string htmlPage(std::size_t size) {
  std::string text = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n"
                     "<title>A page of sections</title>\n"
                     "<link rel=\"stylesheet\" href=\"/style.css\" />\n</head>\n<body>\n";
  for (std::size_t section = 0; text.size() + 900 < size; ++section) {
    const std::string number = std::to_string(section);
    text += "<div class=\"section\" id=\"s" + number + "\">\n";
    text += "<h2>Section " + number + " of the page</h2>\n";
    text += "<p>Lorem ipsum dolor sit amet, <a href=\"/items/" + number +
            "\">consectetur adipiscing</a> elit, sed do <b>eiusmod</b> tempor incididunt ut "
            "labore et dolore magna aliqua.<br />Ut enim ad minim veniam.</p>\n";
    text += "<ul class=\"list\">\n<li>first item</li>\n<li>second <i>item</i></li>\n"
            "<li>third item, " +
            number + "</li>\n</ul>\n";
    text += "<table>\n<tr><td>1</td><td>cell text</td><td class=\"num\">" + number +
            "</td></tr>\n<tr><td>2</td><td>more text</td><td>x</td></tr>\n</table>\n";
    text += "<form action=\"/send\" method=\"post\"><input type=\"text\" name=\"q" + number +
            "\" value=\"\" /><button type=\"submit\">Send</button></form>\n";
    text += "<img src=\"/img/" + number + ".png\" alt=\"picture " + number + "\" />\n</div>\n";
  }
  text += "</body>\n</html>\n";
  return text;
}

} // namespace markup_bench
