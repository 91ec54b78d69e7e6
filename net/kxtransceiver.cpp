// KXTransceiver: construction, shutdown, the registries and the access-log output.
#include "net/kxtransceiver.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include <sched.h>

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

int makeReadinessSet() {
  const int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0)
    throw KXException("cannot make a readiness set", __LINE__, "src");
  return set;
}

// Enters a descriptor into a set under a token, watched for input.
void enterReadable(int set, int descriptor, std::uint64_t token) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = token;
  epoll_ctl(set, EPOLL_CTL_ADD, descriptor, &event);
}

// The processors the process may run on; at least 1.
std::size_t usableProcessors() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0)
    return 1;
  return std::max(1, CPU_COUNT(&usable));
}

// More loops than this bring nothing: the hash spreads connections, not processors.
constexpr std::size_t kMostLoops = 64;

std::atomic<std::uint64_t> &nextEngineSerial() {
  static std::atomic<std::uint64_t> serial{1};
  return serial;
}

// The handler a thread found last: valid while its engine's handlers have not changed.
struct KnownClient {
  std::uint64_t engineSerial = 0;
  std::uint64_t generation = 0;
  std::string id;
  std::weak_ptr<KXTransceiverClient> client;
};
thread_local KnownClient knownClient;

void closeLoop(KXSocketLoop &loop) {
  for (int descriptor : {loop.readSet, loop.writeSet, loop.wake})
    if (descriptor >= 0)
      ::close(descriptor);
  loop.readSet = loop.writeSet = loop.wake = -1;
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

KXTransceiver::KXTransceiver(KXGavetaScheduler2 &scheduler, std::size_t loopCount)
    : serial_(nextEngineSerial().fetch_add(1)), scheduler_(&scheduler) {
  const std::size_t count = std::min(loopCount == 0 ? usableProcessors() : loopCount, kMostLoops);
  try {
    for (std::size_t index = 0; index < count; ++index) {
      auto loop = std::make_unique<KXSocketLoop>();
      loop->index = index;
      loops_.push_back(std::move(loop));
      KXSocketLoop &made = *loops_.back();
      made.wake = makeWakeDescriptor();
      made.readSet = makeReadinessSet();
      made.writeSet = makeReadinessSet();
      enterReadable(made.readSet, made.wake, 0);
      // The write set is ready while a socket in it is: the loop waits on one set only.
      enterReadable(made.readSet, made.writeSet, 1);
    }
  } catch (...) {
    for (auto &loop : loops_)
      closeLoop(*loop);
    throw;
  }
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
  std::vector<std::uint64_t> jobs;
  {
    std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
    for (auto &loop : loops_)
      jobs.push_back(loop->job);
  }
  // No engine lock is held here: a loop that removes a dead socket needs both table locks.
  for (const std::uint64_t job : jobs)
    _awaitJob(job);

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
  for (auto &loop : loops_) {
    {
      std::lock_guard<KXBriefMutex> loopLock(loop->tableMutex);
      loop->tokens.clear();
    }
    closeLoop(*loop);
  }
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
  _clientsChanged();
  auto registered = _routing().registerClient(*this, std::move(client));
  _clientsChanged();
  return registered;
}

void KXTransceiver::unregisterClient(std::shared_ptr<KXTransceiverClient> client) {
  if (!client)
    return;
  // Before and after: a thread that looks the handler up meanwhile remembers nothing for long.
  _clientsChanged();
  _routing().unregisterClient(*this, std::move(client));
  _clientsChanged();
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
  // The loop serving the connection knows its server without the registry.
  const KXSocketEntry *current = _currentEntry(connectionId);
  if (current != nullptr && current->connection->ownerId() == ownerId)
    server = current->owner.lock();
  if (!server) {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
    auto found = servers_.find(ownerId);
    if (found != servers_.end())
      server = found->second;
  }
  // Nothing observes the message on its way to a server; going straight to it saves the bus's
  // thread a hand-over.
  if (server && fromReceiveLoop && current != nullptr)
    _workOffArrival(*server, connectionId);
  else if (server)
    server->signalData(connectionId);
  else
    post(ownerId, KXJobMessage(connectionId, kKXJobMessageDataArrived, ""));
}

std::shared_ptr<KXTransceiverClient> KXTransceiver::findClient(const std::string &handlerId) {
  const std::uint64_t generation = clientsGeneration_.load();
  if (knownClient.engineSerial == serial_ && knownClient.generation == generation &&
      knownClient.id == handlerId) {
    if (auto client = knownClient.client.lock())
      return client;
  }
  {
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
    if (clients_.empty())
      return nullptr;
  }
  auto client = _routing().findClient(*this, handlerId);
  if (client && clientsGeneration_.load() == generation)
    knownClient = KnownClient{serial_, generation, handlerId, client};
  return client;
}

bool KXTransceiver::_knowsClient(const std::string &handlerId) {
  // A handler remembered under the current generation has not left since.
  if (knownClient.engineSerial == serial_ && knownClient.generation == clientsGeneration_.load() &&
      knownClient.id == handlerId)
    return true;
  return findClient(handlerId) != nullptr;
}

bool KXTransceiver::_findAnswerRoute(const std::string &handlerId, const std::string &serverId,
                                     const std::string &connectionId,
                                     std::shared_ptr<KXTransceiverServer> &server,
                                     std::shared_ptr<KXTransceiverConnection> &connection) {
  // A listening server stays registered while the engine lives: the one the loop found for its
  // connection is the registered one.
  const KXSocketEntry *current = _currentEntry(connectionId);
  if (current != nullptr && current->connection->ownerId() == serverId) {
    auto owner = current->owner.lock();
    if (owner && owner->serverRole() && _knowsClient(handlerId)) {
      server = std::move(owner);
      connection = current->connection;
      return true;
    }
  }
  std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
  if (clients_.count(handlerId) == 0)
    return false;
  auto foundServer = servers_.find(serverId);
  if (foundServer != servers_.end())
    server = foundServer->second;
  auto foundConnection = connections_.find(connectionId);
  if (foundConnection != connections_.end())
    connection = foundConnection->second;
  return true;
}

std::shared_ptr<KXTransceiverConnection>
KXTransceiver::findConnection(const std::string &connectionId) {
  const KXSocketEntry *current = _currentEntry(connectionId);
  if (current != nullptr)
    return current->connection;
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
  // A socket loop gathers the lines of its pass and writes them together before it waits, so
  // that the loops do not queue for standard output once per answer.
  if (!_gatherLogLine(found->second))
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
  return loops_.front()->job;
}

std::uint64_t KXTransceiver::sendJobNumber() { return receiveJobNumber(); }

std::size_t KXTransceiver::loopIndexOf(const std::string &connectionId) const {
  return loops_.size() == 1 ? 0 : KXTransceiverServer::_idHash(connectionId) % loops_.size();
}

void KXTransceiver::_awaitJob(std::uint64_t jobNumber) {
  if (jobNumber == 0)
    return;
  scheduler_->StopJob(jobNumber);
  while (!scheduler_->JobFinished(jobNumber))
    std::this_thread::sleep_for(kLoopEndPollStep);
  delete scheduler_->TakeJobResult(jobNumber);
}
