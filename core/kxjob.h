// Active objects: KXJob (job id, delivery mutex, state pair, bus channel) and KXJobWithTimeout.
#pragma once

#include "core/kxcombinedtask.h"
#include "core/kxdeadline.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Base of every long-lived active object. A job has a process-unique id by which the bus
// addresses it, a recursive delivery mutex that the bus dispatcher holds while it hands the job
// a message (derived classes lock it around their own state changes), a state pair changed only
// through setState, and a current bus channel. Constructing a job does not register it on the
// bus: it is known there while it is a member of at least one channel. A class that overrides
// onMessage calls unregister() first thing in its own destructor, so that no message reaches a
// half-destroyed object.
class KXJob {
public:
  KXJob();
  KXJob(const KXJob &) = delete;
  KXJob &operator=(const KXJob &) = delete;

  // Receives one bus message on the dispatcher thread. Default: nothing, true.
  virtual bool onMessage(const KXJobMessage &message);
  // Hands a message for another job to the bus. Default: posts nothing, false.
  virtual bool post(const std::string &targetJobId, const KXJobMessage &message);
  // Opens a channel owned by this job with the job as its first member; answers the channel id.
  // The current channel is not changed.
  virtual std::string openJoinedChannel(const std::string &name);
  virtual bool leaveChannel(const std::string &channelId);
  // Leaves every channel and the bus registry; waits for a delivery to this job in progress.
  // False when the job was not known to the bus.
  virtual bool unregister();
  // Unregisters the job.
  virtual ~KXJob();
  // Asks for state s: ignored when s is the current or the requested state; otherwise s
  // becomes the requested state and, when the state guard agrees, the current state.
  virtual void setState(int state);
  // Stores the id as the current channel, then joins it; false when no such channel exists
  // (the current channel keeps the id all the same).
  virtual bool joinChannel(const std::string &channelId);
  // With an id: leaveChannel(id), the current channel stays. With an empty id: clears the
  // current channel and leaves the channel it held.
  virtual bool leaveCurrentChannel(const std::string &channelId);
  // openJoinedChannel(name).
  virtual std::string openChannel(const std::string &name);
  virtual std::string currentChannel();

  // Drawn when first asked for: most messages of a request are never addressed.
  const std::string &jobId() const {
    if (jobIdState_.load(std::memory_order_acquire) != kJobIdDrawn)
      _drawJobId();
    return jobId_;
  }
  int state() const { return currentState_.load(); }
  int requestedState() const { return requestedState_.load(); }
  std::recursive_mutex &deliveryMutex() { return deliveryMutex_; }
  // Set by the bus when the job enters its registry; a job that never did leaves nothing there
  // at its destruction.
  void markOnBus() { onBus_.store(true); }
  // Set by the bus, under its registry lock, when the job unregistered itself and left it.
  void markOffBus() { onBus_.store(false); }

  // The process-wide common error channel id ("__commonError" + 18 digits), made once before
  // main; callers answer it to mean that no message was sent.
  static const std::string &commonErrorChannel();
  // The number of jobs alive in the process.
  static std::int64_t liveJobCount();

protected:
  std::recursive_mutex deliveryMutex_;
  std::mutex stateMutex_;
  std::atomic<std::int32_t> currentState_{0};
  std::atomic<std::int32_t> requestedState_{0};
  // Consulted by setState outside any lock; the default always agrees.
  std::function<bool()> stateGuard_;

private:
  static constexpr std::uint8_t kJobIdNone = 0;
  static constexpr std::uint8_t kJobIdDrawing = 1;
  static constexpr std::uint8_t kJobIdDrawn = 2;

  // The first caller draws the id; one that comes meanwhile waits the moment it takes.
  void _drawJobId() const;

  // Written once, by the caller that moves the state from none to drawing; read once drawn.
  mutable std::string jobId_;
  mutable std::atomic<std::uint8_t> jobIdState_{kJobIdNone};
  std::string currentChannel_; // guarded by stateMutex_
  std::atomic<bool> onBus_{false};
};

// The idle time-outs of connections and of servers and scenarios, in microseconds.
constexpr std::uint64_t kKXConnectionTimeoutMicroseconds = 115000000;
constexpr std::uint64_t kKXServerTimeoutMicroseconds = 120000000;

// A job with an idle deadline that runs from construction. isTimedOut answers true once the
// time-out has passed since the last (re)start and clears the active flag; the next call sets
// the flag again and answers false. restartTimeout works only while the flag is set.
class KXJobWithTimeout : public KXJob {
public:
  explicit KXJobWithTimeout(std::uint64_t timeoutMicroseconds);
  ~KXJobWithTimeout() override;

  virtual void restartTimeout();
  virtual bool isTimedOut();

  std::uint64_t timeout() const { return timeout_; }
  bool isActive() const { return active_.load(); }
  // Retiring owners clear the flag (under the delivery mutex).
  void setActive(bool active) { active_.store(active); }

protected:
  const std::uint64_t timeout_;
  KXDeadline deadline_;
  std::atomic<bool> active_{true};
};
