// Running PHP scripts and CGI programs as child processes: the pipe pair and the run itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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
bool RunCGIProcess(const std::string &program, const std::map<std::string, std::string> &environment,
                   KXStringBuf &input, KXStringBuf &output);

// The same run on one buffer that holds the input on entry and the output on return.
bool RunCGIProcessWithText(const std::string &program,
                           const std::map<std::string, std::string> &environment,
                           KXByteBuffer &buffer);

// Runs program exchanges (each a RunCGIProcess and what follows it) beside the work of the
// servers: at most `limit` at once, each on a thread of its own; further runs wait in the order
// they came. Idle threads wait on a condition variable.
class KXProgramRunner {
public:
  // A limit of 0 takes DefaultLimit().
  explicit KXProgramRunner(std::size_t limit = 0);
  KXProgramRunner(const KXProgramRunner &) = delete;
  KXProgramRunner &operator=(const KXProgramRunner &) = delete;
  // Starts no further run, drops the waiting ones and waits for the runs under way.
  ~KXProgramRunner();

  // Queues a run.
  void submit(std::function<void()> run);
  // Changes the number of runs at once (0 takes the default); runs under way go on.
  void setLimit(std::size_t limit);
  std::size_t limit();
  // Twice the number of processors.
  static std::size_t DefaultLimit();

private:
  void _work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  std::size_t limit_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};
