// KXTransceiverServer: work queue, buffer-process job, events and engine binding.
#include "transceiver/kxtransceiverserver.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/kxlogchannels.h"
#include "transceiver/kxxheader.h"

namespace {

// How long the idle buffer-process job sleeps before it looks at its flag again, and the step
// in which a destructor asks the scheduler whether a job has ended.
constexpr auto kWorkerIdleWait = std::chrono::milliseconds(500);
constexpr auto kJobEndPollStep = std::chrono::milliseconds(50);

} // namespace

KXTransceiverServer::KXTransceiverServer(KXGavetaScheduler2 &scheduler,
                                         KXTransceiver *transceiver, std::string handlerId,
                                         std::string serviceId, std::string notifyTarget,
                                         KXServerCallback callback)
    : KXJobWithTimeout(kKXServerTimeoutMicroseconds), transceiver_(transceiver),
      handlerId_(std::move(handlerId)), serviceId_(std::move(serviceId)), scheduler_(&scheduler),
      notifyTarget_(std::move(notifyTarget)), callback_(std::move(callback)) {
  // Reads the member, because the parameter handlerId has already been moved from.
  openChannel("server_" + handlerId_);
}

// Ends the worker job before the gone event goes out, so the callback hears of the end only when
// no queued item is being worked off by that job. If _stopWorker has already run, the call here
// returns at once.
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

// In the server role there is no timeout at all. In the client role the timer decides, and it
// starts anew before each work item.
bool KXTransceiverServer::isTimedOut() {
  if (serverRole_)
    return false;
  return KXJobWithTimeout::isTimedOut();
}

void KXTransceiverServer::_bufferworkfunction(std::string, std::string) {}

// Undoes the joinChannel that KXTransceiver::send does for a client-role server before calling
// this. With a null message no channel is left; the result is false either way.
bool KXTransceiverServer::sendAnswer(std::string, KXXHeader *message) {
  if (message != nullptr)
    leaveChannel(message->replyChannel());
  return false;
}

void KXTransceiverServer::stop() { std::fputs("KXTransceiverServer::stop()\n", stdout); }

// Binds only while no engine is set. With engine A bound, a call with B, or with A again, changes
// nothing and returns false.
bool KXTransceiverServer::attachTransceiver(KXTransceiver &transceiver) {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  KXTransceiver *none = nullptr;
  return transceiver_.compare_exchange_strong(none, &transceiver);
}

// Clears the binding only if it still points to this engine: a call with A leaves a binding to B
// alone.
void KXTransceiverServer::detachTransceiver(KXTransceiver &transceiver) {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  KXTransceiver *current = &transceiver;
  transceiver_.compare_exchange_strong(current, nullptr);
}

void KXTransceiverServer::signalData(std::string) { _wakeWorker(); }

void KXTransceiverServer::signalArrival(const std::string &connectionId) {
  signalData(connectionId);
}

// The first item starts the worker job and later ones reuse it, since workerJob_ is then set.
// Queuing does not notify the worker: an idle one sees signalled_ when its 500 ms wait ends, or
// sooner if signalData follows. Once workerClosing_ is set, no job is started any more.
void KXTransceiverServer::_insert_bufferSignaled(std::string connectionId, std::string handlerId) {
  std::lock_guard<std::recursive_mutex> queueLock(queueMutex_);
  workQueue_.emplace_back(std::move(connectionId), std::move(handlerId));
  signalled_.store(true);
  if (workerJob_ != 0 || workerClosing_)
    return;
  // Must be set before AddJob: a job that starts at once and still reads false would end without
  // doing any work.
  workerRunning_.store(true);
  KXGavetaJobAtttributes attributes;
  attributes._jo_name = "KXTransceiverServer_bufferprocess" + jobId();
  attributes._jo_stop = [this] {
    workStopping_.store(true);
    workerRunning_.store(false);
    _wakeWorker();
  };
  workerJob_ = scheduler_->AddJob(
      [this](KXGavetaJobParametersAndResult *parameters) { return _runWorker(parameters); },
      nullptr, attributes);
}

// Only for the client role; a server-role server returns false and sends nothing. A request's id
// becomes the service id before it is sent, and the delivery mutex is released again before
// sendAnswer runs.
bool KXTransceiverServer::forwardRequest(KXXHeader &message) {
  if (serverRole_)
    return false;
  if (message.kind() == kKindRequest) {
    std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
    serviceId_ = message.jobId();
  }
  return sendAnswer(connectionId_, &message);
}

std::string KXTransceiverServer::NotifyTargetText(KXTransceiverServer &server) {
  std::lock_guard<std::recursive_mutex> jobLock(server.deliveryMutex());
  return server.notifyTarget_;
}

std::uint64_t KXTransceiverServer::workerJob() {
  std::lock_guard<std::recursive_mutex> queueLock(queueMutex_);
  return workerJob_;
}

// The inner loop drains the queue, the outer one sleeps until there is more. Both test
// workerRunning_, so a stop takes effect after the current item and leaves the rest of the queue
// undone.
KXGavetaJobParametersAndResult *
KXTransceiverServer::_runWorker(KXGavetaJobParametersAndResult *parameters) {
  while (workerRunning_.load()) {
    while (workerRunning_.load()) {
      std::pair<std::string, std::string> item;
      {
        std::lock_guard<std::recursive_mutex> queueLock(queueMutex_);
        if (workQueue_.empty())
          break;
        item = std::move(workQueue_.front());
        workQueue_.pop_front();
        // Cleared under the queue lock together with taking the last item, so it cannot wipe out
        // the signal of an item queued just afterwards.
        if (workQueue_.empty())
          signalled_.store(false);
      }
      restartTimeout();
      // Shared with _runInline, so that one item at a time is processed. The queue lock is already
      // released here, and new items can be queued meanwhile.
      std::lock_guard<std::mutex> processing(processingMutex_);
      _workOff(item.first, item.second);
    }
    std::unique_lock<std::mutex> waitLock(waitMutex_);
    waitCondition_.wait_for(waitLock, kWorkerIdleWait,
                            [this] { return signalled_.load() || !workerRunning_.load(); });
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

// An item the worker has already taken out but not finished does not count.
bool KXTransceiverServer::_hasQueuedWork() {
  std::lock_guard<std::recursive_mutex> queueLock(queueMutex_);
  return !workQueue_.empty();
}

// Processes an item on the caller's thread, but only if nothing is stopping, being processed or
// queued. False means the item was not touched and is still the caller's to queue. Must not be
// called from inside _bufferworkfunction, because processingMutex_ is not recursive and the thread
// would already hold it.
bool KXTransceiverServer::_runInline(const std::string &connectionId,
                                     const std::string &handlerId) {
  if (workStopping_.load())
    return false;
  std::unique_lock<std::mutex> processing(processingMutex_, std::try_to_lock);
  if (!processing.owns_lock())
    return false;
  {
    std::lock_guard<std::recursive_mutex> queueLock(queueMutex_);
    if (!workQueue_.empty() || workerClosing_)
      return false;
  }
  restartTimeout();
  _workOff(connectionId, handlerId);
  return true;
}

void KXTransceiverServer::_wakeWorker() {
  // Taking the wait mutex orders the wake-up after a waiter's test of its predicate.
  { std::lock_guard<std::mutex> waitLock(waitMutex_); }
  waitCondition_.notify_all();
}

// Only the first call does the work. workerClosing_ is set under the queue lock, so a job is
// either seen here or never started.
void KXTransceiverServer::_stopWorker() {
  std::uint64_t job = 0;
  {
    std::lock_guard<std::recursive_mutex> queueLock(queueMutex_);
    if (workerClosing_)
      return;
    workerClosing_ = true;
    job = workerJob_;
  }
  if (job == 0)
    return;
  workStopping_.store(true);
  workerRunning_.store(false);
  signalled_.store(true);
  _wakeWorker();
  // The queue lock must be free during this wait, since the worker needs it to take items. For the
  // same reason the worker job must not call this itself: it would wait for its own end.
  while (!scheduler_->JobFinished(job))
    std::this_thread::sleep_for(kJobEndPollStep);
  delete scheduler_->TakeJobResult(job);
}

void KXTransceiverServer::_report(KXServerCallback_t &event) {
  if (callback_)
    callback_(event);
}
