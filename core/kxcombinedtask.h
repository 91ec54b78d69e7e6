// The process-wide message bus: channels of jobs, one message queue and its dispatcher thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kxbriefmutex.h"

class KXJob;

// Kinds of bus messages. The bus itself sends only kKindMemberLeft.
constexpr int kKXJobMessageTimedOut = 1;     // a connection or server timed out (to its owner)
constexpr int kKXJobMessageRemoved = 2;      // a connection was removed
constexpr int kKXJobMessageServerStatus = 3; // status to a timed-out server itself
constexpr int kKXJobMessageLeaveChannel = 5; // a connection left the channel under "ctask"
constexpr int kKXJobMessageMemberLeft = 6;   // a member left a channel or unregistered
constexpr int kKXJobMessageDataArrived = 8;  // data arrived; subject names the connection

// The texts of the bus's own notices (kind 6): a member left, a member unregistered.
inline constexpr const char *kKXNoticeMemberLeft = "kommt sp\xC3\xA4ter";
inline constexpr const char *kKXNoticeMemberUnregistered = "kommt sp\xC3\xA4ter A";

// One bus message; the queue holds its own copy of every posted message.
struct KXJobMessage {
  KXJobMessage() = default;
  KXJobMessage(std::string subject, int kind, std::string text)
      : subject(std::move(subject)), text(std::move(text)), kind(kind) {}

  std::string subject;
  std::string text;
  std::int32_t kind = 0;
  std::vector<std::string> texts;
  std::map<std::string, std::string> values;
};

// The message bus. Jobs are known to it (in its job registry) exactly while they are members of
// at least one channel; it holds them by plain pointer, so a job leaves the bus before it is
// destroyed (KXJob's destructor does that). Messages go to job ids through one first-in-first-out
// queue; the dispatcher thread delivers them one at a time, in posting order, to the target's
// onMessage while holding the target's delivery mutex. Messages to ids that are not registered
// are dropped; exceptions thrown by handlers are dropped. A handler may call every operation.
// Lock order: a job's delivery mutex, then the registry lock, then the queue lock.
class KXCombinedTask {
public:
  // Starts the dispatcher thread.
  KXCombinedTask();
  KXCombinedTask(const KXCombinedTask &) = delete;
  KXCombinedTask &operator=(const KXCombinedTask &) = delete;
  // Stops and joins the dispatcher after the delivery in progress; queued messages are dropped.
  ~KXCombinedTask();

  // The single process-wide bus; it exists before main and outlives every job.
  static KXCombinedTask &instance();

  // Queues a copy of the message for the target job id and wakes the dispatcher. Always true.
  bool postMessage(const std::string &targetJobId, const KXJobMessage &message);
  // Queues copies of one message for each target, in their order, with one wake-up.
  void postMessages(const std::vector<std::string> &targetJobIds, const KXJobMessage &message);
  // Opens a channel owned by `owner` under `name` with the owner as its first member; answers
  // the new channel id ("joinedtask*" + 18 digits).
  std::string openJoinedChannel(KXJob &owner, const std::string &name);
  // Makes the job a member; false when the channel does not exist. Joining twice changes nothing.
  bool joinChannel(const std::string &channelId, KXJob &job);
  // The owner leaving closes the channel (no notice). A member leaving: when one member remains
  // it gets kind 6 "kommt später"; when none remains the channel goes. False for an unknown
  // channel or a job that is not a member.
  bool leaveChannel(const std::string &channelId, const std::string &jobId);
  // The job leaves every channel (the sole remaining member of each gets kind 6
  // "kommt später A") and the registry. False when the job is not known.
  bool unregisterJob(const std::string &jobId);
  // The same for the job itself, whose delivery mutex the caller holds: the job is marked off
  // the bus as it leaves the registry, so it is not looked up there again at its destruction.
  bool unregisterJob(KXJob &job);
  // Wakes the dispatcher.
  void notifyAll();
  // Periodic hook; does nothing.
  void housekeep();
  // The number of channels that have members.
  std::uint64_t channelCount() const;

  // Hands the message to the job's own post; false when the job keeps the default post.
  bool _postThrough(KXJob &job, const std::string &targetJobId, const KXJobMessage &message);

private:
  struct QueuedMessage {
    std::string target;
    KXJobMessage message;
  };

  struct Entry;
  struct Removed;

  void _dispatch_loop();
  // Registry lock held: the job becomes a member of the channel, from the prepared nodes.
  void _enterNL(Entry &entry, const std::string &channelId, KXJob &job);
  // Registry lock held: queues a kind-6 notice for `target` (under the queue lock); the
  // dispatcher is woken once `removed` goes, after the registry lock.
  void _queueNoticeNL(const std::string &target, const char *text, Removed &removed);
  // Registry lock held: the channel leaves members, owners and names.
  void _eraseChannelNL(const std::string &channelId, Removed &removed);
  // Registry lock held: `jobId` loses its membership of `channelId`; the job leaves the registry
  // when it has no channel left.
  void _dropMembershipNL(const std::string &jobId, const std::string &channelId, Removed &removed);
  // unregisterJob, marking `caller` off the bus when it is the job that leaves (or none is there).
  bool _unregister(const std::string &jobId, KXJob *caller);

  // Taken on the road of every request (channels joined and left): brief, never recursive.
  mutable KXBriefMutex registryLock_;
  mutable std::mutex queueLock_;
  std::condition_variable wakeUp_;
  std::atomic<bool> stop_{false};
  std::thread dispatcher_;
  // Looked up by id on the road of every request and never walked: hashed. The sets of a
  // channel's members and of a job's channels keep their order, which notices follow.
  using TextTable = std::unordered_map<std::string, std::string>;
  using JobTable = std::unordered_map<std::string, KXJob *>;
  using SetTable = std::unordered_map<std::string, std::set<std::string>>;
  TextTable channelOwners_;
  TextTable channelNames_;
  JobTable jobs_;
  SetTable memberships_;
  SetTable members_;
  std::deque<QueuedMessage> queue_;
};
