// KXTransceiver: construction, shutdown, the registries and the access-log output.
#include "net/kxtransceiver.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/kxcombinedtask.h"
#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "net/kxfiletimes.h"

namespace {

constexpr auto kLoopEndPollStep = std::chrono::milliseconds(20);

int makeWakeDescriptor() {
  const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (descriptor < 0)
    throw KXException("cannot make a wake-up descriptor", __LINE__, "src");
  return descriptor;
}

// An epoll set that holds the wake-up descriptor under token 0.
int makeReadinessSet(int wakeDescriptor) {
  const int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0)
    throw KXException("cannot make a readiness set", __LINE__, "src");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  epoll_ctl(set, EPOLL_CTL_ADD, wakeDescriptor, &event);
  return set;
}

// Resolves a relative path against the working directory, the way the TLS code opens it.
std::string absolutePath(const std::string &path) {
  if (path.empty() || path[0] == '/')
    return path;
  return JoinPath(CurrentDirectory(), path);
}

// The routings that the layers above installed; each object lives as long as the process.
std::atomic<KXTransceiverRouting *> &installedRouting() {
  static std::atomic<KXTransceiverRouting *> routing{nullptr};
  return routing;
}

std::atomic<KXTransceiverRequestRouting *> &installedRequestRouting() {
  static std::atomic<KXTransceiverRequestRouting *> routing{nullptr};
  return routing;
}

// The server kinds by protocol code, shared by every engine of the process.
struct ServerKinds {
  std::mutex mutex;
  std::map<int, KXServerKind> kinds;
};

ServerKinds &serverKinds() {
  static ServerKinds table;
  return table;
}

} // namespace

void KXTransceiver::registerServerKind(int protocolCode, KXServerKind kind) {
  ServerKinds &table = serverKinds();
  std::lock_guard<std::mutex> kindsLock(table.mutex);
  table.kinds[protocolCode] = std::move(kind);
}

void KXTransceiver::registerBuiltInServerKind(int protocolCode, KXServerKind kind) {
  ServerKinds &table = serverKinds();
  std::lock_guard<std::mutex> kindsLock(table.mutex);
  table.kinds.emplace(protocolCode, std::move(kind));
}

bool KXTransceiver::findServerKind(int protocolCode, KXServerKind &kind) {
  ServerKinds &table = serverKinds();
  std::lock_guard<std::mutex> kindsLock(table.mutex);
  auto found = table.kinds.find(protocolCode);
  if (found == table.kinds.end())
    return false;
  kind = found->second;
  return true;
}

void KXTransceiver::installRouting(KXTransceiverRouting &routing) {
  KXTransceiverRouting *none = nullptr;
  installedRouting().compare_exchange_strong(none, &routing);
}

void KXTransceiver::installRequestRouting(KXTransceiverRequestRouting &routing) {
  KXTransceiverRequestRouting *none = nullptr;
  installedRequestRouting().compare_exchange_strong(none, &routing);
}

KXTransceiverRouting &KXTransceiver::_routing() {
  KXTransceiverRouting *routing = installedRouting().load();
  if (routing == nullptr)
    throw KXException("no request handlers can be served: the HTTP layer is not linked", __LINE__,
                      "src");
  return *routing;
}

KXTransceiver::KXTransceiver(KXGavetaScheduler2 &scheduler)
    : scheduler_(&scheduler), receiveWake_(makeWakeDescriptor()), sendWake_(makeWakeDescriptor()),
      receiveSet_(makeReadinessSet(receiveWake_)), sendSet_(makeReadinessSet(sendWake_)) {
  KXIgnoreBrokenPipe();
  housekeepingChannel_ = openJoinedChannel("housekeeping");
  housekeepingThread_ = std::thread([this] { _housekeepingLoop(); });
}

KXTransceiver::~KXTransceiver() {
  {
    std::lock_guard<std::mutex> waitLock(housekeepingWaitMutex_);
    running_.store(false);
  }
  housekeepingWait_.notify_all();
  if (housekeepingThread_.joinable())
    housekeepingThread_.join();
  unregister();
  _stopIO();
  std::uint64_t receiveJob = 0;
  std::uint64_t sendJob = 0;
  {
    std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
    receiveJob = receiveJob_;
    sendJob = sendJob_;
  }
  // No engine lock is held here: a loop that removes a dead socket needs both table locks.
  _awaitJob(receiveJob);
  _awaitJob(sendJob);

  // The registries are emptied while the engine is whole, outside the locks: a server's
  // destruction waits for its jobs, which may still look things up here.
  KXSocketTable sockets;
  std::map<std::string, std::shared_ptr<KXTransceiverServer>> servers;
  KXConnectionTable connections;
  std::map<std::string, std::shared_ptr<KXTransceiverClientRecord>> clients;
  std::map<std::string, std::shared_ptr<KXURLHookService>> hooks;
  std::map<std::string, std::map<std::string, std::shared_ptr<KXURLHookService>>> hooksByClient;
  {
    std::lock(socketTableMutex_, registryMutex_);
    std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_, std::adopt_lock);
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_, std::adopt_lock);
    sockets.swap(socketTable_);
    tokenTable_.clear();
    servers.swap(servers_);
    connections.swap(connections_);
    clients.swap(clients_);
    hooks.swap(hooks_);
    hooksByClient.swap(hooksByClient_);
  }
  sockets.clear();
  // A hook service releases its pool of client-role servers.
  hooks.clear();
  hooksByClient.clear();
  servers.clear();
  connections.clear();
  if (!clients.empty())
    _routing().releaseClients(*this, clients);
  ::close(receiveSet_);
  ::close(sendSet_);
  ::close(receiveWake_);
  ::close(sendWake_);
}

bool KXTransceiver::onMessage(const KXJobMessage &) { return true; }

bool KXTransceiver::post(const std::string &targetJobId, const KXJobMessage &message) {
  return KXCombinedTask::instance().postMessage(targetJobId, message);
}

void KXTransceiver::postAll(const std::vector<std::string> &targetJobIds,
                            const KXJobMessage &message) {
  KXCombinedTask::instance().postMessages(targetJobIds, message);
}

std::shared_ptr<KXTransceiverClient>
KXTransceiver::registerClient(std::shared_ptr<KXTransceiverClient> client) {
  if (!client)
    return nullptr;
  return _routing().registerClient(*this, std::move(client));
}

void KXTransceiver::unregisterClient(std::shared_ptr<KXTransceiverClient> client) {
  if (client)
    _routing().unregisterClient(*this, std::move(client));
}

std::string KXTransceiver::send(KXTransceiverClient &handler, std::shared_ptr<KXXHeader> message,
                                KXServerCallback callback, const std::string &channel, bool) {
  return _routing().send(*this, handler, std::move(message), std::move(callback), channel);
}

std::string KXTransceiver::_routeRequest(KXTransceiverClient &handler,
                                         std::shared_ptr<KXXHeader> message,
                                         const KXServerCallback &callback,
                                         const std::string &channel) {
  KXTransceiverRequestRouting *routing = installedRequestRouting().load();
  if (routing == nullptr)
    return commonErrorChannel();
  return routing->routeRequest(*this, handler, std::move(message), callback, channel);
}

std::string KXTransceiver::createServer(KXTransceiverClient &handler,
                                        std::shared_ptr<KXXServerHeader> header,
                                        KXServerCallback callback) {
  if (!header)
    return std::string();
  return _routing().createServer(*this, handler, std::move(header), std::move(callback));
}

std::uint64_t KXTransceiver::outstandingRequests() {
  KXTransceiverRequestRouting *routing = installedRequestRouting().load();
  return routing == nullptr ? 0 : routing->outstandingRequests(*this);
}

std::shared_ptr<KXURLHookService> KXTransceiver::findHook(const std::string &handlerId,
                                                          const std::string &destination) {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  auto handlerHooks = hooksByClient_.find(handlerId);
  if (handlerHooks == hooksByClient_.end())
    return nullptr;
  auto found = handlerHooks->second.find(destination);
  return found == handlerHooks->second.end() ? nullptr : found->second;
}

void KXTransceiver::announceArrival(const std::string &ownerId, const std::string &connectionId,
                                    bool fromReceiveLoop) {
  std::shared_ptr<KXTransceiverServer> server;
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
    auto found = servers_.find(ownerId);
    if (found != servers_.end())
      server = found->second;
  }
  // Nothing observes the message on its way to a server; going straight to it saves the bus's
  // thread a hand-over.
  // Under load the arrival goes to the server's job, so that reading and working off run side
  // by side.
  if (server && fromReceiveLoop && quietPass_)
    server->signalArrival(connectionId);
  else if (server)
    server->signalData(connectionId);
  else
    post(ownerId, KXJobMessage(connectionId, kKXJobMessageDataArrived, ""));
}

std::shared_ptr<KXTransceiverClient> KXTransceiver::findClient(const std::string &handlerId) {
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
    if (clients_.empty())
      return nullptr;
  }
  return _routing().findClient(*this, handlerId);
}

std::shared_ptr<KXTransceiverConnection>
KXTransceiver::findConnection(const std::string &connectionId) {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  auto found = connections_.find(connectionId);
  return found == connections_.end() ? nullptr : found->second;
}

void KXTransceiver::addServer(std::shared_ptr<KXTransceiverServer> server) {
  if (!server)
    return;
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  server->joinChannel(housekeepingChannel_);
  servers_[server->jobId()] = std::move(server);
}

void KXTransceiver::removeServer(const std::string &serverId) {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  servers_.erase(serverId);
}

void KXTransceiver::leaveChannelOf(const std::string &serverId) {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  auto found = servers_.find(serverId);
  if (found == servers_.end() || !found->second)
    return;
  KXTransceiverServer &server = *found->second;
  KXJobMessage message(serverId, kKXJobMessageLeaveChannel, "");
  message.values["ctask"] = server.currentChannel();
  server.leaveCurrentChannel("");
  post(KXTransceiverServer::NotifyTargetText(server), message);
}

void KXTransceiver::printLogMessage(const KXServerCallback_t &event) {
  if (event.event != kServerEventLogging)
    return;
  auto found = event.values.find("logging");
  if (found == event.values.end())
    return;
  _printLine(found->second);
}

void KXTransceiver::_printLine(const std::string &text) {
  // The whole line under the stream's lock, written out at once, so lines of several servers
  // never interleave with each other or with other output.
  flockfile(stdout);
  fwrite_unlocked(text.data(), 1, text.size(), stdout);
  fwrite_unlocked("\n", 1, 1, stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

void KXTransceiver::protectFile(const std::string &path) {
  if (!path.empty())
    protectedFiles_.add(absolutePath(path));
}

bool KXTransceiver::isProtectedFile(const struct stat &status) {
  return protectedFiles_.names(status, FileClockNow());
}

std::size_t KXTransceiver::connectionCount() {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  return connections_.size();
}

std::size_t KXTransceiver::socketCount() {
  std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
  return socketTable_.size();
}

std::size_t KXTransceiver::serverCount() {
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  return servers_.size();
}

std::uint64_t KXTransceiver::receiveJobNumber() {
  std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
  return receiveJob_;
}

std::uint64_t KXTransceiver::sendJobNumber() {
  std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
  return sendJob_;
}

void KXTransceiver::_awaitJob(std::uint64_t jobNumber) {
  if (jobNumber == 0)
    return;
  scheduler_->StopJob(jobNumber);
  while (!scheduler_->JobFinished(jobNumber))
    std::this_thread::sleep_for(kLoopEndPollStep);
  delete scheduler_->TakeJobResult(jobNumber);
}
