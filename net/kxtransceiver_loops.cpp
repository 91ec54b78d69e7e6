// KXTransceiver: the socket table and the socket loops.
#include "net/kxtransceiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/kxexception.h"
#include "core/kxlogchannels.h"

namespace {

// Readiness reports taken from the kernel per wait.
constexpr int kEventsPerWait = 256;
constexpr std::uint32_t kReadInterest = EPOLLIN | EPOLLPRI | EPOLLRDHUP;

void changeInterest(int set, int operation, int descriptor, std::uint32_t events,
                    std::uint64_t token) {
  if (descriptor < 0)
    return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  // A socket removed meanwhile is no longer in the set; that failure changes nothing.
  epoll_ctl(set, operation, descriptor, &event);
}

// Copies the entry under the key; false when there is none.
template <typename Table, typename Key>
bool copyEntry(const Table &table, const Key &key, KXSocketEntry &entry) {
  auto found = table.find(key);
  if (found == table.end())
    return false;
  entry = found->second;
  return true;
}

// The loop the calling thread runs, the engine it belongs to, and the entry whose turn it is
// serving; all null on other threads and between turns.
thread_local KXSocketLoop *currentLoop = nullptr;
thread_local const KXTransceiver *currentEngine = nullptr;
thread_local const KXSocketEntry *currentEntry = nullptr;
// Set while the thread works an arrival off: an arrival seen meanwhile is queued instead.
thread_local bool workingOff = false;
// Access-log lines of the loop's current pass, each with its line end.
thread_local std::string gatheredLog;
// Lines gathered beyond this size are written at once.
constexpr std::size_t kMostGatheredLog = 64 * 1024;

// Marks the entry as the one whose turn the loop thread serves, for the turn's length.
class ServingEntry {
public:
  explicit ServingEntry(const KXSocketEntry &entry) : previous_(currentEntry) {
    currentEntry = &entry;
  }
  ~ServingEntry() { currentEntry = previous_; }
  ServingEntry(const ServingEntry &) = delete;
  ServingEntry &operator=(const ServingEntry &) = delete;

private:
  const KXSocketEntry *previous_;
};

} // namespace

std::string KXTransceiver::_addTCPSocket(std::shared_ptr<KXSocketIPvx> &socket,
                                         std::shared_ptr<KXTransceiverConnection> connection) {
  if (!socket || !connection)
    throw KXException("socket and connection must be defined", 1906, "src");
  const std::string connectionId = connection->jobId();
  KXSocketEntry added;
  {
    std::lock(socketTableMutex_, registryMutex_);
    std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_, std::adopt_lock);
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_, std::adopt_lock);
    if (socketTable_.count(connectionId) == 0) {
      connections_[connectionId] = connection;
      added = KXSocketEntry{socket, connection, nextToken_++, loopIndexOf(connectionId), {}};
      auto owner = servers_.find(connection->ownerId());
      if (owner != servers_.end())
        added.owner = owner->second;
      socketTable_[connectionId] = added;
      KXSocketLoop &loop = *loops_[added.loop];
      std::lock_guard<KXBriefMutex> loopLock(loop.tableMutex);
      loop.tokens[added.token] = added;
    }
  }
  // The loop jobs are submitted before the first socket is watched, so that the accepting
  // server reports the connection as soon as its first request can be read.
  {
    std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
    if (!ioStopped_ && !loopsStarted_) {
      loopsStarted_ = true;
      for (auto &each : loops_) {
        KXSocketLoop &loop = *each;
        loop.running.store(true);
        KXGavetaJobAtttributes attributes;
        attributes._jo_name = "KXTransceiver_tcp_loop" + std::to_string(loop.index) + jobId();
        attributes._jo_stop = [&loop] {
          loop.running.store(false);
          _wake(loop.wake);
        };
        loop.job = scheduler_->AddJob(
            [this, &loop](KXGavetaJobParametersAndResult *parameters) {
              return _socketLoop(loop, parameters);
            },
            nullptr, attributes);
      }
    }
  }
  // Entered outside the locks, which the loops and the lookups on the road wait for. The entry
  // kept here holds the socket open, so its number cannot go to another socket meanwhile; a
  // removal that comes in between closes the socket when this copy goes, which takes it out of
  // the set again. The write set takes the socket only once output waits that it did not take.
  if (added.connection)
    _watchReading(added, EPOLL_CTL_ADD);
  if (added.connection) {
    // Bytes inside the connection (a TLS record read with the handshake) are served at once.
    if (connection->wantsReadTurn())
      requestReadTurn(connectionId);
    // Output queued before the connection was entered (or a TLS handshake that waits for a
    // writable socket) would otherwise wait for an unrelated wake-up.
    if (connection->wantsWriteTurn())
      _watchWriting(added);
  }
  return connectionId;
}

void KXTransceiver::_removeTCPSocket(std::string connectionId) {
  KXSocketEntry removed;
  {
    std::lock(socketTableMutex_, registryMutex_);
    std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_, std::adopt_lock);
    std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_, std::adopt_lock);
    auto found = socketTable_.find(connectionId);
    if (found == socketTable_.end())
      return;
    removed = std::move(found->second);
    servers_.erase(connectionId);
    connections_.erase(connectionId);
    socketTable_.erase(found);
    KXSocketLoop &loop = *loops_[removed.loop];
    std::lock_guard<KXBriefMutex> loopLock(loop.tableMutex);
    loop.tokens.erase(removed.token);
  }
  // Taken out of the sets outside the locks, which the listener and the loops wait for. The
  // entry still holds the socket open, so its number cannot have been given to another socket
  // yet; an event that comes in between finds no token and is passed over. A socket that never
  // waited to write is in no write set (most are not); one entered there meanwhile leaves it
  // when it closes.
  KXSocketLoop &loop = *loops_[removed.loop];
  const int descriptor = removed.socket ? removed.socket->descriptor() : -1;
  changeInterest(loop.readSet, EPOLL_CTL_DEL, descriptor, 0, 0);
  if (!removed.connection)
    return;
  if (removed.connection->enteredSendSet())
    changeInterest(loop.writeSet, EPOLL_CTL_DEL, descriptor, 0, 0);
  // The three notices go into the bus queue together, with one wake-up of its dispatcher.
  postAll({removed.connection->notifyTarget(), removed.connection->ownerId(),
           removed.connection->jobId()},
          KXJobMessage(removed.connection->jobId(), kKXJobMessageRemoved, ""));
}

void KXTransceiver::_stopIO() {
  KXSocketTable dropped;
  {
    // Under the lock that starting the loops holds: a start under way has set every flag by now.
    std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
    // Cleared under the lock that _addTCPSocket starts the loops under: a socket added at the
    // same moment cannot start a loop (and set its flag) after the flags were cleared.
    ioStopped_ = true;
    for (auto &loop : loops_)
      loop->running.store(false);
    dropped.swap(socketTable_);
    for (auto &loop : loops_) {
      std::lock_guard<KXBriefMutex> loopLock(loop->tableMutex);
      loop->tokens.clear();
    }
    for (const auto &entry : dropped) {
      const int descriptor = entry.second.socket ? entry.second.socket->descriptor() : -1;
      KXSocketLoop &loop = *loops_[entry.second.loop];
      changeInterest(loop.readSet, EPOLL_CTL_DEL, descriptor, 0, 0);
      changeInterest(loop.writeSet, EPOLL_CTL_DEL, descriptor, 0, 0);
    }
  }
  for (auto &loop : loops_)
    _wake(loop->wake);
}

void KXTransceiver::notifySendLoop() {
  for (auto &loop : loops_) {
    loop->scanForOutput.store(true);
    _wake(loop->wake);
  }
}

const KXSocketEntry *KXTransceiver::_currentEntry(const std::string &connectionId) const {
  if (currentEngine != this || currentEntry == nullptr ||
      currentEntry->connection->jobId() != connectionId)
    return nullptr;
  return currentEntry;
}

const KXSocketEntry *KXTransceiver::_findEntry(const std::string &connectionId,
                                               KXSocketEntry &copy) {
  const KXSocketEntry *entry = _currentEntry(connectionId);
  if (entry != nullptr)
    return entry;
  return _entryOf(connectionId, copy) ? &copy : nullptr;
}

int KXTransceiver::currentLoopIndex() {
  return currentLoop == nullptr ? -1 : static_cast<int>(currentLoop->index);
}

void KXTransceiver::_workOffArrival(KXTransceiverServer &server, const std::string &connectionId) {
  if (workingOff) {
    server.signalData(connectionId);
    return;
  }
  workingOff = true;
  struct Done {
    ~Done() { workingOff = false; }
  } done;
  server.signalArrival(connectionId);
}

void KXTransceiver::notifyOutput(const std::string &connectionId, bool writeNow) {
  KXSocketEntry found;
  const KXSocketEntry *entry = _findEntry(connectionId, found);
  if (entry == nullptr)
    return;
  KXTransceiverConnection &connection = *entry->connection;
  const bool ownLoop = currentEngine == this && currentLoop == loops_[entry->loop].get();
  if (writeNow && (ownLoop || connection.writesFromAnyThread()) && connection.wantsWriteTurn()) {
    ServingEntry serving(*entry);
    connection.writeToSocket(*entry->socket);
    connection.restartTimeout();
    if (connection.wantsWriteTurn())
      _watchWriting(*entry);
    return;
  }
  if (!connection.wantsWriteTurn())
    return;
  // The loop's own thread arms the socket; the loop's next wait reports it writable.
  if (ownLoop)
    _watchWriting(*entry);
  else
    _handToLoop(*entry);
}

void KXTransceiver::_handToLoop(const KXSocketEntry &entry) {
  KXSocketLoop &loop = *loops_[entry.loop];
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> requestLock(loop.requestMutex);
    wasEmpty = loop.writeTurnRequests.empty();
    loop.writeTurnRequests.push_back(entry.token);
  }
  // A list that held tokens already has a wake-up on its way.
  if (wasEmpty)
    _wake(loop.wake);
}

void KXTransceiver::_writeTurn(const KXSocketEntry &entry) {
  ServingEntry serving(entry);
  if (entry.connection->wantsWriteTurn()) {
    entry.connection->writeToSocket(*entry.socket);
    // Bytes leaving count as traffic: a long download to a slow peer is not idle.
    entry.connection->restartTimeout();
  }
  if (entry.connection->wantsWriteTurn())
    _watchWriting(entry);
}

void KXTransceiver::resumeReading(const std::string &connectionId) {
  KXSocketEntry found;
  const KXSocketEntry *entry = _findEntry(connectionId, found);
  if (entry == nullptr)
    return;
  if (!entry->connection->inputEnded())
    _watchReading(*entry, EPOLL_CTL_ADD);
}

void KXTransceiver::requestReadTurn(const std::string &connectionId) {
  KXSocketEntry found;
  const KXSocketEntry *entry = _findEntry(connectionId, found);
  if (entry == nullptr)
    return;
  KXSocketLoop &loop = *loops_[entry->loop];
  {
    std::lock_guard<std::mutex> requestLock(loop.requestMutex);
    loop.readTurnRequests.push_back(entry->token);
  }
  // The loop's own thread takes the request before its next wait.
  if (currentLoop != &loop)
    _wake(loop.wake);
}

void KXTransceiver::_watchReading(const KXSocketEntry &entry, int operation) {
  changeInterest(loops_[entry.loop]->readSet, operation, entry.socket->descriptor(), kReadInterest,
                 entry.token);
}

void KXTransceiver::_watchWriting(const KXSocketEntry &entry) {
  // One report per arming: a socket that stays writable does not wake the loop again and again.
  // A socket is entered into the write set the first time it is watched there.
  const int descriptor = entry.socket->descriptor();
  if (descriptor < 0)
    return;
  const int writeSet = loops_[entry.loop]->writeSet;
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.u64 = entry.token;
  // Marked before it is entered: a removal that sees no mark finds it in no set.
  const bool entered = entry.connection->enteredSendSet();
  entry.connection->markEnteredSendSet();
  if (entered && (epoll_ctl(writeSet, EPOLL_CTL_MOD, descriptor, &event) == 0 || errno != ENOENT))
    return;
  // Two threads may enter it at once: the one that finds it entered arms it.
  if (epoll_ctl(writeSet, EPOLL_CTL_ADD, descriptor, &event) != 0 && errno == EEXIST)
    epoll_ctl(writeSet, EPOLL_CTL_MOD, descriptor, &event);
}

bool KXTransceiver::_entryOf(const std::string &connectionId, KXSocketEntry &entry) {
  std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
  return copyEntry(socketTable_, connectionId, entry);
}

bool KXTransceiver::_entryOfToken(KXSocketLoop &loop, std::uint64_t token, KXSocketEntry &entry) {
  std::lock_guard<KXBriefMutex> loopLock(loop.tableMutex);
  return copyEntry(loop.tokens, token, entry);
}

void KXTransceiver::_wake(int descriptor) {
  const std::uint64_t one = 1;
  // The counter only saturates when nobody drains it, which cannot lose a wake-up.
  while (::write(descriptor, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void KXTransceiver::_drainWake(int descriptor) {
  std::uint64_t count = 0;
  while (::read(descriptor, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool KXTransceiver::_holdReading(const KXSocketEntry &entry) {
  KXTransceiverConnection &connection = *entry.connection;
  if (!connection.inputOverBound() && !connection.outputOverBound())
    return false;
  // Out of the set first: a thread that sees the connection fall below its bounds enters it
  // again, and that must come after this.
  _watchReading(entry, EPOLL_CTL_DEL);
  if (connection.holdReading())
    return true;
  _watchReading(entry, EPOLL_CTL_ADD);
  return false;
}

bool KXTransceiver::_readTurn(const KXSocketEntry &entry, std::vector<KXSocketEntry> &again) {
  ServingEntry serving(entry);
  KXTransceiverConnection &connection = *entry.connection;
  const std::int64_t result = connection.readFromSocket(*entry.socket);
  if (result == 0 && connection.answersAfterEndOfInput()) {
    // The peer ended its input but may still read: the connection stays for its answers and is
    // no longer read; its owner ends it.
    _watchReading(entry, EPOLL_CTL_DEL);
    if (!connection.inputEnded())
      connection.endInput();
    return true;
  }
  if (result < 1)
    return false;
  if (connection.wantsReadTurn())
    again.push_back(entry);
  if (connection.wantsWriteTurn())
    _watchWriting(entry);
  _holdReading(entry);
  return true;
}

void KXTransceiver::_serveHandedWrites(KXSocketLoop &loop, std::vector<std::uint64_t> &handed) {
  {
    std::lock_guard<std::mutex> requestLock(loop.requestMutex);
    handed.swap(loop.writeTurnRequests);
  }
  for (const std::uint64_t token : handed) {
    KXSocketEntry entry;
    if (_entryOfToken(loop, token, entry))
      _writeTurn(entry);
  }
  handed.clear();
  if (!loop.scanForOutput.exchange(false))
    return;
  std::vector<KXSocketEntry> entries;
  {
    std::lock_guard<KXBriefMutex> loopLock(loop.tableMutex);
    for (const auto &entry : loop.tokens)
      entries.push_back(entry.second);
  }
  for (const KXSocketEntry &entry : entries)
    if (entry.connection->wantsWriteTurn())
      _watchWriting(entry);
}

void KXTransceiver::_serveWriteSet(KXSocketLoop &loop, std::vector<std::string> &dead) {
  epoll_event events[kEventsPerWait];
  const int ready = ::epoll_wait(loop.writeSet, events, kEventsPerWait, 0);
  for (int index = 0; index < ready; ++index) {
    KXSocketEntry entry;
    if (!_entryOfToken(loop, events[index].data.u64, entry))
      continue;
    const std::uint32_t flags = events[index].events;
    if ((flags & (EPOLLERR | EPOLLHUP)) != 0) {
      // The peer is gone; whatever waits for it can never be delivered.
      dead.push_back(entry.connection->jobId());
      continue;
    }
    if ((flags & EPOLLOUT) != 0)
      _writeTurn(entry);
    else if (entry.connection->wantsWriteTurn())
      _watchWriting(entry);
  }
}

bool KXTransceiver::_gatherLogLine(const std::string &text) {
  if (currentLoop == nullptr)
    return false;
  gatheredLog += text;
  gatheredLog.push_back('\n');
  if (gatheredLog.size() >= kMostGatheredLog)
    _writeGatheredLog();
  return true;
}

void KXTransceiver::_writeGatheredLog() {
  if (gatheredLog.empty())
    return;
  // The lines under the stream's lock, written out at once: they never interleave with lines
  // of other threads or with other output.
  flockfile(stdout);
  fwrite_unlocked(gatheredLog.data(), 1, gatheredLog.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
  gatheredLog.clear();
}

KXGavetaJobParametersAndResult *
KXTransceiver::_socketLoop(KXSocketLoop &loop, KXGavetaJobParametersAndResult *parameters) {
  currentLoop = &loop;
  currentEngine = this;
  epoll_event events[kEventsPerWait];
  // Entries whose received bytes wait inside the connection: served in the next pass without
  // waiting for their sockets, since no readiness may ever come for bytes already read.
  std::vector<KXSocketEntry> again;
  std::vector<KXSocketEntry> nextAgain;
  std::vector<std::uint64_t> served;
  std::vector<std::uint64_t> requested;
  std::vector<std::uint64_t> handed;
  std::vector<std::string> dead;
  while (loop.running.load()) {
    {
      std::lock_guard<std::mutex> requestLock(loop.requestMutex);
      requested.swap(loop.readTurnRequests);
    }
    for (const std::uint64_t token : requested) {
      KXSocketEntry entry;
      if (_entryOfToken(loop, token, entry))
        again.push_back(std::move(entry));
    }
    requested.clear();

    // What the last pass logged goes out before the loop waits.
    _writeGatheredLog();
    // With bytes waiting inside a connection the wait only looks at what else is ready.
    const int ready = ::epoll_wait(loop.readSet, events, kEventsPerWait, again.empty() ? -1 : 0);
    if (ready < 0) {
      if (errno != EINTR)
        logChannels().WriteLine(0, "poll() failed");
      continue;
    }
    served.clear();
    for (int index = 0; index < ready; ++index) {
      const std::uint64_t token = events[index].data.u64;
      if (token == 0) {
        _drainWake(loop.wake);
        _serveHandedWrites(loop, handed);
        continue;
      }
      if (token == 1) {
        _serveWriteSet(loop, dead);
        continue;
      }
      KXSocketEntry entry;
      if (!_entryOfToken(loop, token, entry))
        continue;
      served.push_back(token);
      const std::uint32_t flags = events[index].events;
      bool isDead = false;
      if ((flags & EPOLLPRI) != 0) {
        char urgent = 0;
        isDead = ::recv(entry.socket->descriptor(), &urgent, 1, MSG_OOB) < 1;
      }
      if (!isDead && (flags & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 &&
          !_holdReading(entry))
        isDead = !_readTurn(entry, nextAgain);
      if (isDead)
        dead.push_back(entry.connection->jobId());
    }
    for (const KXSocketEntry &entry : again) {
      if (std::find(served.begin(), served.end(), entry.token) != served.end())
        continue;
      served.push_back(entry.token);
      if (!_readTurn(entry, nextAgain))
        dead.push_back(entry.connection->jobId());
    }
    again.swap(nextAgain);
    // The entries served go now: a copy kept through the next wait would keep a removed
    // connection's socket open.
    nextAgain.clear();
    std::sort(dead.begin(), dead.end());
    dead.erase(std::unique(dead.begin(), dead.end()), dead.end());
    for (const auto &connectionId : dead)
      _removeTCPSocket(connectionId);
    dead.clear();
  }
  _writeGatheredLog();
  currentLoop = nullptr;
  currentEngine = nullptr;
  return parameters;
}
