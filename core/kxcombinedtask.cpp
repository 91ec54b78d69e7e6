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

void KXCombinedTask::postMessages(const std::vector<std::string> &targetJobIds,
                                  const KXJobMessage &message) {
  if (targetJobIds.empty())
    return;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    for (const std::string &target : targetJobIds)
      queue_.push_back(QueuedMessage{target, message});
  }
  wakeUp_.notify_one();
}

void KXCombinedTask::_dispatch_loop() {
  std::unique_lock<std::mutex> lock(queueLock_);
  int busyTries = 0;
  std::chrono::microseconds retryWait = kFirstRetryWait;
  // The job of the last delivery, whose delivery mutex is still held. It is released under the
  // registry lock, together with the next look-up or before the dispatcher waits: every later bus
  // operation, and so the destruction of a job that follows its unregistering, comes after the
  // end of that delivery.
  KXJob *delivered = nullptr;
  const auto releaseDelivered = [&delivered] {
    if (delivered != nullptr)
      delivered->deliveryMutex().unlock();
    delivered = nullptr;
  };
  while (!stop_.load()) {
    if (queue_.empty()) {
      if (delivered != nullptr) {
        lock.unlock();
        {
          std::lock_guard<KXBriefMutex> registry(registryLock_);
          releaseDelivered();
        }
        lock.lock();
        continue;
      }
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
      releaseDelivered();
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
    delivered = job;
    lock.lock();
  }
  lock.unlock();
  std::lock_guard<KXBriefMutex> registry(registryLock_);
  releaseDelivered();
}

namespace {

// A node of a map or set made outside the registry lock, to be linked in under it.
// Each thread makes them in a table of its own, which keeps its buckets from one node to the next
// and is empty between calls.
template <typename Container, typename... Values>
typename Container::node_type madeNode(Values &&...values) {
  thread_local Container maker;
  maker.emplace(std::forward<Values>(values)...);
  return maker.extract(maker.begin());
}

} // namespace

// What a job's entering a channel may link into the registry. The nodes are made before the
// registry lock is taken and whatever is left over is freed after it is released, so the lock is
// held for the look-ups and links alone.
struct KXCombinedTask::Entry {
  Entry(KXJob &job, const std::string &channelId)
      : job(madeNode<JobTable>(job.jobId(), &job)),
        membership(madeNode<SetTable>(job.jobId(), std::set<std::string>{channelId})),
        channelOfJob(madeNode<std::set<std::string>>(channelId)),
        jobOfChannel(madeNode<std::set<std::string>>(job.jobId())) {}

  JobTable::node_type job;
  SetTable::node_type membership;
  std::set<std::string>::node_type channelOfJob;
  std::set<std::string>::node_type jobOfChannel;
};

// What leaving takes out of the registry, freed after the registry lock is released; then the
// dispatcher is woken for the notices queued meanwhile, so no thread waits for the registry
// while a wake-up is made.
struct KXCombinedTask::Removed {
  explicit Removed(std::condition_variable &wakeUp) : wakeUp(wakeUp) {}
  Removed(const Removed &) = delete;
  Removed &operator=(const Removed &) = delete;
  ~Removed() {
    if (noticed)
      wakeUp.notify_one();
  }

  std::condition_variable &wakeUp;
  bool noticed = false;
  std::vector<JobTable::node_type> jobs;
  std::vector<SetTable::node_type> sets;
  std::vector<TextTable::node_type> texts;
  std::vector<std::set<std::string>::node_type> names;
};

void KXCombinedTask::_enterNL(Entry &entry, const std::string &channelId, KXJob &job) {
  job.markOnBus();
  auto enteredJob = jobs_.insert(std::move(entry.job));
  if (!enteredJob.inserted) {
    enteredJob.position->second = &job;
    entry.job = std::move(enteredJob.node);
  }
  auto joined = memberships_.find(job.jobId());
  if (joined == memberships_.end()) {
    memberships_.insert(std::move(entry.membership));
  } else {
    auto entered = joined->second.insert(std::move(entry.channelOfJob));
    entry.channelOfJob = std::move(entered.node);
  }
  auto entered = members_[channelId].insert(std::move(entry.jobOfChannel));
  entry.jobOfChannel = std::move(entered.node);
}

std::string KXCombinedTask::openJoinedChannel(KXJob &owner, const std::string &name) {
  std::string channelId = KXUniqueIdGenerator::channelIds().Next();
  Entry entry(owner, channelId);
  auto ownerNode = madeNode<TextTable>(channelId, owner.jobId());
  auto nameNode = madeNode<TextTable>(channelId, name);
  auto membersNode = madeNode<SetTable>(channelId, std::set<std::string>());
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  // A new id: none of these exists yet.
  channelOwners_.insert(std::move(ownerNode));
  channelNames_.insert(std::move(nameNode));
  members_.insert(std::move(membersNode));
  _enterNL(entry, channelId, owner);
  return channelId;
}

bool KXCombinedTask::joinChannel(const std::string &channelId, KXJob &job) {
  Entry entry(job, channelId);
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  if (channelOwners_.find(channelId) == channelOwners_.end())
    return false;
  _enterNL(entry, channelId, job);
  return true;
}

void KXCombinedTask::_queueNoticeNL(const std::string &target, const char *text, Removed &removed) {
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.push_back(QueuedMessage{target, KXJobMessage(target, kKXJobMessageMemberLeft, text)});
  removed.noticed = true;
}

void KXCombinedTask::_eraseChannelNL(const std::string &channelId, Removed &removed) {
  auto channelMembers = members_.find(channelId);
  if (channelMembers != members_.end())
    removed.sets.push_back(members_.extract(channelMembers));
  auto owner = channelOwners_.find(channelId);
  if (owner != channelOwners_.end())
    removed.texts.push_back(channelOwners_.extract(owner));
  auto channelName = channelNames_.find(channelId);
  if (channelName != channelNames_.end())
    removed.texts.push_back(channelNames_.extract(channelName));
}

void KXCombinedTask::_dropMembershipNL(const std::string &jobId, const std::string &channelId,
                                       Removed &removed) {
  const auto found = memberships_.find(jobId);
  if (found == memberships_.end())
    return;
  auto channel = found->second.find(channelId);
  if (channel != found->second.end())
    removed.names.push_back(found->second.extract(channel));
  if (!found->second.empty())
    return;
  removed.sets.push_back(memberships_.extract(found));
  auto job = jobs_.find(jobId);
  if (job != jobs_.end())
    removed.jobs.push_back(jobs_.extract(job));
}

bool KXCombinedTask::leaveChannel(const std::string &channelId, const std::string &jobId) {
  Removed removed(wakeUp_);
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  const auto owner = channelOwners_.find(channelId);
  if (owner == channelOwners_.end())
    return false;
  const auto channelMembers = members_.find(channelId);
  if (owner->second == jobId) {
    if (channelMembers != members_.end()) {
      for (const std::string &member : channelMembers->second)
        _dropMembershipNL(member, channelId, removed);
    }
    _eraseChannelNL(channelId, removed);
    return true;
  }
  const auto joined = memberships_.find(jobId);
  if (joined == memberships_.end() || joined->second.count(channelId) == 0)
    return false;
  _dropMembershipNL(jobId, channelId, removed);
  if (channelMembers == members_.end())
    return true;
  auto member = channelMembers->second.find(jobId);
  if (member != channelMembers->second.end())
    removed.names.push_back(channelMembers->second.extract(member));
  if (channelMembers->second.size() == 1)
    _queueNoticeNL(*channelMembers->second.begin(), kKXNoticeMemberLeft, removed);
  else if (channelMembers->second.empty())
    _eraseChannelNL(channelId, removed);
  return true;
}

bool KXCombinedTask::unregisterJob(const std::string &jobId) { return _unregister(jobId, nullptr); }

bool KXCombinedTask::unregisterJob(KXJob &job) { return _unregister(job.jobId(), &job); }

bool KXCombinedTask::_unregister(const std::string &jobId, KXJob *caller) {
  Removed removed(wakeUp_);
  std::lock_guard<KXBriefMutex> lock(registryLock_);
  const auto joined = memberships_.find(jobId);
  if (joined == memberships_.end()) {
    if (caller != nullptr && jobs_.find(jobId) == jobs_.end())
      caller->markOffBus();
    return false;
  }
  for (const std::string &channelId : joined->second) {
    const auto channelMembers = members_.find(channelId);
    if (channelMembers == members_.end())
      continue;
    auto member = channelMembers->second.find(jobId);
    if (member != channelMembers->second.end())
      removed.names.push_back(channelMembers->second.extract(member));
    if (channelMembers->second.size() == 1)
      _queueNoticeNL(*channelMembers->second.begin(), kKXNoticeMemberUnregistered, removed);
    else if (channelMembers->second.empty())
      _eraseChannelNL(channelId, removed);
  }
  removed.sets.push_back(memberships_.extract(joined));
  auto job = jobs_.find(jobId);
  if (job != jobs_.end()) {
    if (job->second == caller)
      caller->markOffBus();
    removed.jobs.push_back(jobs_.extract(job));
  }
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
