// The buffers of an answer on its way out and their tally.
#include "http/kxanswerbuffers.h"

#include <map>
#include <utility>

KXAnswerTally::KXAnswerTally(std::shared_ptr<const KXServerCallback> callback, std::string line,
                             std::size_t countAt)
    : callback_(std::move(callback)), line_(std::move(line)), countAt_(countAt) {}

KXAnswerTally::~KXAnswerTally() {
  if (!callback_ || !*callback_)
    return;
  line_.insert(countAt_, std::to_string(sent_.load()));
  // Each thread keeps its event, and with it the storage of the map, from one answer to the
  // next; a line reported from within the callback gets an event of its own.
  thread_local KXServerCallback_t keptEvent;
  thread_local bool keptInUse = false;
  KXServerCallback_t ownEvent;
  const bool useKept = !keptInUse;
  KXServerCallback_t &event = useKept ? keptEvent : ownEvent;
  event.event = kServerEventLogging;
  if (event.values.size() != 1 || event.values.begin()->first != "logging")
    event.values.clear();
  event.values["logging"].swap(line_);
  if (useKept)
    keptInUse = true;
  struct Release {
    bool &inUse;
    const bool owned;
    ~Release() {
      if (owned)
        inUse = false;
    }
  } release{keptInUse, useKept};
  // A callback must not throw out of a destructor.
  try {
    (*callback_)(event);
  } catch (...) {
  }
}

KXAnswerStringBuf::~KXAnswerStringBuf() {
  if (tally_)
    tally_->add(counted_ - Size());
}

void KXAnswerStringBuf::startCounting(std::shared_ptr<KXAnswerTally> tally) {
  tally_ = std::move(tally);
  counted_ = Size();
}

KXAnswerFileStringBuf::~KXAnswerFileStringBuf() {
  if (tally_)
    tally_->add(taken_ + _takenOfPiece());
}

void KXAnswerFileStringBuf::startCounting(std::shared_ptr<KXAnswerTally> tally) {
  tally_ = std::move(tally);
  taken_ = 0;
  pieceTakenBefore_ = WrittenSize() - Size();
}

bool KXAnswerFileStringBuf::Refill() {
  taken_ += _takenOfPiece();
  pieceTakenBefore_ = 0;
  const bool refilled = KXFileStringBuf::Refill();
  // A piece that could not be loaded leaves the buffer as it was.
  if (!refilled)
    pieceTakenBefore_ = WrittenSize() - Size();
  return refilled;
}

bool KXAnswerFileStringBuf::SendTo(int socketDescriptor, std::uint64_t &sent) {
  const bool ok = KXFileStringBuf::SendTo(socketDescriptor, sent);
  taken_ += sent;
  return ok;
}
