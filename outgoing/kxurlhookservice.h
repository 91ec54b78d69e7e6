// KXURLHookService: carries the outgoing requests of one request handler to one destination over
// a bounded pool of client-role servers.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/kxsocketservers.h"

class KXXHeader;

// Makes a client-role server of one protocol: (scheduler, engine, handler id, request id, peer
// request, notify target, event callback). The server reports to the notify target.
using KXClientServerFactory = std::function<std::shared_ptr<KXTransceiverServerL0>(
    KXGavetaScheduler2 &, KXTransceiver &, const std::string &, const std::string &,
    std::shared_ptr<KXXHeader>, const std::string &, const KXServerCallback &)>;

// One per request handler and destination (scheme, user, host and port), made by the engine's
// send on the first request there. It hands each request to an idle server of its pool, opens a
// new one while the pool holds fewer than serverLimit() (10), and otherwise queues the request
// until a server is idle again. A server is idle again when it reports that it left the channel
// of the request it served (kind 5); it is forgotten when it times out (kind 1) or its
// connection is removed (kind 2; an HTTP server once it has read what came before, when it
// reports the removal again). A request whose server is forgotten before it answered, and a
// queued request that no server can be opened for, is answered on the handler with an answer of
// status 502 whose reply channel is the common error channel; no request is left waiting.
//
// The service is itself in server role and never times out. The job mutex (the delivery mutex)
// guards the pool, the idle set and the queues; it is released before a server is handed a
// request, and answers to failed requests are delivered on the service's own buffer-process job,
// never under it.
class KXURLHookService : public KXTransceiverServer {
public:
  KXURLHookService(KXGavetaScheduler2 &scheduler, KXTransceiver *engine, std::string handlerId,
                   KXServerCallback callback, KXClientServerFactory factory,
                   std::string notifyTarget);
  ~KXURLHookService() override;

  // Kind 1 (a server timed out), kind 2 (a server's connection was removed) and kind 5 (a
  // server finished its request). Always true.
  bool onMessage(const KXJobMessage &message) override;

  // Hands the request to a server (answers it) or queues it (answers an empty pointer); `toFront`
  // not 0 queues it before the others. Without a request or an engine, or when no new server can
  // be opened, sets `refused` and answers the request.
  virtual std::shared_ptr<KXXHeader> routeRequest(std::shared_ptr<KXXHeader> request, bool &refused,
                                                  int toFront);
  // Requests waiting for a server.
  virtual std::uint64_t queuedCount();
  // Waiting requests plus busy servers.
  virtual std::uint64_t pendingCount();

  std::uint64_t serverLimit() const { return serverLimit_; }
  // Servers of the pool, busy or idle.
  std::size_t poolSize();

protected:
  // Work items of the buffer-process job: a request id answers that failed request; an empty
  // id routes the front of the queue again.
  void _bufferworkfunction(const std::string &item, const std::string &handlerId) override;

private:
  // Under the job mutex: forgets the server (released and its place offered to the queue on the
  // buffer-process job); a request it was carrying is failed.
  void _forgetServerNL(const std::string &serverId);
  // Under the job mutex: the request will be answered as failed on the buffer-process job.
  void _failRequestNL(std::shared_ptr<KXXHeader> request);
  // Under the job mutex: asks the buffer-process job to route the front of the queue.
  void _routeWaitingLaterNL();
  void _answerFailed(const std::shared_ptr<KXXHeader> &request);

  std::uint64_t serverLimit_ = 10;
  KXClientServerFactory factory_;
  std::map<std::string, std::shared_ptr<KXTransceiverServerL0>> pool_;
  std::set<std::string> idleServers_;
  std::list<std::shared_ptr<KXXHeader>> waitingRequests_;
  // The request each busy server carries, by server id.
  std::map<std::string, std::shared_ptr<KXXHeader>> busyRequests_;
  // Servers whose connection is gone, reading what came before its end.
  std::set<std::string> lostServers_;
  // Failed requests not answered yet, by request id.
  std::map<std::string, std::shared_ptr<KXXHeader>> failedRequests_;
  // Forgotten servers, released on the buffer-process job.
  std::vector<std::shared_ptr<KXTransceiverServerL0>> retiredServers_;
};
