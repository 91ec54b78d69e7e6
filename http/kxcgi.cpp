// Running PHP scripts and CGI programs: pipes, posix_spawn and the feeding and reading loop.
#include "http/kxcgi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/kxexception.h"
#include "net/kxsocketipvx.h"

extern char **environ;

namespace {

// The lowest descriptor a pipe end may have, so that it never is a standard descriptor.
constexpr int kFirstPipeDescriptor = 3;
// Bytes moved per write to the child and per read from it.
constexpr std::size_t kChunkBytes = 16384;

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
    const std::string name = separator == nullptr
                                 ? std::string(*entry)
                                 : std::string(*entry, static_cast<std::size_t>(separator - *entry));
    if (variables.count(name) == 0)
      texts.emplace_back(*entry);
  }
  for (const auto &variable : variables)
    texts.push_back(variable.first + "=" + variable.second);
  return texts;
}

// Starts the program on the pipes; the child's pid, or -1 when it cannot be started.
pid_t spawnChild(const std::string &program, const std::map<std::string, std::string> &variables,
                 const KXPipePair &pipes) {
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t child = -1;
  const int failure = posix_spawnp(&child, program.c_str(), &actions, &attributes, arguments,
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

// Feeds the input and collects the output until the child closes its output.
void exchange(KXPipePair &pipes, KXStringBuf &input, KXStringBuf &output) {
  if (input.Size() == 0)
    KXPipePair::closeEnd(pipes.inputWrite);
  else
    fcntl(pipes.inputWrite, F_SETFL, fcntl(pipes.inputWrite, F_GETFL) | O_NONBLOCK);
  char chunk[kChunkBytes];
  for (;;) {
    pollfd waitSet[2] = {{pipes.outputRead, POLLIN, 0}, {pipes.inputWrite, POLLOUT, 0}};
    const nfds_t count = pipes.inputWrite >= 0 ? 2 : 1;
    if (::poll(waitSet, count, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (count == 2 && waitSet[1].revents != 0) {
      const std::size_t length = std::min<std::uint64_t>(input.Size(), kChunkBytes);
      const ssize_t written = ::write(pipes.inputWrite, input.ReadPointer(), length);
      if (written > 0)
        input.Consume(static_cast<std::uint64_t>(written));
      // A child that closed its input, or ended, gets no more; its output is still read.
      if ((written < 0 && errno != EAGAIN && errno != EINTR) || input.Size() == 0)
        KXPipePair::closeEnd(pipes.inputWrite);
    }
    if (waitSet[0].revents != 0) {
      const ssize_t bytesRead = ::read(pipes.outputRead, chunk, sizeof chunk);
      if (bytesRead > 0)
        output.Append(chunk, static_cast<std::size_t>(bytesRead));
      else if (bytesRead == 0 || (errno != EINTR && errno != EAGAIN))
        return;
    }
  }
}

} // namespace

KXPipePair::KXPipePair() {
  if (!makePipe(outputRead, outputWrite) || !makePipe(inputRead, inputWrite)) {
    closeAll();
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

bool RunCGIProcess(const std::string &program, const std::map<std::string, std::string> &environment,
                   KXStringBuf &input, KXStringBuf &output) {
  // Writing to a child that has ended must fail, not end the server.
  KXIgnoreBrokenPipe();
  std::unique_ptr<KXPipePair> pipes;
  try {
    pipes = std::make_unique<KXPipePair>();
  } catch (const KXException &) {
    return false;
  }
  const pid_t child = spawnChild(program, environment, *pipes);
  pipes->closeChildEnds(false);
  if (child < 0)
    return true;
  exchange(*pipes, input, output);
  pipes->closeParentEnds(false);
  waitForChild(child);
  return true;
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

KXProgramRunner::KXProgramRunner(std::size_t limit) : limit_(limit == 0 ? DefaultLimit() : limit) {}

KXProgramRunner::~KXProgramRunner() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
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

void KXProgramRunner::submit(std::function<void()> run) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return;
    waiting_.push_back(std::move(run));
    // A thread is made only when none waits for work and the limit leaves room for one more.
    if (idle_ < waiting_.size() && threads_.size() < limit_)
      threads_.emplace_back([this] { _work(); });
  }
  wake_.notify_one();
}

void KXProgramRunner::_work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || (!waiting_.empty() && running_ < limit_); });
    --idle_;
    if (stopping_)
      return;
    std::function<void()> run = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    // A failing run must not take the thread (and the runs behind it) down.
    try {
      run();
    } catch (...) {
    }
    lock.lock();
    --running_;
    if (!waiting_.empty())
      wake_.notify_one();
  }
}
