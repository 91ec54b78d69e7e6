// The socket layer under every server: listening (server role) and connecting out (client role).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/kxsocketipvx.h"
#include "net/kxtransceiverserver.h"

class KXXServerHeader;

// The server base with an operation that opens the server's transport.
class KXTransceiverServerL0 : public KXTransceiverServer {
public:
  KXTransceiverServerL0(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                        std::string handlerId, std::string serviceId, std::string notifyTarget,
                        KXServerCallback callback);
  ~KXTransceiverServerL0() override;

  // Kind 8 (data arrived): signalData with the connection id. Kind 2 (a connection was
  // removed): a client-role server becomes inactive; every server forgets what it kept for the
  // connection. Every other message is ignored. Always true.
  bool onMessage(const KXJobMessage &message) override;
  // The base has no transport: false.
  virtual bool openTransport();

protected:
  // A connection of this server has left the engine; the HTTP family drops its partial request
  // and closes its reply channel. The base keeps nothing per connection.
  virtual void _connectionRemoved(const std::string &connectionId);
};

// A server over TCP. In server role a listener job binds the endpoint's "tcp_address" and
// "tcp_port" (defaults "127.0.0.1" and "2098"), reports event 3 for every failed bind (retried
// every 30 s), event 4 once it listens and event 5 for every accepted connection, which it has
// made by _createConnection and handed to the engine's socket table; up to four threads of the
// listener (never more than the engine has loops) accept side by side. In client role it connects
// once to the host and port of its peer request.
class KXTransceiverServerL0Socket : public KXTransceiverServerL0 {
public:
  // Server role. The settings header owns the server; the server reads its settings when it is
  // opened.
  KXTransceiverServerL0Socket(KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader,
                              KXTransceiver *transceiver, std::string handlerId,
                              std::string serviceId, std::string notifyTarget,
                              KXServerCallback callback, std::string typeText);
  // Client role: connects to the host and port of `peerRequest` when opened.
  KXTransceiverServerL0Socket(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                              std::string handlerId, std::string serviceId,
                              std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
                              KXServerCallback callback, std::string typeText);
  ~KXTransceiverServerL0Socket() override;

  // Ends the listener within one accept wait (500 ms) or at once while it waits to retry a bind.
  void stop() override;
  // Server role: submits the listener job (true). Client role: connects out; true when a
  // connection was made and registered.
  bool openTransport() override;
  // Makes the connection object for a newly accepted or connected socket; its close callback
  // makes the engine forget it.
  virtual std::shared_ptr<KXTransceiverConnection>
  _createConnection(KXTransceiver &transceiver, std::string ownerId, KXServerCallback_t &record,
                    std::shared_ptr<KXSocketIPvx> &socket);

  // True when values["type"] is "HTTP", "HTTPS", "DirectSocket" or "VORKA" (exact case).
  static bool IsServerType(const std::map<std::string, std::string> &values);
  // Replaces the settings header used by the next open.
  void setParameters(KXXServerHeader *settingsHeader);

  const std::string &typeText() const { return typeText_; }
  std::uint64_t listenerJob() const { return listenerJob_; }

protected:
  bool _openSocket();
  bool _connectSocket();
  // Ends the listener and waits for its job (50 ms steps). Idempotent.
  void _stopListener();
  // Stops every job of the server; the destructors of the family call it before they release
  // anything a job may use.
  void _stopJobs();
  static void _onConnectionClosed(KXTransceiver &transceiver, KXTransceiverConnection *connection);
  static bool _acceptFilter(KXHostInfo_t peer);

  KXXServerHeader *settingsHeader_ = nullptr;
  std::atomic<bool> listenerRunning_{false};
  std::uint64_t listenerJob_ = 0;
  std::string typeText_;
  std::shared_ptr<KXXHeader> peerRequest_;
  // Client role: the one connection made out. It is kept so that what the peer sent just before
  // it closed can still be read after the engine has forgotten the connection.
  std::shared_ptr<KXTransceiverConnection> clientConnection_;

private:
  KXGavetaJobParametersAndResult *_runListener(KXGavetaJobParametersAndResult *parameters);
  // Accepts peers on the listening socket and hands each to the engine until the listener
  // stops; run by several threads at once.
  void _acceptLoop(KXSocketIPvx &listeningSocket, const KXServerCallback_t &listeningRecord);
  // Waits until the listener is stopped or the time has passed; true when it is stopped.
  bool _waitWhileRunning(std::chrono::milliseconds duration);

  std::string listenAddress_;
  std::string listenPort_;
  std::string listenProtocol_;
  bool listenerStopped_ = false;
  // A failed accept for want of descriptors has been told; cleared by the next accept.
  std::atomic<bool> shortageReported_{false};
  std::mutex listenerWaitMutex_;
  std::condition_variable listenerWait_;
};
