// KXTransceiver: the housekeeping thread that retires timed-out servers and idle connections.
#include "net/kxtransceiver.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sched.h>

#include "core/kxcombinedtask.h"

namespace {

constexpr auto kHousekeepingInterval = std::chrono::seconds(1);
// Once this many connections fewer are open than at the most since the last time, the memory
// they left is given back to the system.
constexpr std::size_t kConnectionsGoneBeforeTrim = 256;

} // namespace

std::shared_ptr<KXSocketIPvx> KXTransceiver::_socketOf(const std::string &connectionId) {
  std::lock_guard<KXBriefRecursiveMutex> tableLock(socketTableMutex_);
  auto found = socketTable_.find(connectionId);
  return found == socketTable_.end() ? nullptr : found->second.socket;
}

void KXTransceiver::_housekeepingLoop() {
  std::size_t mostConnections = 0;
  while (running_.load()) {
    std::map<std::string, std::string> timedOutServers; // server id -> notify target
    {
      std::map<std::string, std::shared_ptr<KXTransceiverServer>> servers;
      {
        std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
        servers = servers_;
      }
      for (auto &entry : servers)
        if (entry.second && entry.second->isTimedOut())
          timedOutServers[entry.first] = KXTransceiverServer::NotifyTargetText(*entry.second);
    }
    sched_yield();
    for (const auto &entry : timedOutServers) {
      post(entry.second, KXJobMessage(entry.first, kKXJobMessageTimedOut, ""));
      post(entry.first, KXJobMessage(entry.first, kKXJobMessageServerStatus, ""));
      sched_yield();
      std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
      servers_.erase(entry.first);
    }

    sched_yield();
    std::map<std::string, std::string> timedOutConnections; // connection id -> owner id
    {
      // Only the connections past their deadline are taken out of the registry: idle ones cost
      // a look at their deadline, not a copy.
      std::vector<std::pair<std::string, std::shared_ptr<KXTransceiverConnection>>> expired;
      std::size_t open = 0;
      {
        std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
        open = connections_.size();
        for (auto &entry : connections_)
          if (entry.second && entry.second->isTimedOut())
            expired.emplace_back(entry.first, entry.second);
      }
      // The allocator keeps what closed connections freed in its arenas (one per loop thread);
      // after many closed, that memory goes back to the system.
      mostConnections = std::max(mostConnections, open);
      if (mostConnections >= open + kConnectionsGoneBeforeTrim) {
        ::malloc_trim(0);
        mostConnections = open;
      }
      for (auto &entry : expired) {
        // Holding the socket keeps its descriptor open while the kernel is asked about it.
        const std::shared_ptr<KXSocketIPvx> socket = _socketOf(entry.first);
        if (!entry.second->sendQueueStillDraining(socket ? socket->descriptor() : -1))
          timedOutConnections[entry.first] = entry.second->ownerId();
      }
    }
    for (const auto &entry : timedOutConnections) {
      post(entry.second, KXJobMessage(entry.first, kKXJobMessageTimedOut, ""));
      sched_yield();
      std::shared_ptr<KXTransceiverConnection> connection;
      {
        std::lock_guard<KXBriefRecursiveMutex> registryLock(registryMutex_);
        auto found = connections_.find(entry.first);
        if (found != connections_.end()) {
          connection = found->second;
          connections_.erase(found);
        }
      }
      // The connection's own close: under its delivery mutex, inactive, then the close callback,
      // which takes it out of the socket table and posts the removal notices.
      if (connection)
        connection->invokeCallback();
    }

    KXCombinedTask::instance().notifyAll();
    KXCombinedTask::instance().housekeep();
    sched_yield();
    std::unique_lock<std::mutex> waitLock(housekeepingWaitMutex_);
    housekeepingWait_.wait_for(waitLock, kHousekeepingInterval,
                               [this] { return !running_.load(); });
  }
}
