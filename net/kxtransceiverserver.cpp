// KXTransceiverServer: work queue, buffer-process job, events and engine binding.
#include "net/kxtransceiverserver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "core/kxlogchannels.h"
#include "net/kxtransceiver.h"

namespace {

// How long the idle buffer-process job sleeps before it looks at its flag again, and the step
// in which a destructor asks the scheduler whether a job has ended.
constexpr auto kWorkerIdleWait = std::chrono::milliseconds(500);
constexpr auto kJobEndPollStep = std::chrono::milliseconds(50);

} // namespace

KXTransceiverServer::KXTransceiverServer(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                                         std::string handlerId, std::string serviceId,
                                         std::string notifyTarget, KXServerCallback callback)
    : KXJobWithTimeout(kKXServerTimeoutMicroseconds), transceiver_(transceiver),
      handlerId_(std::move(handlerId)), serviceId_(std::move(serviceId)), scheduler_(&scheduler),
      notifyTarget_(std::move(notifyTarget)), callback_(std::move(callback)) {
  _setLaneCount(1);
  openChannel("server_" + handlerId_);
}

KXTransceiverServer::~KXTransceiverServer() {
  unregister();
  _stopWorker();
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  KXServerCallback_t event;
  event.event = kServerEventGone;
  event.values["ID"] = jobId();
  event.values["roll"] = serverRole_ ? "server" : "client";
  _report(event);
}

bool KXTransceiverServer::onMessage(const KXJobMessage &) { return true; }

bool KXTransceiverServer::isTimedOut() {
  if (serverRole_)
    return false;
  return KXJobWithTimeout::isTimedOut();
}

void KXTransceiverServer::_bufferworkfunction(const std::string &, const std::string &) {}

bool KXTransceiverServer::sendAnswer(const std::string &, KXXHeader *message) {
  if (message != nullptr)
    leaveChannel(KXTransceiver::_routing().replyChannelOf(*message));
  return false;
}

void KXTransceiverServer::stop() { std::fputs("KXTransceiverServer::stop()\n", stdout); }

bool KXTransceiverServer::attachTransceiver(KXTransceiver &transceiver) {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  KXTransceiver *none = nullptr;
  return transceiver_.compare_exchange_strong(none, &transceiver);
}

void KXTransceiverServer::detachTransceiver(KXTransceiver &transceiver) {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  KXTransceiver *current = &transceiver;
  transceiver_.compare_exchange_strong(current, nullptr);
}

void KXTransceiverServer::signalData(std::string) { _wakeWorker(); }

void KXTransceiverServer::signalArrival(const std::string &connectionId) {
  signalData(connectionId);
}

void KXTransceiverServer::_setLaneCount(std::size_t count) {
  lanes_.clear();
  for (std::size_t index = 0; index < std::max<std::size_t>(count, 1); ++index)
    lanes_.push_back(std::make_unique<Lane>());
}

KXTransceiverServer::Lane &KXTransceiverServer::_laneOf(const std::string &connectionId) {
  return *lanes_[laneIndex(connectionId)];
}

std::size_t KXTransceiverServer::_idHash(const std::string &id) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t hash = id.size();
  std::size_t position = 0;
  for (; position + 8 <= id.size(); position += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, id.data() + position, 8);
    hash = (hash ^ word) * kMultiplier;
  }
  std::uint64_t rest = 0;
  std::memcpy(&rest, id.data() + position, id.size() - position);
  hash = (hash ^ rest) * kMultiplier;
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

void KXTransceiverServer::_insert_bufferSignaled(std::string connectionId, std::string handlerId) {
  Lane &lane = _laneOf(connectionId);
  std::lock_guard<std::mutex> queueLock(lane.queueMutex);
  lane.queue.emplace_back(std::move(connectionId), std::move(handlerId));
  lane.signalled.store(true);
  if (lane.job != 0 || workerClosing_.load())
    return;
  KXGavetaJobAtttributes attributes;
  attributes._jo_name = "KXTransceiverServer_bufferprocess" + jobId();
  attributes._jo_stop = [this] {
    workStopping_.store(true);
    workerRunning_.store(false);
    _wakeWorker();
  };
  lane.job = scheduler_->AddJob(
      [this, &lane](KXGavetaJobParametersAndResult *parameters) {
        return _runWorker(lane, parameters);
      },
      nullptr, attributes);
}

bool KXTransceiverServer::forwardRequest(KXXHeader &message) {
  if (serverRole_)
    return false;
  KXTransceiverRouting &routing = KXTransceiver::_routing();
  if (routing.isRequest(message)) {
    std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
    serviceId_ = routing.messageId(message);
  }
  // A copy: sending may open a new outgoing connection, which changes the member.
  const std::string connectionId = connectionId_;
  return sendAnswer(connectionId, &message);
}

std::string KXTransceiverServer::NotifyTargetText(KXTransceiverServer &server) {
  std::lock_guard<std::recursive_mutex> jobLock(server.deliveryMutex());
  return server.notifyTarget_;
}

std::uint64_t KXTransceiverServer::workerJob() {
  Lane &lane = *lanes_.front();
  std::lock_guard<std::mutex> queueLock(lane.queueMutex);
  return lane.job;
}

KXGavetaJobParametersAndResult *
KXTransceiverServer::_runWorker(Lane &lane, KXGavetaJobParametersAndResult *parameters) {
  while (workerRunning_.load()) {
    while (workerRunning_.load()) {
      std::pair<std::string, std::string> item;
      {
        std::lock_guard<std::mutex> queueLock(lane.queueMutex);
        if (lane.queue.empty())
          break;
        item = std::move(lane.queue.front());
        lane.queue.pop_front();
        if (lane.queue.empty())
          lane.signalled.store(false);
      }
      restartTimeout();
      std::lock_guard<std::mutex> processing(lane.processingMutex);
      _workOff(item.first, item.second);
    }
    std::unique_lock<std::mutex> waitLock(lane.waitMutex);
    lane.waitCondition.wait_for(waitLock, kWorkerIdleWait, [this, &lane] {
      return lane.signalled.load() || !workerRunning_.load();
    });
  }
  return parameters;
}

void KXTransceiverServer::_workOff(const std::string &connectionId, const std::string &handlerId) {
  // A work item that fails must not end the job: the queue and the server go on.
  try {
    _bufferworkfunction(connectionId, handlerId);
  } catch (const std::exception &failure) {
    logChannels().WriteLine(0, std::string("buffer processing failed: ") + failure.what());
  } catch (...) {
    logChannels().WriteLine(0, "buffer processing failed");
  }
}

bool KXTransceiverServer::_hasQueuedWork(const std::string &connectionId) {
  Lane &lane = _laneOf(connectionId);
  std::lock_guard<std::mutex> queueLock(lane.queueMutex);
  return !lane.queue.empty();
}

bool KXTransceiverServer::_runInline(const std::string &connectionId,
                                     const std::string &handlerId) {
  if (workStopping_.load())
    return false;
  Lane &lane = _laneOf(connectionId);
  std::unique_lock<std::mutex> processing(lane.processingMutex, std::try_to_lock);
  if (!processing.owns_lock())
    return false;
  {
    std::lock_guard<std::mutex> queueLock(lane.queueMutex);
    if (!lane.queue.empty() || workerClosing_.load())
      return false;
  }
  restartTimeout();
  _workOff(connectionId, handlerId);
  return true;
}

void KXTransceiverServer::_wakeLane(Lane &lane) {
  // Taking the wait mutex orders the wake-up after a waiter's test of its predicate.
  { std::lock_guard<std::mutex> waitLock(lane.waitMutex); }
  lane.waitCondition.notify_all();
}

void KXTransceiverServer::_wakeWorker() {
  const bool stopping = !workerRunning_.load();
  for (auto &lane : lanes_)
    if (stopping || lane->signalled.load())
      _wakeLane(*lane);
}

void KXTransceiverServer::_stopWorker() {
  // Set before the job numbers are read: a lane that submits its job after this reads the flag
  // under its queue mutex and submits none.
  if (workerClosing_.exchange(true))
    return;
  std::vector<std::uint64_t> jobs;
  for (auto &lane : lanes_) {
    std::lock_guard<std::mutex> queueLock(lane->queueMutex);
    if (lane->job != 0)
      jobs.push_back(lane->job);
  }
  if (jobs.empty())
    return;
  workStopping_.store(true);
  workerRunning_.store(false);
  _wakeWorker();
  for (const std::uint64_t job : jobs) {
    while (!scheduler_->JobFinished(job))
      std::this_thread::sleep_for(kJobEndPollStep);
    delete scheduler_->TakeJobResult(job);
  }
}

void KXTransceiverServer::_report(KXServerCallback_t &event) {
  if (callback_)
    callback_(event);
}
