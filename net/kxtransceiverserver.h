// KXTransceiverServer: the base of every server, with its work queue and buffer-process job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kxgavetascheduler2.h"
#include "core/kxjob.h"
#include "net/kxtransceiverconnection.h"

class KXTransceiver;
class KXXHeader;

// The event callback of a server: gets every event record; its answer is not read.
using KXServerCallback = std::function<bool(KXServerCallback_t &)>;

// The base of every server. Each data-arrived notice for one of the server's connections becomes
// a pair (connection id, handler id) in a first-in-first-out queue; a scheduler job, the
// buffer-process job, drains the queue in arrival order and hands each pair to
// _bufferworkfunction. A server has one such queue and job (a lane) unless it asks for more
// (_setLaneCount): every item of one connection then goes to the same lane, so one connection's
// items are worked off one after another and in order, while other connections are served on the
// other lanes. A lane's job starts with its first work item. An arrival read by the receive loop
// while nothing waits in its lane and nothing is being worked off there is worked off on the
// receive loop's thread instead (_runInline); the lane's processing mutex keeps its items one at a
// time either way.
//
// A lane's queue mutex guards its queue and job number; the job mutex (the delivery mutex) guards
// notifyTarget and is held while event 2 is reported. Every destructor of the family unregisters
// from the bus and stops the jobs first, before it releases what a work item may use.
class KXTransceiverServer : public KXJobWithTimeout {
public:
  // Starts in server role; opens the bus channel "server_" + handlerId, so that the bus delivers
  // to the server. `transceiver` is the owning engine (not owned, may be null).
  KXTransceiverServer(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                      std::string handlerId, std::string serviceId, std::string notifyTarget,
                      KXServerCallback callback);
  ~KXTransceiverServer() override;

  // Accepts every message and ignores it.
  bool onMessage(const KXJobMessage &message) override;
  // A listening server never times out; a client-role server does after 120 s without work.
  bool isTimedOut() override;

  // One work item; the base does nothing.
  virtual void _bufferworkfunction(const std::string &connectionId, const std::string &handlerId);
  // Writes a message on a connection. The base leaves the message's reply channel and answers
  // false.
  virtual bool sendAnswer(const std::string &connectionId, KXXHeader *message);
  // The base prints "KXTransceiverServer::stop()".
  virtual void stop();
  // Stores the engine when none is stored yet (true); otherwise keeps the first one (false).
  virtual bool attachTransceiver(KXTransceiver &transceiver);
  // Forgets the engine when it is the given one.
  virtual void detachTransceiver(KXTransceiver &transceiver);
  // Data arrived on a connection. The base only wakes the buffer-process job.
  virtual void signalData(std::string connectionId);
  // Data was read from a connection's socket by the receive loop, which holds no lock. The base
  // calls signalData.
  virtual void signalArrival(const std::string &connectionId);

  // Queues a work item in its connection's lane and starts the lane's job on first use; the
  // caller wakes it.
  void _insert_bufferSignaled(std::string connectionId, std::string handlerId);
  // Works the item off on the calling thread instead, when no item waits in its lane and none is
  // being worked off there (a lane's items are worked off one at a time and in order either
  // way): true when it did.
  // The receive loop calls it for arrivals, saving the hand-over to the buffer-process job.
  bool _runInline(const std::string &connectionId, const std::string &handlerId);
  // Hands an outgoing request to a client-role server's connection; false in server role.
  bool forwardRequest(KXXHeader &message);
  // A copy of the server's notify target, taken under its job mutex.
  static std::string NotifyTargetText(KXTransceiverServer &server);

  bool serverRole() const { return serverRole_; }
  const std::string &handlerId() const { return handlerId_; }
  const std::string &serviceId() const { return serviceId_; }
  const std::string &connectionId() const { return connectionId_; }
  int typeCode() const { return typeCode_; }
  KXTransceiver *transceiver() const { return transceiver_.load(); }
  // The first lane's job number; 0 before its first work item.
  std::uint64_t workerJob();
  std::size_t laneCount() const { return lanes_.size(); }
  // The lane that works the connection's items off.
  std::size_t laneIndex(const std::string &connectionId) const {
    return lanes_.size() == 1 ? 0 : _idHash(connectionId) % lanes_.size();
  }

  // A hash of an id taken eight bytes at a time: ids are short, and every step of a request asks
  // for its lane. The engine picks a connection's socket loop with the same hash, so a server
  // with as many lanes as the engine has loops works each loop's connections off in one lane.
  static std::size_t _idHash(const std::string &id);

protected:
  // Sets the number of lanes (at least 1); only before the first work item.
  void _setLaneCount(std::size_t count);
  // Stops the buffer-process jobs and waits for them (50 ms steps); later work items stay
  // queued. Idempotent. Holds no lock that a work item may take.
  void _stopWorker();
  // Wakes every lane that has work, without losing the wake-up.
  void _wakeWorker();
  // Work items wait in the connection's lane (it is busy).
  bool _hasQueuedWork(const std::string &connectionId);
  // The work of the server is asked to end: a work item stops between requests.
  bool _workerStopping() const { return workStopping_.load(); }
  // Reports the event when a callback is set; the callback's answer is not read.
  void _report(KXServerCallback_t &event);

  bool serverRole_ = true;
  std::atomic<KXTransceiver *> transceiver_;
  std::string handlerId_;
  std::string serviceId_;
  KXGavetaScheduler2 *scheduler_;
  std::string connectionId_;
  std::string notifyTarget_;
  KXServerCallback callback_;
  std::int32_t typeCode_ = 0;

private:
  // One queue of work items with the job that drains it.
  struct Lane {
    std::mutex queueMutex;
    std::deque<std::pair<std::string, std::string>> queue; // guarded by queueMutex
    std::uint64_t job = 0;                                 // guarded by queueMutex
    std::atomic<bool> signalled{false};
    // Held while a work item is worked off, by the job or by a thread that runs one inline.
    std::mutex processingMutex;
    std::mutex waitMutex;
    std::condition_variable waitCondition;
  };

  Lane &_laneOf(const std::string &connectionId);
  KXGavetaJobParametersAndResult *_runWorker(Lane &lane,
                                             KXGavetaJobParametersAndResult *parameters);
  // One work item, its failures caught; under the lane's processing mutex.
  void _workOff(const std::string &connectionId, const std::string &handlerId);
  void _wakeLane(Lane &lane);

  std::vector<std::unique_ptr<Lane>> lanes_;
  // Set once before any job is submitted: no lane submits one afterwards.
  std::atomic<bool> workerClosing_{false};
  std::atomic<bool> workerRunning_{true};
  std::atomic<bool> workStopping_{false};
};
