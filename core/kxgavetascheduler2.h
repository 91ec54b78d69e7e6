// The job scheduler: runs job bodies on threads of their own, repeats, exclusivity, stopping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// A job's parameter-and-result object. Job bodies may answer objects of derived classes; the
// scheduler deletes them through the virtual destructor.
class KXGavetaJobParametersAndResult {
public:
  explicit KXGavetaJobParametersAndResult(int repeat = 0, std::uint64_t value = 1)
      : value_(value), repeat_(repeat) {}
  virtual ~KXGavetaJobParametersAndResult();

  // Copies job number and value (not repeat); answers this object.
  virtual KXGavetaJobParametersAndResult *copyFrom(const KXGavetaJobParametersAndResult &other);

  // 1 in a result asks for another run after the job's interval; other values end the job.
  void setRepeat(int repeat) { repeat_ = repeat; }
  int repeat() const { return repeat_; }
  std::uint64_t jobNumber() const { return jobNumber_; }
  void setJobNumber(std::uint64_t jobNumber) { jobNumber_ = jobNumber; }
  std::uint64_t value() const { return value_; }
  void setValue(std::uint64_t value) { value_ = value; }

private:
  std::uint64_t jobNumber_ = 0;
  std::uint64_t value_;
  std::int32_t repeat_;
};

using KXGavetaJobBody =
    std::function<KXGavetaJobParametersAndResult *(KXGavetaJobParametersAndResult *)>;

// The attributes a submitter gives a job; copied into the job's record.
struct KXGavetaJobAtttributes {
  // Called once by Stop while the job runs; must return promptly.
  std::function<void()> _jo_stop = [] {};
  // Repeat of the parameter object the scheduler makes when the submitter gives none.
  std::int32_t _jo_repeat = 0;
  // The job does not start while a running job's mask shares a bit with it; 0 never conflicts.
  std::uint64_t _jo_exclusive = 0;
  std::string _jo_name = "unknown";
  // The pause before a repeat: both parts add.
  std::uint64_t _jo_interval_us = 0;
  std::uint64_t _jo_interval_ms = 0;
  // When the next repeat is due (nanoseconds since 1970, system clock); set by the scheduler.
  std::int64_t _jo_due = 0;
};

struct KXGavetaJobEntry;

// Runs jobs: every run of a job gets a thread of its own, with no limit on parallel runs. A
// result whose repeat is 1 runs the job again after its interval, until StopJob. Jobs whose
// exclusivity masks share a bit never run at the same time. Service tasks (starter, collector,
// timer) start with the first AddJob and end with Stop. Any thread may call any operation; job
// bodies run with no scheduler lock held.
class KXGavetaScheduler2 {
public:
  KXGavetaScheduler2();
  KXGavetaScheduler2(const KXGavetaScheduler2 &) = delete;
  KXGavetaScheduler2 &operator=(const KXGavetaScheduler2 &) = delete;
  // Stop, then frees every record with the objects it owns. Never throws.
  virtual ~KXGavetaScheduler2();

  // Submits a job and answers its number (never 0, unique in the process). Takes ownership of
  // the parameter object; with none, makes one (value 1, repeat = attributes._jo_repeat). Every
  // run of the job gets the same parameter object.
  std::uint64_t AddJob(KXGavetaJobBody body, KXGavetaJobParametersAndResult *parameters,
                       const KXGavetaJobAtttributes &attributes);
  // True when the number is unknown (never submitted, 0, or freed), when the job's record holds
  // a collected result, when its last run answered no object or threw, or when it was stopped
  // before it ever started. False while it is pending, running or waiting for a repeat.
  bool JobFinished(std::uint64_t jobNumber);
  // Hands out the collected result (the caller owns and deletes it), or none. Frees the record
  // unless the job will run again. Taking the result of a repeating job that answered its own
  // parameter object hands out a copy of number, value and repeat, as the job keeps the object.
  KXGavetaJobParametersAndResult *TakeJobResult(std::uint64_t jobNumber);
  // The job never starts (again): a pending job is dropped, a waiting repeat is cancelled; a
  // running run is not interrupted, its result is collected as usual.
  void StopJob(std::uint64_t jobNumber);
  // Launches the service tasks once and wakes the starter. Always true.
  bool Start();
  // Stops the timer, calls the stop function of every running job once, stops the starter,
  // waits until no job runs, then stops the collector. Jobs still pending never start. May be
  // called more than once. Always true.
  bool Stop();

  static std::uint64_t NextJobNumber();

private:
  std::size_t _start_new_jobNL();
  void _run(KXGavetaJobEntry *entry);
  void _job_finished(KXGavetaJobEntry *entry);
  void _collect(KXGavetaJobEntry *entry);
  void _reschedule(KXGavetaJobEntry *entry);
  void _starter_loop();
  void _collector_loop();
  void _timer_loop();
  void _recomputeMask();
  void _recomputeEarliestDue();
  void _freeEntryNL(std::uint64_t jobNumber);

  // One lock guards everything the service tasks share; every wait tests its condition under it.
  std::mutex mutex_;
  static constexpr std::uint64_t tickMicroseconds_ = 10000;
  bool stopping_ = false;
  bool started_ = false;
  bool stopDone_ = false;
  bool starterWork_ = false;   // something changed that may let a pending job start
  bool launchRefused_ = false; // the system refused a thread; retry after a pause
  std::condition_variable starterWakeUp_;
  std::condition_variable collectorWakeUp_;
  std::condition_variable timerWakeUp_;
  std::condition_variable runningChanged_;
  std::thread starter_;
  std::thread collector_;
  std::thread timer_;
  std::set<KXGavetaJobEntry *> running_;
  std::list<KXGavetaJobEntry *> finished_;
  std::map<std::uint64_t, std::unique_ptr<KXGavetaJobEntry>> jobs_;
  std::list<KXGavetaJobEntry *> pending_;
  std::uint64_t runningMask_ = 0;
  bool hasEarliestDue_ = false;
  std::int64_t earliestDue_ = 0;
  std::list<KXGavetaJobEntry *> timerList_;
  std::set<std::uint64_t> stopped_;
  std::mutex stopMutex_; // serialises Stop calls
};
