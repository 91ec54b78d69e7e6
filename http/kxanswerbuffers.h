// The buffers of an answer on its way out, and the tally that logs the bytes that went out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/kxstringbuf.h"
#include "net/kxtransceiverserver.h"

// The bytes of one answer that left, added up by its buffers as they go (sent, or dropped with
// their connection). Once the last holder lets go, the access-log line is reported to the
// callback (event 7, "logging") with that count put in at its place.
class KXAnswerTally {
public:
  // `line` is the log line without the byte count, which goes in at `countAt`.
  KXAnswerTally(std::shared_ptr<const KXServerCallback> callback, std::string line,
                std::size_t countAt);
  KXAnswerTally(const KXAnswerTally &) = delete;
  KXAnswerTally &operator=(const KXAnswerTally &) = delete;
  ~KXAnswerTally();

  void add(std::uint64_t bytes) { sent_.fetch_add(bytes); }

private:
  std::shared_ptr<const KXServerCallback> callback_;
  std::string line_;
  std::size_t countAt_;
  std::atomic<std::uint64_t> sent_{0};
};

// A buffer of an answer that adds the bytes taken from it, counted from startCounting on, to the
// tally when it goes.
class KXAnswerStringBuf : public KXStringBuf {
public:
  KXAnswerStringBuf() = default;
  ~KXAnswerStringBuf() override;
  void startCounting(std::shared_ptr<KXAnswerTally> tally);

private:
  std::shared_ptr<KXAnswerTally> tally_;
  std::uint64_t counted_ = 0;
};

// A file (or a program's output kept in a file) sent as part of an answer: adds the bytes taken
// from it, loaded piece by piece or sent from its descriptor, to the tally when it goes.
class KXAnswerFileStringBuf : public KXFileStringBuf {
public:
  KXAnswerFileStringBuf() = default;
  ~KXAnswerFileStringBuf() override;
  // Counts from now on: the bytes loaded now count once they are taken.
  void startCounting(std::shared_ptr<KXAnswerTally> tally);
  bool Refill() override;
  bool SendTo(int socketDescriptor, std::uint64_t &sent) override;

private:
  std::uint64_t _takenOfPiece() const { return WrittenSize() - Size() - pieceTakenBefore_; }

  std::shared_ptr<KXAnswerTally> tally_;
  std::uint64_t taken_ = 0;            // bytes of earlier pieces and sent straight
  std::uint64_t pieceTakenBefore_ = 0; // bytes of the piece taken before counting began
};
