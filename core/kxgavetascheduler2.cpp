// The job scheduler and its starter, collector and timer tasks.
#include "core/kxgavetascheduler2.h"

#include "core/kxdeadline.h"
#include "core/kxexception.h"
#include "core/kxlogchannels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace {

std::atomic<std::uint64_t> jobNumberCounter{0};

// After the system refused a thread, the starter tries again after this pause.
constexpr std::chrono::milliseconds kLaunchRetryPause{100};

// Irregular ends of job runs are reported on the error channel.
constexpr std::uint32_t kIrregularEndLogChannel = 0;

constexpr const char *kIrregularReturnMessage = "irregular return condition (nullptr) for a task";

// Reports a run that answered no object or threw. The scheduler goes on either way.
void reportIrregularEnd(const std::string &jobName, const KXException &report) {
  logChannels().WriteLine(kIrregularEndLogChannel, jobName + ": " + report.what());
}

} // namespace

// Where a job stands. Every phase but `done` still leads to a run or a collection.
enum class KXGavetaJobPhase { pending, running, finished, waiting, done };

// One job's record; owned by the scheduler's job table.
struct KXGavetaJobEntry {
  KXGavetaJobEntry() = default;
  KXGavetaJobEntry(const KXGavetaJobEntry &) = delete;
  KXGavetaJobEntry &operator=(const KXGavetaJobEntry &) = delete;
  ~KXGavetaJobEntry() {
    // A run in the finished phase has left every lock behind; joining it is immediate.
    if (run.joinable())
      run.join();
    if (outcome != parameters && outcome != result)
      delete outcome;
    if (result != parameters)
      delete result;
    delete parameters;
  }

  std::uint64_t number = 0;
  KXGavetaJobBody body;
  KXGavetaJobAtttributes attributes;
  KXGavetaJobParametersAndResult *parameters = nullptr; // owned; every run gets it
  KXGavetaJobParametersAndResult *result = nullptr;     // owned unless it is `parameters`
  KXGavetaJobPhase phase = KXGavetaJobPhase::pending;
  bool irregularEnd = false;
  bool stopCalled = false;
  std::thread run;
  // Written by the run, read by the collector, both under the scheduler's lock.
  KXGavetaJobParametersAndResult *outcome = nullptr;
  std::exception_ptr failure;
  // The result as collected: a copy can be made from it while the next run uses the object.
  std::uint64_t resultJobNumber = 0;
  std::uint64_t resultValue = 0;
  int resultRepeat = 0;
};

KXGavetaJobParametersAndResult::~KXGavetaJobParametersAndResult() = default;

KXGavetaJobParametersAndResult *
KXGavetaJobParametersAndResult::copyFrom(const KXGavetaJobParametersAndResult &other) {
  jobNumber_ = other.jobNumber_;
  value_ = other.value_;
  return this;
}

std::uint64_t KXGavetaScheduler2::NextJobNumber() { return jobNumberCounter.fetch_add(1) + 1; }

KXGavetaScheduler2::KXGavetaScheduler2() = default;

KXGavetaScheduler2::~KXGavetaScheduler2() {
  try {
    Stop();
  } catch (...) {
    // Destruction goes on: nothing may leave a destructor.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
  timerList_.clear();
  finished_.clear();
  jobs_.clear();
}

std::uint64_t KXGavetaScheduler2::AddJob(KXGavetaJobBody body,
                                         KXGavetaJobParametersAndResult *parameters,
                                         const KXGavetaJobAtttributes &attributes) {
  auto entry = std::make_unique<KXGavetaJobEntry>();
  entry->body = std::move(body);
  entry->attributes = attributes;
  entry->parameters = parameters != nullptr
                          ? parameters
                          : new KXGavetaJobParametersAndResult(attributes._jo_repeat, 1);
  const std::uint64_t number = NextJobNumber();
  entry->number = number;
  entry->parameters->setJobNumber(number);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    KXGavetaJobEntry *record = entry.get();
    jobs_[number] = std::move(entry);
    if (stopping_) {
      // A stopped scheduler starts nothing any more.
      record->phase = KXGavetaJobPhase::done;
      return number;
    }
    pending_.push_back(record);
    starterWork_ = true;
    starterWakeUp_.notify_one();
  }
  Start();
  return number;
}

bool KXGavetaScheduler2::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty())
    return true;
  if (!started_ && !stopping_) {
    try {
      if (!starter_.joinable())
        starter_ = std::thread([this] { _starter_loop(); });
      if (!collector_.joinable())
        collector_ = std::thread([this] { _collector_loop(); });
      if (!timer_.joinable())
        timer_ = std::thread([this] { _timer_loop(); });
      started_ = true;
    } catch (const std::system_error &) {
      // No thread for now: the tasks still missing are launched by the next Start.
    }
  }
  starterWork_ = true;
  starterWakeUp_.notify_one();
  return true;
}

void KXGavetaScheduler2::_recomputeMask() {
  runningMask_ = 0;
  for (const KXGavetaJobEntry *entry : running_)
    runningMask_ |= entry->attributes._jo_exclusive;
}

void KXGavetaScheduler2::_recomputeEarliestDue() {
  hasEarliestDue_ = false;
  for (const KXGavetaJobEntry *entry : timerList_) {
    if (!hasEarliestDue_ || entry->attributes._jo_due < earliestDue_) {
      earliestDue_ = entry->attributes._jo_due;
      hasEarliestDue_ = true;
    }
  }
}

std::size_t KXGavetaScheduler2::_start_new_jobNL() {
  for (auto position = pending_.begin(); position != pending_.end();) {
    KXGavetaJobEntry *entry = *position;
    if ((entry->attributes._jo_exclusive & runningMask_) != 0) {
      ++position;
      continue;
    }
    if (stopped_.count(entry->number) != 0) {
      entry->phase = KXGavetaJobPhase::done;
      position = pending_.erase(position);
      continue;
    }
    try {
      entry->run = std::thread([this, entry] { _run(entry); });
    } catch (const std::system_error &) {
      launchRefused_ = true;
      break;
    }
    runningMask_ |= entry->attributes._jo_exclusive;
    running_.insert(entry);
    entry->phase = KXGavetaJobPhase::running;
    position = pending_.erase(position);
  }
  return running_.size();
}

void KXGavetaScheduler2::_run(KXGavetaJobEntry *entry) {
  // No lock is held here: the parameter object and the body stay unchanged while the job runs.
  KXGavetaJobParametersAndResult *outcome = nullptr;
  std::exception_ptr failure;
  try {
    outcome = entry->body(entry->parameters);
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  entry->outcome = outcome;
  entry->failure = failure;
  _job_finished(entry);
}

void KXGavetaScheduler2::_job_finished(KXGavetaJobEntry *entry) {
  running_.erase(entry);
  finished_.push_back(entry);
  entry->phase = KXGavetaJobPhase::finished;
  _recomputeMask();
  starterWork_ = true;
  // Wake-ups are given under the lock: once the lock is released this run touches nothing of
  // the scheduler, which Stop may then destroy.
  starterWakeUp_.notify_one();
  collectorWakeUp_.notify_one();
  runningChanged_.notify_all();
}

void KXGavetaScheduler2::_collect(KXGavetaJobEntry *entry) {
  KXGavetaJobParametersAndResult *outcome = entry->outcome;
  std::exception_ptr failure = entry->failure;
  entry->outcome = nullptr;
  entry->failure = nullptr;
  if (failure != nullptr || outcome == nullptr) {
    // An irregular end: the job is finished, never repeated, and has no result to take.
    entry->irregularEnd = true;
    entry->phase = KXGavetaJobPhase::done;
    if (outcome != nullptr && outcome != entry->parameters && outcome != entry->result)
      delete outcome;
    try {
      if (failure != nullptr)
        std::rethrow_exception(failure);
      throw KXException(kIrregularReturnMessage, __LINE__, "src");
    } catch (const KXException &report) {
      reportIrregularEnd(entry->attributes._jo_name, report);
    } catch (const std::exception &caught) {
      reportIrregularEnd(entry->attributes._jo_name, KXException(caught.what(), __LINE__, "src"));
    } catch (...) {
      reportIrregularEnd(entry->attributes._jo_name,
                         KXException(kIrregularReturnMessage, __LINE__, "src"));
    }
    return;
  }
  entry->irregularEnd = false;
  if (outcome != entry->result) {
    KXGavetaJobParametersAndResult *former = entry->result;
    entry->result = outcome;
    // The parameter object stays with the job for its next runs.
    if (former != nullptr && former != entry->parameters)
      delete former;
  }
  entry->resultJobNumber = outcome->jobNumber();
  entry->resultValue = outcome->value();
  entry->resultRepeat = outcome->repeat();
  if (outcome->repeat() == 1 && !stopping_ && stopped_.count(entry->number) == 0) {
    _reschedule(entry);
    return;
  }
  entry->phase = KXGavetaJobPhase::done;
}

void KXGavetaScheduler2::_reschedule(KXGavetaJobEntry *entry) {
  // Each part is cut at about 73 years, so the due time never overflows.
  constexpr std::uint64_t longestMilliseconds = 2305843009213ull;
  const std::uint64_t milliseconds =
      std::min(entry->attributes._jo_interval_ms, longestMilliseconds);
  const std::uint64_t microseconds =
      std::min(entry->attributes._jo_interval_us, longestMilliseconds * 1000);
  const std::int64_t due = NowNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1000000 +
                           static_cast<std::int64_t>(microseconds) * 1000;
  entry->attributes._jo_due = due;
  entry->phase = KXGavetaJobPhase::waiting;
  timerList_.push_back(entry);
  if (!hasEarliestDue_ || due < earliestDue_) {
    earliestDue_ = due;
    hasEarliestDue_ = true;
  }
  timerWakeUp_.notify_one();
}

void KXGavetaScheduler2::_starter_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    starterWork_ = false;
    _start_new_jobNL();
    if (launchRefused_) {
      launchRefused_ = false;
      starterWakeUp_.wait_for(lock, kLaunchRetryPause, [this] { return stopping_; });
      continue;
    }
    // Jobs held back by an exclusivity mask wait here until a run ends or new work comes.
    starterWakeUp_.wait(lock, [this] { return stopping_ || starterWork_; });
  }
}

void KXGavetaScheduler2::_collector_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    collectorWakeUp_.wait(lock,
                          [this] { return !finished_.empty() || (stopping_ && running_.empty()); });
    while (!finished_.empty()) {
      KXGavetaJobEntry *entry = finished_.front();
      finished_.pop_front();
      std::thread run = std::move(entry->run);
      // The record stays in the finished phase meanwhile, so nobody frees it.
      lock.unlock();
      if (run.joinable())
        run.join();
      lock.lock();
      _collect(entry);
    }
    if (stopping_ && running_.empty())
      return;
  }
}

void KXGavetaScheduler2::_timer_loop() {
  using std::chrono::nanoseconds;
  const std::int64_t tickNanoseconds = static_cast<std::int64_t>(tickMicroseconds_) * 1000;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!hasEarliestDue_) {
      timerWakeUp_.wait(lock, [this] { return stopping_ || hasEarliestDue_; });
      continue;
    }
    // A repeat is released up to one tick before it is due.
    const std::int64_t horizon = NowNanoseconds() + tickNanoseconds;
    if (earliestDue_ > horizon) {
      // Sleep until the earliest repeat; a new earlier one or Stop wakes us sooner.
      timerWakeUp_.wait_for(lock, nanoseconds(earliestDue_ - horizon));
      continue;
    }
    bool released = false;
    for (auto position = timerList_.begin(); position != timerList_.end();) {
      KXGavetaJobEntry *entry = *position;
      if (entry->attributes._jo_due > horizon) {
        ++position;
        continue;
      }
      position = timerList_.erase(position);
      entry->phase = KXGavetaJobPhase::pending;
      pending_.push_back(entry);
      released = true;
    }
    _recomputeEarliestDue();
    if (released) {
      starterWork_ = true;
      starterWakeUp_.notify_one();
    }
  }
}

bool KXGavetaScheduler2::JobFinished(std::uint64_t jobNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find(jobNumber);
  if (found == jobs_.end())
    return true;
  const KXGavetaJobEntry &entry = *found->second;
  return entry.result != nullptr || entry.phase == KXGavetaJobPhase::done;
}

void KXGavetaScheduler2::_freeEntryNL(std::uint64_t jobNumber) {
  jobs_.erase(jobNumber);
  stopped_.erase(jobNumber);
}

KXGavetaJobParametersAndResult *KXGavetaScheduler2::TakeJobResult(std::uint64_t jobNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find(jobNumber);
  if (found == jobs_.end())
    return nullptr;
  KXGavetaJobEntry &entry = *found->second;
  const bool runsAgain = entry.phase != KXGavetaJobPhase::done;
  if (!runsAgain && (entry.irregularEnd || entry.result == nullptr)) {
    _freeEntryNL(jobNumber);
    return nullptr;
  }
  if (entry.result == nullptr)
    return nullptr;
  KXGavetaJobParametersAndResult *handed = entry.result;
  entry.result = nullptr;
  if (!runsAgain) {
    if (handed == entry.parameters)
      entry.parameters = nullptr;
    _freeEntryNL(jobNumber);
    return handed;
  }
  if (handed != entry.parameters)
    return handed;
  // The job keeps its parameter object for the runs to come (one may be going on now); the
  // caller gets its own copy of it as it was collected.
  auto *copy = new KXGavetaJobParametersAndResult(entry.resultRepeat, entry.resultValue);
  copy->setJobNumber(entry.resultJobNumber);
  return copy;
}

void KXGavetaScheduler2::StopJob(std::uint64_t jobNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find(jobNumber);
  if (found == jobs_.end())
    return;
  stopped_.insert(jobNumber);
  KXGavetaJobEntry *entry = found->second.get();
  if (entry->phase == KXGavetaJobPhase::waiting) {
    timerList_.remove(entry);
    _recomputeEarliestDue();
    entry->phase = KXGavetaJobPhase::done;
  } else if (entry->phase == KXGavetaJobPhase::pending) {
    pending_.remove(entry);
    entry->phase = KXGavetaJobPhase::done;
  }
}

bool KXGavetaScheduler2::Stop() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopDone_)
      return true;
    stopping_ = true;
    timerWakeUp_.notify_all();
  }
  if (timer_.joinable())
    timer_.join();

  std::vector<std::function<void()>> stopFunctions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (KXGavetaJobEntry *entry : running_) {
      if (entry->stopCalled)
        continue;
      entry->stopCalled = true;
      stopFunctions.push_back(entry->attributes._jo_stop);
    }
  }
  // Called outside the lock, so a stop function that looks at the scheduler cannot deadlock.
  for (const auto &stopFunction : stopFunctions) {
    try {
      if (stopFunction)
        stopFunction();
    } catch (...) {
      // One failing stop function must not keep the others from running.
    }
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    starterWakeUp_.notify_all();
  }
  if (starter_.joinable())
    starter_.join();

  {
    std::unique_lock<std::mutex> lock(mutex_);
    runningChanged_.wait(lock, [this] { return running_.empty(); });
    // What has not started yet never will.
    for (KXGavetaJobEntry *entry : pending_)
      entry->phase = KXGavetaJobPhase::done;
    pending_.clear();
    for (KXGavetaJobEntry *entry : timerList_)
      entry->phase = KXGavetaJobPhase::done;
    timerList_.clear();
    hasEarliestDue_ = false;
    collectorWakeUp_.notify_all();
  }
  if (collector_.joinable())
    collector_.join();

  std::lock_guard<std::mutex> lock(mutex_);
  // Runs that ended after the collector left (or with no collector) are collected here.
  while (!finished_.empty()) {
    KXGavetaJobEntry *entry = finished_.front();
    finished_.pop_front();
    if (entry->run.joinable())
      entry->run.join();
    _collect(entry);
  }
  stopDone_ = true;
  return true;
}
