// The socket layer: the listener job, accepting, connecting out and the connection factory.
#include "http/kxsocketservers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/kxlogchannels.h"
#include "http/kxxheader.h"
#include "net/kxtransceiver.h"

namespace {

// The backlog of a listening socket: the system's maximum, so that a burst of new connections
// waits in the kernel instead of being dropped for a SYN retry a second later.
int listenBacklog() {
  int most = SOMAXCONN;
  std::ifstream limit("/proc/sys/net/core/somaxconn");
  if (limit >> most && most > 0)
    return most;
  return SOMAXCONN;
}
constexpr int kAcceptWaitMilliseconds = 500;
// A failed bind is tried again after this pause.
constexpr auto kBindRetryPause = std::chrono::milliseconds(30000);
constexpr auto kJobEndPollStep = std::chrono::milliseconds(50);

// A failed accept for want of descriptors or memory waits this long before the next try: the
// waiting peer stays readable, so trying again at once would spin.
constexpr auto kAcceptShortagePause = std::chrono::milliseconds(100);

// Threads that accept on one listening socket: up to four, never more than the engine's loops.
constexpr std::size_t kMostAcceptors = 4;

std::size_t acceptorsFor(const KXTransceiver *engine) {
  const std::size_t loops = engine == nullptr ? 1 : engine->loopCount();
  return std::max<std::size_t>(1, std::min(kMostAcceptors, loops));
}

bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts one peer into `newSocket` from either listening descriptor of the socket (the IPv6
// dual-stack one and the IPv4 one). With `waitFirst` it first waits up to the time-out for one
// of them to become readable; without, it takes a peer that waits already (the listening
// descriptors do not block). The accepted descriptor, or -1 with the accept's errno in
// `failure` (0 when no peer came).
int acceptOnEither(KXSocketIPvx &listening, KXSocketIPvx &newSocket, int timeoutMilliseconds,
                   bool waitFirst, const KXAcceptFilter &filter, int &failure) {
  failure = 0;
  pollfd waitSet[2];
  nfds_t count = 0;
  if (listening.descriptor() >= 0)
    waitSet[count++] = pollfd{listening.descriptor(), POLLIN, POLLIN};
  if (listening.secondaryDescriptor() >= 0 &&
      listening.secondaryDescriptor() != listening.descriptor())
    waitSet[count++] = pollfd{listening.secondaryDescriptor(), POLLIN, POLLIN};
  if (count == 0 || (waitFirst && ::poll(waitSet, count, timeoutMilliseconds) <= 0))
    return -1;
  for (nfds_t slot = 0; slot < count; ++slot) {
    if ((waitSet[slot].revents & POLLIN) == 0)
      continue;
    const int accepted = newSocket.AcceptFrom(waitSet[slot].fd, filter);
    if (accepted >= 0)
      return accepted;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      failure = errno;
  }
  return -1;
}

// One line on standard error in one write, so that lines of several threads do not mix.
void writeNote(const std::string &text) {
  const std::string line = "vorkatwo: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// "http endpoint 127.0.0.1 port 8000": the endpoint as a person reads it.
std::string endpointText(const std::string &protocol, const std::string &address, unsigned port) {
  const std::string where = address.empty()                          ? std::string("every address")
                            : address.find(':') != std::string::npos ? "[" + address + "]"
                                                                     : address;
  return protocol + " endpoint " + where + " port " + std::to_string(port);
}

} // namespace

KXTransceiverServerL0::KXTransceiverServerL0(KXGavetaScheduler2 &scheduler,
                                             KXTransceiver *transceiver, std::string handlerId,
                                             std::string serviceId, std::string notifyTarget,
                                             KXServerCallback callback)
    : KXTransceiverServer(scheduler, transceiver, std::move(handlerId), std::move(serviceId),
                          std::move(notifyTarget), std::move(callback)) {}

KXTransceiverServerL0::~KXTransceiverServerL0() {
  unregister();
  _stopWorker();
}

bool KXTransceiverServerL0::onMessage(const KXJobMessage &message) {
  switch (message.kind) {
  case kKXJobMessageRemoved:
    if (!serverRole_)
      setActive(false);
    _connectionRemoved(message.subject);
    break;
  case kKXJobMessageDataArrived:
    signalData(message.subject);
    break;
  default:
    break;
  }
  return true;
}

bool KXTransceiverServerL0::openTransport() { return false; }

void KXTransceiverServerL0::_connectionRemoved(const std::string &) {}

KXTransceiverServerL0Socket::KXTransceiverServerL0Socket(
    KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader, KXTransceiver *transceiver,
    std::string handlerId, std::string serviceId, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL0(scheduler, transceiver, std::move(handlerId), std::move(serviceId),
                            std::move(notifyTarget), std::move(callback)),
      settingsHeader_(settingsHeader), listenerRunning_(true), typeText_(std::move(typeText)) {}

KXTransceiverServerL0Socket::KXTransceiverServerL0Socket(
    KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver, std::string handlerId,
    std::string serviceId, std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL0(scheduler, transceiver, std::move(handlerId), std::move(serviceId),
                            std::move(notifyTarget), std::move(callback)),
      listenerRunning_(false), typeText_(std::move(typeText)),
      peerRequest_(std::move(peerRequest)) {}

KXTransceiverServerL0Socket::~KXTransceiverServerL0Socket() {
  unregister();
  _stopJobs();
}

void KXTransceiverServerL0Socket::stop() {
  {
    std::lock_guard<std::mutex> waitLock(listenerWaitMutex_);
    listenerRunning_.store(false);
  }
  listenerWait_.notify_all();
}

bool KXTransceiverServerL0Socket::openTransport() {
  return serverRole_ ? _openSocket() : _connectSocket();
}

std::shared_ptr<KXTransceiverConnection>
KXTransceiverServerL0Socket::_createConnection(KXTransceiver &transceiver, std::string ownerId,
                                               KXServerCallback_t &record,
                                               std::shared_ptr<KXSocketIPvx> &) {
  return std::make_shared<KXTransceiverConnection>(
      transceiver, ownerId, notifyTarget_, record,
      &KXTransceiverServerL0Socket::_onConnectionClosed);
}

bool KXTransceiverServerL0Socket::IsServerType(const std::map<std::string, std::string> &values) {
  auto found = values.find("type");
  const std::string type = found == values.end() ? "none" : found->second;
  return type == "HTTP" || type == "HTTPS" || type == "DirectSocket" || type == "VORKA";
}

void KXTransceiverServerL0Socket::setParameters(KXXServerHeader *settingsHeader) {
  std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
  settingsHeader_ = settingsHeader;
}

bool KXTransceiverServerL0Socket::_openSocket() {
  // The settings are read here, on the creating thread, while the header that owns the server
  // is certainly alive; the listener job only uses the copies.
  {
    std::lock_guard<std::recursive_mutex> jobLock(deliveryMutex());
    if (settingsHeader_ != nullptr) {
      listenPort_ = GetServerSetting(*settingsHeader_, "tcp_port", "2098");
      listenAddress_ = GetServerSetting(*settingsHeader_, "tcp_address", "127.0.0.1");
      listenProtocol_ = KXXHeader::protocolName(settingsHeader_->protocol());
    } else {
      listenPort_ = "2098";
      listenAddress_ = "127.0.0.1";
      listenProtocol_ = KXXHeader::protocolName(typeCode_);
    }
  }
  KXGavetaJobAtttributes attributes;
  attributes._jo_name = "KXTransceiverServerL0" + typeText_ + jobId();
  attributes._jo_stop = [this] { stop(); };
  listenerJob_ = scheduler_->AddJob(
      [this](KXGavetaJobParametersAndResult *parameters) { return _runListener(parameters); },
      nullptr, attributes);
  return true;
}

bool KXTransceiverServerL0Socket::_connectSocket() {
  KXTransceiver *engine = transceiver();
  if (!peerRequest_ || engine == nullptr)
    return false;
  auto socket = std::make_shared<KXSocketIPvx>();
  if (socket->Connect(peerRequest_->host(), static_cast<unsigned>(peerRequest_->port())) !=
          kSocketOk ||
      socket->primaryDescriptor() < 0)
    return false;
  KXServerCallback_t record;
  auto connection = _createConnection(*engine, jobId(), record, socket);
  clientConnection_ = connection;
  connectionId_ = engine->_addTCPSocket(socket, connection);
  return true;
}

void KXTransceiverServerL0Socket::_stopListener() {
  if (listenerStopped_)
    return;
  listenerStopped_ = true;
  stop();
  if (listenerJob_ == 0)
    return;
  while (!scheduler_->JobFinished(listenerJob_))
    std::this_thread::sleep_for(kJobEndPollStep);
  delete scheduler_->TakeJobResult(listenerJob_);
}

void KXTransceiverServerL0Socket::_stopJobs() {
  _stopListener();
  _stopWorker();
}

void KXTransceiverServerL0Socket::_onConnectionClosed(KXTransceiver &transceiver,
                                                      KXTransceiverConnection *connection) {
  if (connection != nullptr)
    transceiver._removeTCPSocket(connection->jobId());
}

bool KXTransceiverServerL0Socket::_acceptFilter(KXHostInfo_t) { return true; }

bool KXTransceiverServerL0Socket::_waitWhileRunning(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> waitLock(listenerWaitMutex_);
  return listenerWait_.wait_for(waitLock, duration, [this] { return !listenerRunning_.load(); });
}

KXGavetaJobParametersAndResult *
KXTransceiverServerL0Socket::_runListener(KXGavetaJobParametersAndResult *parameters) {
  // The job's thread must survive anything a report or a connection throws.
  try {
    unsigned port = 0;
    try {
      port = static_cast<unsigned>(std::stoul(listenPort_));
    } catch (const std::logic_error &) {
      logChannels().WriteLine(0, "tcp_port is not a number: " + listenPort_);
      return parameters;
    }
    // Listening sockets reuse their address: a restarted server binds its port at once.
    const unsigned askedPort = port;
    KXSocketIPvx listeningSocket;
    listeningSocket.Listen(listenAddress_, port, listenBacklog());
    unsigned attempts = 1;
    KXServerCallback_t listeningRecord;
    listeningRecord.event = kServerEventBindFailed;
    listeningRecord.values["address"] = listenAddress_;
    listeningRecord.values["port"] = std::to_string(port);
    listeningRecord.values["ID"] = jobId();
    listeningRecord.values["protocolstring"] = listenProtocol_;
    while (!listeningSocket.listening()) {
      if (!listenerRunning_.load())
        return parameters;
      writeNote(endpointText(listenProtocol_, listenAddress_, port) +
                " cannot listen: " + listeningSocket.listenFailure() + "; trying again every " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kBindRetryPause).count()) +
                " s");
      KXServerCallback_t report = listeningRecord;
      _report(report);
      if (_waitWhileRunning(kBindRetryPause))
        return parameters;
      listeningSocket.Listen(listenAddress_, port, listenBacklog());
      ++attempts;
    }
    if (!listenerRunning_.load())
      return parameters;
    std::string listeningNote = endpointText(listenProtocol_, listenAddress_, port) + " listening";
    if (askedPort == 0)
      listeningNote += " (port 0 asked for a free port; the system chose this one)";
    if (attempts > 1)
      listeningNote += " (bound at attempt " + std::to_string(attempts) + ")";
    writeNote(listeningNote);
    listeningRecord.event = kServerEventListening;
    {
      KXServerCallback_t report = listeningRecord;
      _report(report);
    }

    // Several threads accept side by side, so that a burst of new connections is taken, set up
    // and handed to the loops without waiting for one thread; each ends with the listener.
    const std::size_t acceptorCount = acceptorsFor(transceiver());
    std::vector<std::thread> acceptors;
    for (std::size_t index = 1; index < acceptorCount; ++index) {
      try {
        acceptors.emplace_back([&] { _acceptLoop(listeningSocket, listeningRecord); });
      } catch (const std::system_error &) {
        break; // no thread to be had: fewer accept
      }
    }
    _acceptLoop(listeningSocket, listeningRecord);
    for (auto &acceptor : acceptors)
      acceptor.join();
  } catch (const std::exception &failure) {
    logChannels().WriteLine(0, std::string("listener ended: ") + failure.what());
  }
  return parameters;
}

void KXTransceiverServerL0Socket::_acceptLoop(KXSocketIPvx &listeningSocket,
                                              const KXServerCallback_t &listeningRecord) {
  // The thread must survive anything a report or a connection throws.
  try {
    const KXAcceptFilter filter = &KXTransceiverServerL0Socket::_acceptFilter;
    std::unique_ptr<KXSocketIPvx> nextSocket;
    // After a peer was taken the next one is tried at once: a burst of connections costs one
    // wait, not one per connection.
    bool waitFirst = true;
    while (listenerRunning_.load()) {
      if (!nextSocket)
        nextSocket = std::make_unique<KXSocketIPvx>();
      int failure = 0;
      if (acceptOnEither(listeningSocket, *nextSocket, kAcceptWaitMilliseconds, waitFirst, filter,
                         failure) < 0) {
        waitFirst = true;
        if (!isResourceShortage(failure))
          continue;
        // Said once per shortage, by whichever accepting thread meets it first.
        if (!shortageReported_.exchange(true)) {
          // One plain write: with no descriptor free, nothing on this road may need one.
          const std::string notice = std::string("accept failed (") + std::strerror(failure) +
                                     "), accepting again when descriptors are free\n";
          std::fwrite(notice.data(), 1, notice.size(), stderr);
          std::fflush(stderr);
        }
        if (_waitWhileRunning(kAcceptShortagePause))
          return;
        continue;
      }
      shortageReported_.store(false);
      waitFirst = false;
      std::shared_ptr<KXSocketIPvx> socket(nextSocket.release());
      const std::map<std::string, std::string> peer = {
          {"type", typeText_}, {"hoststring", socket->PeerHost()}, {"port", socket->PeerService()}};
      if (!IsServerType(peer))
        continue;
      KXServerCallback_t accepted;
      accepted.event = kServerEventAccepted;
      accepted.values["remoteaddress"] = socket->PeerHost();
      accepted.values["remoteport"] = socket->PeerService();
      accepted.values["ID"] = jobId();
      accepted.values["localaddress"] = listeningRecord.values.at("address");
      accepted.values["localport"] = listeningRecord.values.at("port");
      accepted.values["localprotocolstring"] = listeningRecord.values.at("protocolstring");
      KXTransceiver *engine = transceiver();
      if (engine == nullptr)
        continue;
      try {
        auto connection = _createConnection(*engine, jobId(), accepted, socket);
        engine->_addTCPSocket(socket, connection);
      } catch (const std::exception &failure) {
        logChannels().WriteLine(0, std::string("connection not made: ") + failure.what());
        continue;
      }
      _report(accepted);
    }
  } catch (const std::exception &failure) {
    logChannels().WriteLine(0, std::string("accepting ended: ") + failure.what());
  }
}
