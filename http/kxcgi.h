// Running PHP scripts and CGI programs as child processes: the pipe pair and the run itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kxbytebuffer.h"
#include "net/kxstringbuf.h"

// The two pipes between the server and a child: "input" carries bytes to the child's standard
// input, "output" brings its standard output back. Every descriptor is close-on-exec and above
// the standard ones (0 to 2), so the child's standard descriptors can always be made from them
// and no other child inherits them.
class KXPipePair {
public:
  // Makes the output pipe, then the input pipe. Throws KXException "problem with pipes" (detail
  // "n.a.") when either cannot be made; nothing stays open then.
  KXPipePair();
  KXPipePair(const KXPipePair &) = delete;
  KXPipePair &operator=(const KXPipePair &) = delete;
  // Closes whatever is still open.
  ~KXPipePair();

  // Closes each open descriptor and marks it -1.
  void closeAll();
  // In a child: the input read end becomes standard input and the output write end standard
  // output (flag false); flag true swaps the pipes' roles. False when a step failed.
  bool redirectChild(bool swapped);
  // Closes the server's ends (input write, output read; swapped with the flag) and marks them -1.
  void closeParentEnds(bool swapped);
  // Closes the child's ends (input read, output write; swapped with the flag) and marks them -1.
  void closeChildEnds(bool swapped);
  // Closes one end and marks it -1.
  static void closeEnd(int &descriptor);

  int inputRead = -1;
  int inputWrite = -1;
  int outputRead = -1;
  int outputWrite = -1;
  // The four ends by role, in the same order.
  int *const ends[4] = {&inputRead, &inputWrite, &outputRead, &outputWrite};
};

// Duplicates `from` onto `to` and closes `from`; true when both steps succeeded.
bool MoveDescriptor(int from, int to);

// Runs the program (a path, or a name looked up on the search path) as a child with the single
// argument "php-cgi", the server's environment with `environment` added (replacing variables of
// the same names), the unread bytes of `input` on its standard input (consumed as the child takes
// them; its input is closed once they are written) and its standard output appended to `output`,
// and waits for it to end. Input and output move in one poll loop, so neither a large body nor a
// large output can stall the run. The child gets no descriptor but its standard ones and has the
// default broken-pipe action. False when the pipes cannot be made; a program that cannot be
// started gives an empty output and true. The exit status is not reported.
bool RunCGIProcess(const std::string &program,
                   const std::map<std::string, std::string> &environment, KXStringBuf &input,
                   KXStringBuf &output);

// The same run on one buffer that holds the input on entry and the output on return.
bool RunCGIProcessWithText(const std::string &program,
                           const std::map<std::string, std::string> &environment,
                           KXByteBuffer &buffer);

// The signal that ends one program's run early (its client has gone, the server stops): a flag
// and an event descriptor that a run waiting for its program wakes on.
class KXProgramStop {
public:
  KXProgramStop();
  KXProgramStop(const KXProgramStop &) = delete;
  KXProgramStop &operator=(const KXProgramStop &) = delete;
  ~KXProgramStop();

  void stop();
  bool stopped() const { return stopped_.load(); }
  // Readable once stopped; -1 when none could be made (a run then looks at the flag each second).
  int descriptor() const { return descriptor_; }

private:
  std::atomic<bool> stopped_{false};
  int descriptor_ = -1;
};

// What bounds one run of RunProgram. A limit of 0 is no limit.
struct KXProgramLimits {
  std::uint64_t timeLimitMicroseconds = 0;
  std::uint64_t outputLimitBytes = 0;
  // Output beyond this many bytes goes to an unlinked temporary file (0: all of it to memory).
  std::uint64_t memoryOutputBytes = 0;
  const KXProgramStop *stop = nullptr;
};

// How a run of RunProgram ended.
enum class KXProgramOutcome {
  Finished,       // the program closed its output (and ended, or was ended after a grace)
  NotStarted,     // it could not be started; startError tells why
  Stopped,        // its stop was signalled: it was ended
  TimedOut,       // it ran past the time limit: it was ended
  OutputTooLarge, // its output passed the limit: it was ended
};

struct KXProgramResult {
  KXProgramOutcome outcome = KXProgramOutcome::Finished;
  // The errno of a start that failed (pipes, temporary file, or the program itself).
  int startError = 0;
  bool pipesFailed = false;
  // The output past the memory part, to be sent after it; null when everything fits in memory.
  std::unique_ptr<KXFileStringBuf> outputRest;
  std::uint64_t outputRestBytes = 0;
};

// RunCGIProcess with limits. The program runs in a process group of its own; a program that is
// ended gets SIGTERM, and SIGKILL after a short grace, both sent to its group. The child is
// always waited for. Input may be a buffer that loads itself piece by piece (a body kept in a
// file).
KXProgramResult RunProgram(const std::string &program,
                           const std::map<std::string, std::string> &environment,
                           KXStringBuf &input, KXStringBuf &output, const KXProgramLimits &limits);

// A new, already unlinked temporary file for reading and writing (close-on-exec) in TMPDIR or
// /tmp; -1 with errno set when none can be made.
int KXMakeUnlinkedTemporaryFile();

// Runs program exchanges (each a RunProgram and what follows it) beside the work of the servers:
// at most `limit` at once, each on a thread of its own; further runs wait in the order they came.
// Each run belongs to an owner (the connection of its request): stopOwner drops the owner's
// waiting runs and stops those under way. Idle threads wait on a condition variable.
class KXProgramRunner {
public:
  using Run = std::function<void(const KXProgramStop &)>;

  // A limit of 0 takes DefaultLimit().
  explicit KXProgramRunner(std::size_t limit = 0);
  KXProgramRunner(const KXProgramRunner &) = delete;
  KXProgramRunner &operator=(const KXProgramRunner &) = delete;
  // Starts no further run, drops the waiting ones, stops the runs under way and waits for them.
  ~KXProgramRunner();

  // Queues a run of the owner.
  void submit(const std::string &owner, Run run);
  // The owner has gone: its waiting runs are dropped, its runs under way are stopped.
  void stopOwner(const std::string &owner);
  // Changes the number of runs at once (0 takes the default); runs under way go on.
  void setLimit(std::size_t limit);
  std::size_t limit();
  // Runs under way and waiting, for tests and diagnostics.
  std::size_t runningCount();
  std::size_t waitingCount();
  // Twice the number of processors.
  static std::size_t DefaultLimit();

private:
  struct Entry {
    std::string owner;
    Run run;
    std::shared_ptr<KXProgramStop> stop;
  };
  void _work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> waiting_;
  // The stops of the runs under way, with their owners.
  std::vector<std::pair<std::string, std::shared_ptr<KXProgramStop>>> underWay_;
  std::vector<std::thread> threads_;
  std::size_t limit_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};
