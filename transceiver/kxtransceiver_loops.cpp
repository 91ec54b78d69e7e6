// KXTransceiver: the socket table and the receive and send loops.
#include "transceiver/kxtransceiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/kxexception.h"
#include "core/kxlogchannels.h"

namespace {

using Snapshot = std::vector<std::pair<std::string, KXSocketEntry>>;

// The dead test after a failed poll: no descriptor, or one the system no longer knows.
bool descriptorIsDead(const KXSocketEntry &entry) {
  const int descriptor = entry.socket ? entry.socket->descriptor() : -1;
  return descriptor < 0 || fcntl(descriptor, F_GETFL) < 0;
}

} // namespace

std::string KXTransceiver::_addTCPSocket(std::shared_ptr<KXSocketIPvx> &socket,
                                         std::shared_ptr<KXTransceiverConnection> connection) {
  if (!socket || !connection)
    throw KXException("socket and connection must be defined", 1906, "src");
  const std::string connectionId = connection->jobId();
  {
    std::lock(socketTableMutex_, registryMutex_);
    std::lock_guard<std::recursive_mutex> tableLock(socketTableMutex_, std::adopt_lock);
    std::lock_guard<std::recursive_mutex> registryLock(registryMutex_, std::adopt_lock);
    if (socketTable_.count(connectionId) == 0) {
      connections_[connectionId] = connection;
      socketTable_[connectionId] = KXSocketEntry{socket, connection};
      socketTableGeneration_.fetch_add(1);
    }
  }
  std::lock_guard<std::recursive_mutex> tableLock(socketTableMutex_);
  if (!ioStopped_) {
    if (receiveJob_ == 0) {
      receiveRunning_.store(true);
      KXGavetaJobAtttributes attributes;
      attributes._jo_name = "KXTransceiver_tcp_rcv" + jobId();
      attributes._jo_stop = [this] {
        receiveRunning_.store(false);
        _wake(receiveWake_);
      };
      receiveJob_ = scheduler_->AddJob(
          [this](KXGavetaJobParametersAndResult *parameters) {
            return _tcpReceiveLoop(parameters);
          },
          nullptr, attributes);
    }
    if (sendJob_ == 0) {
      sendRunning_.store(true);
      KXGavetaJobAtttributes attributes;
      attributes._jo_name = "KXTransceiver_tcp_snd" + jobId();
      attributes._jo_stop = [this] {
        sendRunning_.store(false);
        _wake(sendWake_);
      };
      sendJob_ = scheduler_->AddJob(
          [this](KXGavetaJobParametersAndResult *parameters) { return _tcpSendLoop(parameters); },
          nullptr, attributes);
    }
  }
  _wake(receiveWake_);
  // Output queued before the connection was entered (or a TLS handshake that waits for a
  // writable socket) would otherwise wait for the next unrelated wake-up of the send loop.
  if (connection->wantsWriteTurn())
    _wake(sendWake_);
  return connectionId;
}

void KXTransceiver::_removeTCPSocket(std::string connectionId) {
  KXSocketEntry removed;
  {
    std::lock(socketTableMutex_, registryMutex_);
    std::lock_guard<std::recursive_mutex> tableLock(socketTableMutex_, std::adopt_lock);
    std::lock_guard<std::recursive_mutex> registryLock(registryMutex_, std::adopt_lock);
    auto found = socketTable_.find(connectionId);
    if (found == socketTable_.end())
      return;
    removed = std::move(found->second);
    servers_.erase(connectionId);
    connections_.erase(connectionId);
    socketTable_.erase(found);
    socketTableGeneration_.fetch_add(1);
  }
  // The loops drop their references to the socket at their next pass, which closes it.
  _wake(receiveWake_);
  _wake(sendWake_);
  if (!removed.connection)
    return;
  KXJobMessage message(removed.connection->jobId(), kKXJobMessageRemoved, "");
  post(removed.connection->notifyTarget(), message);
  post(removed.connection->ownerId(), message);
  post(removed.connection->jobId(), message);
}

void KXTransceiver::_stopIO() {
  receiveRunning_.store(false);
  sendRunning_.store(false);
  _wake(sendWake_);
  std::map<std::string, KXSocketEntry> dropped;
  {
    std::lock_guard<std::recursive_mutex> tableLock(socketTableMutex_);
    ioStopped_ = true;
    dropped.swap(socketTable_);
    socketTableGeneration_.fetch_add(1);
  }
  _wake(receiveWake_);
  _wake(sendWake_);
}

void KXTransceiver::notifySendLoop() { _wake(sendWake_); }

void KXTransceiver::requestReadTurn(const std::string &connectionId) {
  {
    std::lock_guard<std::mutex> requestLock(readTurnMutex_);
    readTurnRequests_.push_back(connectionId);
  }
  _wake(receiveWake_);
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

bool KXTransceiver::_snapshotIfChanged(std::uint64_t &generation, Snapshot &entries) {
  if (socketTableGeneration_.load() == generation)
    return false;
  // The old snapshot may hold the last reference to a removed connection: it goes after the
  // table lock is released, since a connection's destructor takes its own mutex, which is taken
  // before the table lock when a connection closes itself.
  Snapshot previous;
  previous.swap(entries);
  std::lock_guard<std::recursive_mutex> tableLock(socketTableMutex_);
  generation = socketTableGeneration_.load();
  entries.assign(socketTable_.begin(), socketTable_.end());
  return true;
}

KXGavetaJobParametersAndResult *
KXTransceiver::_tcpReceiveLoop(KXGavetaJobParametersAndResult *parameters) {
  Snapshot entries;
  std::vector<pollfd> waitSet;
  std::vector<std::size_t> entryOf; // entry index of waitSet[i + 1]
  std::vector<std::string> dead;
  // Entries whose received bytes wait inside the connection: served in the next pass without
  // waiting for their sockets, since no readiness may ever come for bytes already read.
  std::vector<std::size_t> again;
  std::vector<std::size_t> nextAgain;
  std::vector<std::string> requested;
  std::vector<char> done; // per entry: served or found dead in this pass
  std::uint64_t generation = 0;
  while (receiveRunning_.load()) {
    // The wait set is rebuilt only when the socket table changed, so idle connections cost
    // nothing between events.
    if (_snapshotIfChanged(generation, entries)) {
      waitSet.assign(1, pollfd{receiveWake_, POLLIN, 0});
      entryOf.clear();
      again.clear();
      for (std::size_t index = 0; index < entries.size(); ++index) {
        KXSocketEntry &entry = entries[index].second;
        entry.connection->touch();
        if (entry.connection->wantsReadTurn())
          again.push_back(index);
        const int descriptor = entry.socket->descriptor();
        if (descriptor < 0)
          continue;
        waitSet.push_back(pollfd{descriptor, POLLIN | POLLPRI, 0});
        entryOf.push_back(index);
      }
    }
    {
      std::lock_guard<std::mutex> requestLock(readTurnMutex_);
      requested.swap(readTurnRequests_);
    }
    for (const auto &connectionId : requested) {
      // The snapshot is a copy of the table, a map, and so sorted by id.
      auto found = std::lower_bound(
          entries.begin(), entries.end(), connectionId,
          [](const auto &entry, const std::string &id) { return entry.first < id; });
      if (found != entries.end() && found->first == connectionId)
        again.push_back(static_cast<std::size_t>(found - entries.begin()));
    }
    requested.clear();

    // With bytes waiting inside a connection the wait only looks at what else is ready.
    const int ready = ::poll(waitSet.data(), waitSet.size(), again.empty() ? -1 : 0);
    if (ready < 0 && errno == EINTR)
      continue;
    done.assign(entries.size(), 0);
    nextAgain.clear();
    // One read turn; false when the connection is dead.
    auto readTurn = [&](std::size_t index) {
      done[index] = 1;
      const KXSocketEntry &entry = entries[index].second;
      if (entry.connection->readFromSocket(*entry.socket) < 1)
        return false;
      if (entry.connection->wantsReadTurn())
        nextAgain.push_back(index);
      return true;
    };
    if (ready < 0) {
      logChannels().WriteLine(0, "poll() failed");
      for (std::size_t index = 0; index < entries.size(); ++index)
        if (descriptorIsDead(entries[index].second)) {
          done[index] = 1;
          dead.push_back(entries[index].first);
        }
    } else {
      if (waitSet[0].revents != 0)
        _drainWake(receiveWake_);
      for (std::size_t slot = 1; slot < waitSet.size(); ++slot) {
        const short events = waitSet[slot].revents;
        if (events == 0)
          continue;
        const std::size_t index = entryOf[slot - 1];
        bool isDead = (events & POLLNVAL) != 0;
        if (!isDead && (events & POLLPRI) != 0) {
          char urgent = 0;
          isDead = ::recv(waitSet[slot].fd, &urgent, 1, MSG_OOB) < 1;
        }
        if (!isDead && (events & (POLLIN | POLLHUP | POLLERR)) != 0)
          isDead = !readTurn(index);
        if (isDead) {
          done[index] = 1;
          dead.push_back(entries[index].first);
        }
      }
    }
    for (std::size_t index : again)
      if (done[index] == 0 && !readTurn(index))
        dead.push_back(entries[index].first);
    again.swap(nextAgain);
    // In key order, as the table is.
    std::sort(dead.begin(), dead.end());
    dead.erase(std::unique(dead.begin(), dead.end()), dead.end());
    for (const auto &connectionId : dead)
      _removeTCPSocket(connectionId);
    dead.clear();
  }
  return parameters;
}

KXGavetaJobParametersAndResult *
KXTransceiver::_tcpSendLoop(KXGavetaJobParametersAndResult *parameters) {
  Snapshot entries;
  std::vector<pollfd> waitSet;
  std::vector<std::size_t> entryOf;
  // Connections whose socket reported an error or hang-up: left out until the receive loop has
  // removed them (the table changes), so a dead peer with pending output is not polled in a loop.
  std::set<std::size_t> suspended;
  std::vector<std::string> dead;
  std::uint64_t generation = 0;
  while (sendRunning_.load()) {
    if (_snapshotIfChanged(generation, entries))
      suspended.clear();
    waitSet.assign(1, pollfd{sendWake_, POLLIN, 0});
    entryOf.clear();
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const KXSocketEntry &entry = entries[index].second;
      if (!entry.connection->wantsWriteTurn() || suspended.count(index) != 0)
        continue;
      const int descriptor = entry.socket->descriptor();
      if (descriptor < 0)
        continue;
      waitSet.push_back(pollfd{descriptor, POLLOUT, 0});
      entryOf.push_back(index);
    }
    // Without pending output this waits on the wake-up descriptor alone; a peer that does not
    // read leaves its socket unwritable, and the loop sleeps.
    const int ready = ::poll(waitSet.data(), waitSet.size(), -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      logChannels().WriteLine(0, "poll() failed");
      for (const auto &entry : entries)
        if (descriptorIsDead(entry.second))
          dead.push_back(entry.first);
    } else {
      if (waitSet[0].revents != 0)
        _drainWake(sendWake_);
      for (std::size_t slot = 1; slot < waitSet.size(); ++slot) {
        const short events = waitSet[slot].revents;
        if (events == 0)
          continue;
        const std::size_t index = entryOf[slot - 1];
        const KXSocketEntry &entry = entries[index].second;
        if ((events & POLLOUT) != 0 && entry.connection->wantsWriteTurn()) {
          entry.connection->writeToSocket(*entry.socket);
          // Bytes leaving count as traffic: a long download to a slow peer is not idle.
          entry.connection->restartTimeout();
        }
        if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0)
          suspended.insert(index);
      }
    }
    for (const auto &connectionId : dead)
      _removeTCPSocket(connectionId);
    dead.clear();
  }
  return parameters;
}
