// Grows one input of each reader from 1 MiB to 16 MiB and prints the time and the peak memory of
// reading it, each in a child process of its own, so that a reader whose cost is not linear in its
// input shows at once. Run by hand: build/<preset>/bench/reader_scaling [largest MiB [reader]]; a
// reader name given runs only the cases whose reader begins with it.
#include "app/kxpersistentappstorage.h"
#include "app/kxstringstorage.h"
#include "core/kxbytebuffer.h"
#include "http/kxurl.h"
#include "http/kxxheader.h"
#include "markup/kxdtdsource.h"
#include "markup/kxreadxmlconfigvalue.h"
#include "markup/kxxmlelement.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// A case that takes longer than this is reported as not finished.
constexpr unsigned kCaseSeconds = 120;

// Adds whole pieces only, so the result may pass `size` by less than one piece: a piece of 10
// bytes and a size of 25 give 30 bytes. The reservation covers that excess, so the text is not
// reallocated while it grows.
std::string repeatedTo(const std::string &piece, std::size_t size) {
  std::string text;
  text.reserve(size + piece.size());
  while (text.size() < size)
    text += piece;
  return text;
}

// Content-Length is taken from the finished body, so generators that overshoot their size still
// produce a consistent request.
std::string requestText(const std::string &contentType, const std::string &body) {
  return "POST /form HTTP/1.1\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void parseRequests(const std::string &text) {
  auto message = std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP);
  message->setKind(kKindRequest);
  message->body().Append(text);
  // Goes on as long as a request is complete and more input follows it. An incomplete or refused
  // request ends the loop, as does the last one.
  while (message->feedInput(nullptr) == kFeedComplete && message->hasSurplusInput()) {
    auto next = std::make_unique<KXXHeader>(kMethodPost, false, kProtocolHTTP);
    next->setKind(kKindRequest);
    // The surplus must be taken before the assignment below, which destroys the message that holds
    // it.
    message->takeSurplusInput(next->body());
    message = std::move(next);
  }
}

void parseForm(const std::string &text) {
  KXXHeader request(kMethodPost, false, kProtocolHTTP);
  request.body().Append(text);
  request.feedInput(nullptr);
  request.parseBody();
}

// Expands every marker of the text with one value.
void expandTemplate(const std::string &text) {
  KXPersistentAppStorage storage;
  // The value has 14 characters and the marker [[v]] has 5, so replacing a marker lengthens the
  // text by 9.
  storage.SetTemplateValue("v", "a longer value");
  // The copy leaves the shared input unchanged; making it counts in the measured time.
  std::string expanded = text;
  storage.ExpandTemplate(expanded, "");
}

void readMarkup(const std::string &text, const std::string &dtdName) {
  KXDTDElementReaderString reader(&text, 0);
  reader.parse(dtdName);
}

// `make` builds an input of about the given number of bytes before the clock starts, and only
// `read` is timed. `reader` is also the name that the command line filter is compared with.
struct ScalingCase {
  const char *reader;
  const char *input;
  std::function<std::string(std::size_t)> make;
  std::function<void(const std::string &)> read;
};

std::vector<ScalingCase> cases() {
  // The multipart generator captures this string by value, because it runs after cases() has
  // returned.
  const std::string boundary(70, '-');
  return {
      {"http request", "pipelined GETs",
       [](std::size_t size) {
         return repeatedTo("GET /a/b.html?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1\r\n\r\n",
                           size);
       },
       parseRequests},
      {"form url-encoded", "1000 fields, values growing",
       [](std::size_t size) {
         // The field count is fixed and the values share the size: at 1 MiB each gets 1048 bytes,
         // rounded up to 175 pieces or 1050 bytes. The plus signs and percent escapes give the
         // decoder work throughout.
         const std::string value = repeatedTo("x+y%21", size / 1000);
         std::string body;
         for (int field = 0; field < 1000; ++field)
           body += "f" + std::to_string(field) + "=" + value + "&";
         return requestText("application/x-www-form-urlencoded", body);
       },
       parseForm},
      {"form url-encoded", "10000 empty fields, padding growing",
       [](std::size_t size) {
         // The 20000 bytes make 10000 empty fields, and that number does not grow. A parser that
         // goes over the rest of the body for each field would show it here as the padding grows.
         return requestText("application/x-www-form-urlencoded",
                            repeatedTo("=&", 20000) + "pad=" + std::string(size, 'p'));
       },
       parseForm},
      {"form multipart", "70-dash boundary, near-miss content",
       [boundary](std::size_t size) {
         // A delimiter line starts with 72 dashes, two plus the 70 of the boundary. This piece has
         // 71 and then an x, so a comparison fails only at its last byte, the costliest input for
         // a simple search.
         const std::string nearMiss = std::string(71, '-') + "x";
         const std::string content = repeatedTo(nearMiss, size / 100);
         std::string body;
         for (int part = 0; part < 100; ++part)
           body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"p" +
                   std::to_string(part) + "\"\r\n\r\n" + content + "\r\n";
         body += "--" + boundary + "--\r\n";
         return requestText("multipart/form-data; boundary=" + boundary, body);
       },
       parseForm},
      {"markup xml", "items",
       [](std::size_t size) {
         return "<root>" +
                repeatedTo("<item id=\"1\" kind='k' checked>text &amp; more<!-- c --><e/></item>\n",
                           size) +
                "</root>";
       },
       [](const std::string &text) { readMarkup(text, "xml"); }},
      {"markup html", "paragraphs and tables",
       [](std::size_t size) {
         return "<html><body>" +
                repeatedTo(
                    "<p class=\"x\">one<br>two <b>b</b></p><table><tr><td>c</td></tr></table>\n",
                    size) +
                "</body></html>";
       },
       [](const std::string &text) { readMarkup(text, "html"); }},
      {"markup css", "rules",
       [](std::size_t size) {
         return repeatedTo(".c a:hover { color: red; margin: 0 }\n/* c */\n", size);
       },
       [](const std::string &text) { readMarkup(text, "css"); }},
      {"configuration", "entries",
       [](std::size_t size) {
         return "<vorkatwo>" +
                repeatedTo("<vorkatwoserver address=\"127.0.0.1\" port=\"8000\"/>\n", size) +
                "</vorkatwo>";
       },
       [](const std::string &text) {
         // The process id keeps the files of simultaneous runs apart, as every case runs in its
         // own child.
         const std::string path = "/tmp/vorkatwo-scaling-" + std::to_string(getpid()) + ".xml";
         FILE *out = std::fopen(path.c_str(), "wb");
         std::fwrite(text.data(), 1, text.size(), out);
         std::fclose(out);
         KXReadXMLConfigValue(path, "vorkatwo", "vorkatwo", "vorkatwoserver", "port", "0");
         std::remove(path.c_str());
       }},
      {"cgi head", "head lines, then a body",
       [](std::size_t size) {
         // Half of the size goes to head lines and half to the body, so both the parsing of fields
         // and the handling of the body grow.
         return repeatedTo("X-Field: value\r\n", size / 2) + "\r\n" + std::string(size / 2, 'b');
       },
       [](const std::string &text) {
         KXXHeader request(kMethodPost, false, kProtocolHTTP);
         request.body().Append("GET /cgi-bin/x HTTP/1.1\r\n\r\n");
         request.feedInput(nullptr);
         auto answer = request.makeResponse();
         answer->setCGI();
         // The text carries its own head lines in front of the body; the answer receives it whole,
         // after being marked as CGI output.
         answer->setBody(text);
         std::ostringstream head;
         answer->writeHead(head);
       }},
      {"url", "long path and query",
       [](std::size_t size) {
         return "http://me:pw@host:81/" + std::string(size / 2, 'p') + "?" +
                std::string(size / 2, 'q');
       },
       [](const std::string &text) { KXURL(text).toString(); }},
      {"base64", "encoded bytes",
       [](std::size_t size) {
         // Each line has 52 characters, whole groups of four, so the repeated lines join without
         // padding in between.
         return repeatedTo("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xt\n", size);
       },
       [](const std::string &text) {
         KXByteBuffer bytes;
         KXStringStorage::Base64Decode(text, bytes);
       }},
      {"template", "text with a marker every 64 bytes",
       [](std::size_t size) { return repeatedTo(std::string(58, 't') + "[[v]]\n", size); },
       expandTemplate},
      {"template", "text with a marker every 1 KiB",
       [](std::size_t size) { return repeatedTo(std::string(1018, 't') + "[[v]]\n", size); },
       expandTemplate},
  };
}

// Runs one case in a child; its seconds and peak resident MiB, or seconds < 0 when it failed.
void runCase(const ScalingCase &scalingCase, std::size_t size, double &seconds, double &peakMiB) {
  // The pipe carries a single double, the elapsed seconds, from the child to the parent.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    seconds = -1;
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    // SIGALRM ends a child that runs too long. It has then written nothing, so the parent's read
    // comes up short and the case counts as failed. The limit includes building the input.
    alarm(kCaseSeconds);
    const std::string input = scalingCase.make(size);
    const auto start = std::chrono::steady_clock::now();
    try {
      scalingCase.read(input);
    } catch (const std::exception &) {
      // A refusal is a result too; its cost is what is measured.
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (write(pipeEnds[1], &elapsed, sizeof elapsed) != sizeof elapsed)
      _exit(1);
    // _exit skips the flushing of stdio buffers. The child inherited a copy of them, and exit
    // could print the parent's pending table lines a second time.
    _exit(0);
  }
  // The parent has to close its write end before reading. While it is open, the read would never
  // see the end of the pipe if the child died without writing.
  close(pipeEnds[1]);
  double elapsed = -1;
  if (read(pipeEnds[0], &elapsed, sizeof elapsed) != sizeof elapsed)
    elapsed = -1;
  close(pipeEnds[0]);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and returns the usage of this child alone. Linux gives ru_maxrss in KiB,
  // hence the division by 1024; the peak includes the input text itself.
  wait4(child, &status, 0, &usage);
  seconds = elapsed;
  peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char **argv) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  std::printf("%-18s %-38s %6s %9s %9s %9s\n", "reader", "input", "MiB", "seconds", "ns/byte",
              "peak MiB");
  const std::string only = argc > 2 ? argv[2] : "";
  for (const ScalingCase &scalingCase : cases()) {
    // Compares only the beginning of the name: "form" selects the url-encoded and the multipart
    // cases, and an empty filter matches every case.
    if (std::string(scalingCase.reader).compare(0, only.size(), only) != 0)
      continue;
    // Sizes double, so a largest size of 20 ends with 16.
    for (std::size_t mebibytes = 1; mebibytes <= largest; mebibytes *= 2) {
      double seconds = 0;
      double peakMiB = 0;
      runCase(scalingCase, mebibytes * kMiB, seconds, peakMiB);
      if (seconds < 0) {
        std::printf("%-18s %-38s %6zu %9s %9s %9.0f\n", scalingCase.reader, scalingCase.input,
                    mebibytes, "failed", "-", peakMiB);
        break; // larger inputs would only fail later
      }
      // Time per byte stays about level down the rows of a linear reader and about doubles from
      // row to row for a quadratic one.
      std::printf("%-18s %-38s %6zu %9.3f %9.1f %9.0f\n", scalingCase.reader, scalingCase.input,
                  mebibytes, seconds, seconds * 1e9 / static_cast<double>(mebibytes * kMiB),
                  peakMiB);
      // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  return 0;
}
