// KXIntention: starts a browser on a URL in a child process and waits for it as a scheduler job.
#include "app/kxbrowserlauncher.h"

#include "core/kxgavetascheduler2.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The wake-up of one launch job: its stop function sets it, and the job's wait for the browser
// ends at once. Shared by the job body and the stop function, which the scheduler holds apart.
class KXBrowserLaunch {
public:
  KXBrowserLaunch() : wakeDescriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~KXBrowserLaunch() {
    if (wakeDescriptor_ >= 0)
      ::close(wakeDescriptor_);
  }
  KXBrowserLaunch(const KXBrowserLaunch &) = delete;
  KXBrowserLaunch &operator=(const KXBrowserLaunch &) = delete;

  void stop() {
    stopped_.store(true);
    if (wakeDescriptor_ < 0)
      return;
    const std::uint64_t one = 1;
    // A full counter is already a pending wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor_, &one, sizeof one);
  }
  bool stopped() const { return stopped_.load(); }
  int wakeDescriptor() const { return wakeDescriptor_; }

private:
  std::atomic<bool> stopped_{false};
  int wakeDescriptor_;
};

namespace {

constexpr const char *mimeTypeHtml = "text/html";
constexpr const char *incognitoBrowser = "google-chrome";
constexpr const char *incognitoOption = "--incognito";
constexpr const char *noProcessMessage = "fork failed, cant call external process";

// What became of one start attempt.
enum class SpawnOutcome { started, notStartable, noProcess };

// The spawn settings every browser gets: standard input from /dev/null, no descriptor beyond the
// three standard ones, an empty signal mask and the default broken-pipe action (the server
// ignores that signal, and an ignored signal would pass to the browser).
class SpawnSettings {
public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    ready_ = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                0) == 0 &&
             ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    sigset_t emptyMask;
    sigset_t defaultSignals;
    sigemptyset(&emptyMask);
    sigemptyset(&defaultSignals);
    sigaddset(&defaultSignals, SIGPIPE);
    ready_ = ready_ && ::posix_spawnattr_setsigmask(&attributes_, &emptyMask) == 0 &&
             ::posix_spawnattr_setsigdefault(&attributes_, &defaultSignals) == 0 &&
             ::posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSettings() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings &) = delete;
  SpawnSettings &operator=(const SpawnSettings &) = delete;

  bool ready() const { return ready_; }

  SpawnOutcome spawn(const std::vector<std::string> &arguments, pid_t &child) const {
    std::vector<char *> argumentPointers;
    argumentPointers.reserve(arguments.size() + 1);
    for (const std::string &argument : arguments)
      argumentPointers.push_back(const_cast<char *>(argument.c_str()));
    argumentPointers.push_back(nullptr);
    const int result = ::posix_spawnp(&child, arguments.front().c_str(), &actions_, &attributes_,
                                      argumentPointers.data(), environ);
    if (result == 0)
      return SpawnOutcome::started;
    // No process could be made at all; any other error concerns this candidate only (not on the
    // search path, not executable, not a valid program).
    if (result == EAGAIN || result == ENOMEM)
      return SpawnOutcome::noProcess;
    return SpawnOutcome::notStartable;
  }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool ready_ = false;
};

// Waits until the browser has ended and reaps it, or until the launch is stopped; a stopped wait
// leaves the browser running.
void waitForBrowser(pid_t child, KXBrowserLaunch *launch) {
  const int childDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (childDescriptor < 0) {
    // Without a way to wait that a stop can interrupt, do not wait: quitting must never hang on
    // a browser. The ended child is reaped when this process ends.
    return;
  }
  pollfd descriptors[2] = {{childDescriptor, POLLIN, 0}, {-1, POLLIN, 0}};
  if (launch != nullptr)
    descriptors[1].fd = launch->wakeDescriptor();
  for (;;) {
    if (launch != nullptr && launch->stopped())
      break;
    const int ready = ::poll(descriptors, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    if (descriptors[0].revents != 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (descriptors[1].revents != 0)
      break;
  }
  ::close(childDescriptor);
}

} // namespace

KXIntention::KXIntention(KXGavetaScheduler2 *scheduler) : scheduler_(scheduler) {}

std::vector<std::string> KXIntention::BrowserCandidates() {
  return {"opera",   "chromium",  "chromium-browser", "google-chrome",
          "firefox", "konqueror", "epiphany"};
}

bool KXIntention::RunApplication(std::string url, std::string mimeType) {
  if (mimeType != mimeTypeHtml)
    return false;
  auto launch = std::make_shared<KXBrowserLaunch>();
  KXGavetaJobAtttributes attributes;
  attributes._jo_name = "intention";
  attributes._jo_stop = [launch] { launch->stop(); };
  auto body = [url = std::move(url), launch](KXGavetaJobParametersAndResult *parameters) {
    _launchBrowser(BrowserCandidates(), url, launch.get());
    return parameters;
  };
  scheduler_->AddJob(body, nullptr, attributes);
  return true;
}

void KXIntention::_launchBrowser(const std::vector<std::string> &candidates, const std::string &url,
                                 KXBrowserLaunch *launch) {
  const SpawnSettings settings;
  if (!settings.ready()) {
    std::cerr << noProcessMessage << std::endl;
    return;
  }
  for (const std::string &candidate : candidates) {
    if (launch != nullptr && launch->stopped())
      return;
    std::cout << ("testing: " + candidate + "  " + url + "\n") << std::flush;
    std::vector<std::string> arguments{candidate};
    if (candidate == incognitoBrowser)
      arguments.emplace_back(incognitoOption);
    arguments.push_back(url);
    pid_t child = 0;
    switch (settings.spawn(arguments, child)) {
    case SpawnOutcome::started:
      waitForBrowser(child, launch);
      return;
    case SpawnOutcome::noProcess:
      std::cerr << noProcessMessage << std::endl;
      return;
    case SpawnOutcome::notStartable:
      break;
    }
  }
}
