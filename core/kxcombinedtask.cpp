// The message bus and its dispatcher thread.
#include "core/kxcombinedtask.h"

#include "core/kxjob.h"
#include "core/kxuniqueid.h"

#include <algorithm>
#include <chrono>

namespace {
// A busy target is tried again after a yield, then after timed waits that grow from the first
// to the last step; a post or a notifyAll ends a wait early.
constexpr std::chrono::microseconds kFirstRetryWait{50};
constexpr std::chrono::microseconds kLastRetryWait{10000};
} // namespace

KXCombinedTask::KXCombinedTask() {
  // Started in the body: every table exists before the thread looks at them.
  dispatcher_ = std::thread([this] { _dispatch_loop(); });
}

KXCombinedTask::~KXCombinedTask() {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    stop_.store(true);
  }
  wakeUp_.notify_all();
  if (dispatcher_.joinable())
    dispatcher_.join();
}

bool KXCombinedTask::postMessage(const std::string &targetJobId, const KXJobMessage &message) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.push_back(QueuedMessage{targetJobId, message});
  }
  wakeUp_.notify_one();
  return true;
}

void KXCombinedTask::_dispatch_loop() {
  std::unique_lock<std::mutex> lock(queueLock_);
  int busyTries = 0;
  std::chrono::microseconds retryWait = kFirstRetryWait;
  while (!stop_.load()) {
    if (queue_.empty()) {
      wakeUp_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
      continue;
    }
    // Only the dispatcher removes records, so the front stays put while the lock is released.
    QueuedMessage &front = queue_.front();
    // The registry is looked up under its own lock, taken before the queue lock. A job found
    // there whose delivery mutex is taken cannot leave the bus until that mutex is released:
    // unregistering takes it first. Never wait for it: its holder may need the bus.
    lock.unlock();
    KXJob *job = nullptr;
    bool known = false;
    bool taken = false;
    {
      std::lock_guard<KXBriefMutex> registry(registryLock_);
      const auto found = jobs_.find(front.target);
      known = found != jobs_.end();
      if (known) {
        job = found->second;
        taken = job->deliveryMutex().try_lock();
      }
    }
    lock.lock();
    if (!known) {
      queue_.pop_front();
      continue;
    }
    if (!taken) {
      // Later records wait behind this one, so delivery order stays the posting order.
      if (busyTries++ == 0) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      } else {
        wakeUp_.wait_for(lock, retryWait);
        retryWait = std::min(retryWait * 2, kLastRetryWait);
      }
      continue;
    }
    busyTries = 0;
    retryWait = kFirstRetryWait;
    KXJobMessage message = std::move(front.message);
    queue_.pop_front();
    lock.unlock();
    // The job cannot leave the bus (and so cannot be destroyed) while we hold its delivery
    // mutex: unregistering takes that mutex first.
    try {
      job->onMessage(message);
    } catch (...) {
      // A failing handler must not stop the deliveries to everybody else.
    }
    {
      // Released under the registry lock: every later bus operation, and so the destruction of
      // a job that follows its unregistering, comes after the end of this delivery.
      std::lock_guard<KXBriefMutex> registry(registryLock_);
      job->deliveryMutex().unlock();
    }
    lock.lock();
  }
}

std::string KXCombinedTask::openJoinedChannel(KXJob &owner, const std::string &name) {
  std::string channelId = KXUniqueIdGenerator::channelIds().Next();
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  channelOwners_[channelId] = owner.jobId();
  channelNames_[channelId] = name;
  owner.markOnBus();
  jobs_[owner.jobId()] = &owner;
  memberships_[owner.jobId()].insert(channelId);
  members_[channelId].insert(owner.jobId());
  return channelId;
}

bool KXCombinedTask::joinChannel(const std::string &channelId, KXJob &job) {
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  if (channelOwners_.find(channelId) == channelOwners_.end())
    return false;
  job.markOnBus();
  jobs_[job.jobId()] = &job;
  memberships_[job.jobId()].insert(channelId);
  members_[channelId].insert(job.jobId());
  return true;
}

void KXCombinedTask::_queueNoticeNL(const std::string &target, const char *text) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.push_back(QueuedMessage{target, KXJobMessage(target, kKXJobMessageMemberLeft, text)});
  }
  wakeUp_.notify_one();
}

void KXCombinedTask::_eraseChannelNL(const std::string &channelId) {
  members_.erase(channelId);
  channelOwners_.erase(channelId);
  channelNames_.erase(channelId);
}

void KXCombinedTask::_dropMembershipNL(const std::string &jobId, const std::string &channelId) {
  const auto found = memberships_.find(jobId);
  if (found == memberships_.end())
    return;
  found->second.erase(channelId);
  if (!found->second.empty())
    return;
  memberships_.erase(found);
  jobs_.erase(jobId);
}

bool KXCombinedTask::leaveChannel(const std::string &channelId, const std::string &jobId) {
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  const auto owner = channelOwners_.find(channelId);
  if (owner == channelOwners_.end())
    return false;
  const auto channelMembers = members_.find(channelId);
  if (owner->second == jobId) {
    if (channelMembers != members_.end()) {
      for (const std::string &member : channelMembers->second)
        _dropMembershipNL(member, channelId);
    }
    _eraseChannelNL(channelId);
    return true;
  }
  const auto joined = memberships_.find(jobId);
  if (joined == memberships_.end() || joined->second.count(channelId) == 0)
    return false;
  _dropMembershipNL(jobId, channelId);
  if (channelMembers == members_.end())
    return true;
  channelMembers->second.erase(jobId);
  if (channelMembers->second.size() == 1)
    _queueNoticeNL(*channelMembers->second.begin(), kKXNoticeMemberLeft);
  else if (channelMembers->second.empty())
    _eraseChannelNL(channelId);
  return true;
}

bool KXCombinedTask::unregisterJob(const std::string &jobId) {
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  const auto joined = memberships_.find(jobId);
  if (joined == memberships_.end())
    return false;
  for (const std::string &channelId : joined->second) {
    const auto channelMembers = members_.find(channelId);
    if (channelMembers == members_.end())
      continue;
    channelMembers->second.erase(jobId);
    if (channelMembers->second.size() == 1)
      _queueNoticeNL(*channelMembers->second.begin(), kKXNoticeMemberUnregistered);
    else if (channelMembers->second.empty())
      _eraseChannelNL(channelId);
  }
  memberships_.erase(joined);
  jobs_.erase(jobId);
  return true;
}

void KXCombinedTask::notifyAll() { wakeUp_.notify_all(); }

void KXCombinedTask::housekeep() {}

std::uint64_t KXCombinedTask::channelCount() const {
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  return members_.size();
}

bool KXCombinedTask::_postThrough(KXJob &job, const std::string &targetJobId,
                                  const KXJobMessage &message) {
  const std::string target = targetJobId;
  return job.post(target, message);
}
