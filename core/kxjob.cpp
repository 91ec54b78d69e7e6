// Active objects: KXJob and KXJobWithTimeout.
#include "core/kxjob.h"

#include "core/kxuniqueid.h"

#include <thread>

namespace {
std::atomic<std::int64_t> liveJobs{0};
} // namespace

KXJob::KXJob() : stateGuard_([] { return true; }) {
  // The bus must outlive every job, whose destructor unregisters from it: making sure it
  // exists now puts its destruction after this job's.
  KXCombinedTask::instance();
  liveJobs.fetch_add(1);
}

KXJob::~KXJob() {
  // A job the bus never registered, or one that unregistered itself and joined nothing since,
  // can have no delivery in progress (most messages of a request are such jobs): the bus's lock
  // is not taken for it.
  if (onBus_.load()) {
    std::lock_guard<std::recursive_mutex> lock(deliveryMutex_);
    KXCombinedTask::instance().unregisterJob(*this);
  }
  liveJobs.fetch_sub(1);
}

void KXJob::_drawJobId() const {
  std::uint8_t expected = kJobIdNone;
  if (jobIdState_.compare_exchange_strong(expected, kJobIdDrawing)) {
    jobId_ = KXUniqueIdGenerator::jobIds().Next();
    jobIdState_.store(kJobIdDrawn, std::memory_order_release);
    return;
  }
  while (jobIdState_.load(std::memory_order_acquire) != kJobIdDrawn)
    std::this_thread::yield();
}

bool KXJob::onMessage(const KXJobMessage &) { return true; }

bool KXJob::post(const std::string &, const KXJobMessage &) { return false; }

std::string KXJob::openJoinedChannel(const std::string &name) {
  return KXCombinedTask::instance().openJoinedChannel(*this, name);
}

bool KXJob::leaveChannel(const std::string &channelId) {
  return KXCombinedTask::instance().leaveChannel(channelId, jobId());
}

bool KXJob::unregister() {
  // A job the bus never registered is not known there and gets no deliveries.
  if (!onBus_.load())
    return false;
  std::lock_guard<std::recursive_mutex> lock(deliveryMutex_);
  return KXCombinedTask::instance().unregisterJob(*this);
}

void KXJob::setState(int state) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state == currentState_.load() || state == requestedState_.load())
      return;
    requestedState_.store(state);
  }
  // The guard runs outside the lock: it may look at the job.
  if (stateGuard_())
    currentState_.store(state);
}

bool KXJob::joinChannel(const std::string &channelId) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    currentChannel_ = channelId;
  }
  return KXCombinedTask::instance().joinChannel(channelId, *this);
}

bool KXJob::leaveCurrentChannel(const std::string &channelId) {
  if (!channelId.empty())
    return leaveChannel(channelId);
  std::string current;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    current.swap(currentChannel_);
  }
  return leaveChannel(current);
}

std::string KXJob::openChannel(const std::string &name) { return openJoinedChannel(name); }

std::string KXJob::currentChannel() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return currentChannel_;
}

std::int64_t KXJob::liveJobCount() { return liveJobs.load(); }

KXJobWithTimeout::KXJobWithTimeout(std::uint64_t timeoutMicroseconds)
    : timeout_(timeoutMicroseconds) {
  deadline_.Start(0);
  if (active_.load())
    deadline_.Restart(timeout_);
}

KXJobWithTimeout::~KXJobWithTimeout() = default;

void KXJobWithTimeout::restartTimeout() {
  if (active_.load())
    deadline_.Restart(timeout_);
}

bool KXJobWithTimeout::isTimedOut() {
  if (!active_.load()) {
    active_.store(true);
    return false;
  }
  const bool expired = deadline_.Expired();
  active_.store(!expired);
  return expired;
}
