// Running PHP scripts and CGI programs: pipes, posix_spawn and the feeding and reading loop.
#include "http/kxcgi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/kxexception.h"
#include "http/kxanswerbuffers.h"
#include "net/kxsocketipvx.h"

extern char **environ;

namespace {

// The lowest descriptor a pipe end may have, so that it never is a standard descriptor.
constexpr int kFirstPipeDescriptor = 3;
// Bytes moved per write to the child and per read from it.
constexpr std::size_t kChunkBytes = 16384;
// A program asked to end (SIGTERM) gets this long before it is killed.
constexpr auto kEndGrace = std::chrono::milliseconds(2000);
// Without a stop descriptor a waiting run looks at the stop flag this often.
constexpr int kStopLookMilliseconds = 1000;

using Clock = std::chrono::steady_clock;

// Moves a descriptor to kFirstPipeDescriptor or above (close-on-exec); the new one or -1.
int aboveStandardDescriptors(int descriptor) {
  if (descriptor >= kFirstPipeDescriptor)
    return descriptor;
  const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, kFirstPipeDescriptor);
  ::close(descriptor);
  return moved;
}

bool makePipe(int &readEnd, int &writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return false;
  readEnd = aboveStandardDescriptors(ends[0]);
  writeEnd = aboveStandardDescriptors(ends[1]);
  return readEnd >= 0 && writeEnd >= 0;
}

// The server's environment with the given variables replacing those of the same names, as
// "name=value" texts, made before the child starts.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string> &variables) {
  std::vector<std::string> texts;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char *separator = std::strchr(*entry, '=');
    const std::string name =
        separator == nullptr ? std::string(*entry)
                             : std::string(*entry, static_cast<std::size_t>(separator - *entry));
    if (variables.count(name) == 0)
      texts.emplace_back(*entry);
  }
  for (const auto &variable : variables)
    texts.push_back(variable.first + "=" + variable.second);
  return texts;
}

// Starts the program on the pipes in a process group of its own; the child's pid, or -1 with
// `failure` set when it cannot be started.
pid_t spawnChild(const std::string &program, const std::map<std::string, std::string> &variables,
                 const KXPipePair &pipes, int &failure) {
  std::vector<std::string> environmentTexts = childEnvironment(variables);
  std::vector<char *> environmentPointers;
  environmentPointers.reserve(environmentTexts.size() + 1);
  for (auto &text : environmentTexts)
    environmentPointers.push_back(text.data());
  environmentPointers.push_back(nullptr);
  char programName[] = "php-cgi";
  char *arguments[] = {programName, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.inputRead, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.outputWrite, STDOUT_FILENO);
  // Nothing of the server (listening sockets, connections, other children's pipes) reaches the
  // program, whatever flags those descriptors carry.
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPipeDescriptor);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigmask(&attributes, &noMask);
  // Its own process group: ending the program ends what it started too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t child = -1;
  failure = posix_spawnp(&child, program.c_str(), &actions, &attributes, arguments,
                         environmentPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failure == 0 ? child : -1;
}

void waitForChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// A descriptor that becomes readable when the child ends; -1 where the system has none.
int childEndDescriptor(pid_t child) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#else
  (void)child;
  return -1;
#endif
}

// Milliseconds until the deadline for poll: -1 without one, at least 0.
int millisecondsUntil(const Clock::time_point *deadline) {
  if (deadline == nullptr)
    return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for the child to end until the deadline (null: no deadline) or the stop; true when it
// ended (it is reaped then). Without an end descriptor the child is reaped blocking only when
// there is neither deadline nor stop; otherwise its state is looked at every 50 ms.
bool waitForChildUntil(pid_t child, const Clock::time_point *deadline, const KXProgramStop *stop) {
  const int ended = childEndDescriptor(child);
  if (ended < 0 && deadline == nullptr && stop == nullptr) {
    waitForChild(child);
    return true;
  }
  bool gone = false;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(child, &status, WNOHANG);
    if (reaped == child || (reaped < 0 && errno != EINTR)) {
      gone = true;
      break;
    }
    if (stop != nullptr && stop->stopped())
      break;
    int wait = millisecondsUntil(deadline);
    if (deadline != nullptr && wait == 0)
      break;
    pollfd waitSet[2];
    nfds_t count = 0;
    if (ended >= 0)
      waitSet[count++] = pollfd{ended, POLLIN, 0};
    else
      wait = wait < 0 ? 50 : std::min(wait, 50);
    if (stop != nullptr && stop->descriptor() >= 0)
      waitSet[count++] = pollfd{stop->descriptor(), POLLIN, 0};
    else if (stop != nullptr)
      wait = wait < 0 ? kStopLookMilliseconds : std::min(wait, kStopLookMilliseconds);
    ::poll(waitSet, count, wait);
  }
  if (ended >= 0)
    ::close(ended);
  return gone;
}

// Ends the child and its group: SIGTERM, SIGKILL after the grace; reaps it.
void endChild(pid_t child) {
  ::kill(-child, SIGTERM);
  ::kill(child, SIGTERM);
  const Clock::time_point graceEnd = Clock::now() + kEndGrace;
  if (waitForChildUntil(child, &graceEnd, nullptr)) {
    ::kill(-child, SIGKILL);
    return;
  }
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  waitForChild(child);
}

// Where a program's output goes: memory up to a size, then an unlinked temporary file.
struct OutputSink {
  KXStringBuf &memory;
  std::uint64_t memoryLimit; // 0: all to memory
  int file = -1;
  std::uint64_t fileBytes = 0;
  std::uint64_t total = 0;
  int error = 0;

  // False when the bytes could not be kept (no temporary file, a failed write).
  bool add(const char *bytes, std::size_t count) {
    total += count;
    if (file < 0 && (memoryLimit == 0 || memory.Size() + count <= memoryLimit)) {
      memory.Append(bytes, count);
      return true;
    }
    if (file < 0) {
      // The memory part is filled to its size exactly; the rest goes to the file.
      const std::size_t fits =
          static_cast<std::size_t>(memory.Size() < memoryLimit ? memoryLimit - memory.Size() : 0);
      memory.Append(bytes, fits);
      bytes += fits;
      count -= fits;
      file = KXMakeUnlinkedTemporaryFile();
      if (file < 0) {
        error = errno;
        return false;
      }
    }
    while (count > 0) {
      const ssize_t written = ::write(file, bytes, count);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0) {
        error = written < 0 ? errno : ENOSPC;
        return false;
      }
      bytes += written;
      count -= static_cast<std::size_t>(written);
      fileBytes += static_cast<std::uint64_t>(written);
    }
    return true;
  }
};

// Feeds the input and collects the output until the child closes its output, the deadline
// passes, the stop is signalled or the output passes its limit.
KXProgramOutcome exchange(KXPipePair &pipes, KXStringBuf &input, OutputSink &output,
                          const KXProgramLimits &limits, const Clock::time_point *deadline) {
  const auto refill = [&input] {
    while (input.Size() == 0 && input.MoreToCome())
      if (!input.Refill())
        return;
  };
  refill();
  if (input.Size() == 0)
    KXPipePair::closeEnd(pipes.inputWrite);
  else
    fcntl(pipes.inputWrite, F_SETFL, fcntl(pipes.inputWrite, F_GETFL) | O_NONBLOCK);
  const KXProgramStop *stop = limits.stop;
  char chunk[kChunkBytes];
  for (;;) {
    if (stop != nullptr && stop->stopped())
      return KXProgramOutcome::Stopped;
    int wait = millisecondsUntil(deadline);
    if (deadline != nullptr && wait == 0)
      return KXProgramOutcome::TimedOut;
    pollfd waitSet[3] = {{pipes.outputRead, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLOUT, 0}};
    if (stop != nullptr && stop->descriptor() >= 0)
      waitSet[1].fd = stop->descriptor();
    else if (stop != nullptr)
      wait = wait < 0 ? kStopLookMilliseconds : std::min(wait, kStopLookMilliseconds);
    waitSet[2].fd = pipes.inputWrite;
    if (::poll(waitSet, 3, wait) < 0) {
      if (errno == EINTR)
        continue;
      return KXProgramOutcome::Finished;
    }
    if (waitSet[2].fd >= 0 && waitSet[2].revents != 0) {
      const std::size_t length = std::min<std::uint64_t>(input.Size(), kChunkBytes);
      const ssize_t written = ::write(pipes.inputWrite, input.ReadPointer(), length);
      if (written > 0)
        input.Consume(static_cast<std::uint64_t>(written));
      refill();
      // A child that closed its input, or ended, gets no more; its output is still read.
      if ((written < 0 && errno != EAGAIN && errno != EINTR) || input.Size() == 0)
        KXPipePair::closeEnd(pipes.inputWrite);
    }
    if (waitSet[0].revents != 0) {
      const ssize_t bytesRead = ::read(pipes.outputRead, chunk, sizeof chunk);
      if (bytesRead > 0) {
        if (!output.add(chunk, static_cast<std::size_t>(bytesRead)))
          return KXProgramOutcome::OutputTooLarge;
        if (limits.outputLimitBytes != 0 && output.total > limits.outputLimitBytes)
          return KXProgramOutcome::OutputTooLarge;
      } else if (bytesRead == 0 || (errno != EINTR && errno != EAGAIN)) {
        return KXProgramOutcome::Finished;
      }
    }
  }
}

} // namespace

KXPipePair::KXPipePair() {
  if (!makePipe(outputRead, outputWrite) || !makePipe(inputRead, inputWrite)) {
    const int failure = errno;
    closeAll();
    errno = failure;
    throw KXException("problem with pipes", "n.a.");
  }
}

KXPipePair::~KXPipePair() { closeAll(); }

void KXPipePair::closeAll() {
  // The ends are marked closed too, so that nothing closes a number twice.
  for (int *end : ends)
    closeEnd(*end);
}

bool KXPipePair::redirectChild(bool swapped) {
  const int in = swapped ? outputRead : inputRead;
  const int out = swapped ? inputWrite : outputWrite;
  if (in != STDIN_FILENO && !MoveDescriptor(in, STDIN_FILENO))
    return false;
  return out == STDOUT_FILENO || MoveDescriptor(out, STDOUT_FILENO);
}

void KXPipePair::closeParentEnds(bool swapped) {
  closeEnd(swapped ? inputRead : inputWrite);
  closeEnd(swapped ? outputWrite : outputRead);
}

void KXPipePair::closeChildEnds(bool swapped) {
  closeEnd(swapped ? inputWrite : inputRead);
  closeEnd(swapped ? outputRead : outputWrite);
}

void KXPipePair::closeEnd(int &descriptor) {
  if (descriptor >= 0)
    ::close(descriptor);
  descriptor = -1;
}

bool MoveDescriptor(int from, int to) {
  if (dup2(from, to) < 0)
    return false;
  return ::close(from) == 0;
}

bool RunCGIProcess(const std::string &program,
                   const std::map<std::string, std::string> &environment, KXStringBuf &input,
                   KXStringBuf &output) {
  const KXProgramResult result = RunProgram(program, environment, input, output, {});
  return !result.pipesFailed;
}

KXProgramResult RunProgram(const std::string &program,
                           const std::map<std::string, std::string> &environment,
                           KXStringBuf &input, KXStringBuf &output, const KXProgramLimits &limits) {
  // Writing to a child that has ended must fail, not end the server.
  KXIgnoreBrokenPipe();
  KXProgramResult result;
  std::unique_ptr<KXPipePair> pipes;
  try {
    pipes = std::make_unique<KXPipePair>();
  } catch (const KXException &) {
    result.outcome = KXProgramOutcome::NotStarted;
    result.startError = errno == 0 ? EMFILE : errno;
    result.pipesFailed = true;
    return result;
  }
  int failure = 0;
  const pid_t child = spawnChild(program, environment, *pipes, failure);
  pipes->closeChildEnds(false);
  if (child < 0) {
    result.outcome = KXProgramOutcome::NotStarted;
    result.startError = failure;
    return result;
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(limits.timeLimitMicroseconds);
  const Clock::time_point *deadlinePointer =
      limits.timeLimitMicroseconds == 0 ? nullptr : &deadline;
  OutputSink sink{output, limits.memoryOutputBytes};
  result.outcome = exchange(*pipes, input, sink, limits, deadlinePointer);
  pipes->closeParentEnds(false);
  if (result.outcome == KXProgramOutcome::Finished &&
      !waitForChildUntil(child, deadlinePointer, limits.stop))
    result.outcome = limits.stop != nullptr && limits.stop->stopped() ? KXProgramOutcome::Stopped
                                                                      : KXProgramOutcome::TimedOut;
  if (result.outcome != KXProgramOutcome::Finished)
    endChild(child);
  if (sink.file >= 0) {
    if (result.outcome == KXProgramOutcome::Finished && sink.error == 0 &&
        ::lseek(sink.file, 0, SEEK_SET) == 0) {
      result.outputRest = std::make_unique<KXAnswerFileStringBuf>();
      result.outputRest->Adopt(sink.file, sink.fileBytes);
      result.outputRestBytes = sink.fileBytes;
    } else {
      ::close(sink.file);
    }
  }
  if (result.outcome == KXProgramOutcome::OutputTooLarge && sink.error != 0)
    result.startError = sink.error;
  return result;
}

int KXMakeUnlinkedTemporaryFile() {
  const char *configured = std::getenv("TMPDIR");
  const std::string directory =
      configured != nullptr && configured[0] != '\0' ? configured : "/tmp";
#ifdef O_TMPFILE
  const int unnamed = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0)
    return unnamed;
  if (errno == EMFILE || errno == ENFILE)
    return -1;
#endif
  // A file system without unnamed files: a named one, unlinked at once.
  std::string pattern = directory + "/vorkatwo-XXXXXX";
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named >= 0)
    ::unlink(pattern.c_str());
  return named;
}

bool RunCGIProcessWithText(const std::string &program,
                           const std::map<std::string, std::string> &environment,
                           KXByteBuffer &buffer) {
  KXStringBuf input;
  input.Append(buffer.Data(), static_cast<std::size_t>(buffer.Size()));
  KXStringBuf output;
  const bool ran = RunCGIProcess(program, environment, input, output);
  buffer.Clear();
  if (output.Size() > 0)
    buffer.Append(output.ReadPointer(), output.Size());
  return ran;
}

KXProgramStop::KXProgramStop() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KXProgramStop::~KXProgramStop() {
  if (descriptor_ >= 0)
    ::close(descriptor_);
}

void KXProgramStop::stop() {
  if (stopped_.exchange(true) || descriptor_ < 0)
    return;
  const std::uint64_t one = 1;
  while (::write(descriptor_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

KXProgramRunner::KXProgramRunner(std::size_t limit) : limit_(limit == 0 ? DefaultLimit() : limit) {}

KXProgramRunner::~KXProgramRunner() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
    for (auto &run : underWay_)
      run.second->stop();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto &thread : threads)
    thread.join();
}

std::size_t KXProgramRunner::DefaultLimit() {
  const unsigned processors = std::thread::hardware_concurrency();
  return 2 * static_cast<std::size_t>(processors == 0 ? 4 : processors);
}

void KXProgramRunner::setLimit(std::size_t limit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit == 0 ? DefaultLimit() : limit;
  }
  wake_.notify_all();
}

std::size_t KXProgramRunner::limit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

std::size_t KXProgramRunner::runningCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::size_t KXProgramRunner::waitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

void KXProgramRunner::submit(const std::string &owner, Run run) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return;
    waiting_.push_back(Entry{owner, std::move(run), nullptr});
    // A thread is made only when none waits for work and the limit leaves room for one more.
    if (idle_ < waiting_.size() && threads_.size() < limit_)
      threads_.emplace_back([this] { _work(); });
  }
  wake_.notify_one();
}

void KXProgramRunner::stopOwner(const std::string &owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                [&owner](const Entry &entry) { return entry.owner == owner; }),
                 waiting_.end());
  for (auto &run : underWay_)
    if (run.first == owner)
      run.second->stop();
}

void KXProgramRunner::_work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || (!waiting_.empty() && running_ < limit_); });
    --idle_;
    if (stopping_)
      return;
    Entry entry = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    auto stop = std::make_shared<KXProgramStop>();
    underWay_.emplace_back(entry.owner, stop);
    lock.unlock();
    // A failing run must not take the thread (and the runs behind it) down.
    try {
      entry.run(*stop);
    } catch (...) {
    }
    entry.run = nullptr;
    lock.lock();
    underWay_.erase(std::find_if(underWay_.begin(), underWay_.end(),
                                 [&stop](const auto &run) { return run.second == stop; }));
    --running_;
    if (!waiting_.empty())
      wake_.notify_one();
  }
}
