// KXTransceiverRouting: what the engine and the server base ask of the layers above them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/kxtransceiverserver.h"

class KXTransceiver;
class KXTransceiverClient;
struct KXTransceiverClientRecord;
class KXXHeader;
class KXXServerHeader;

// The network layer knows request handlers, messages and server headers by name only. The HTTP
// layer installs one routing for the process (KXTransceiver::installRouting) before its first
// request handler or message exists; the engine's operations on handlers, messages and server
// headers go through it. Each operation is the engine's operation of the same name.
class KXTransceiverRouting {
public:
  virtual ~KXTransceiverRouting() = default;

  virtual std::shared_ptr<KXTransceiverClient>
  registerClient(KXTransceiver &engine, std::shared_ptr<KXTransceiverClient> client) = 0;
  virtual void unregisterClient(KXTransceiver &engine,
                                std::shared_ptr<KXTransceiverClient> client) = 0;
  virtual std::shared_ptr<KXTransceiverClient> findClient(KXTransceiver &engine,
                                                          const std::string &handlerId) = 0;
  // The engine ends: every handler of the records taken from its registry is detached from it,
  // and the records are released (which stops their servers).
  virtual void
  releaseClients(KXTransceiver &engine,
                 std::map<std::string, std::shared_ptr<KXTransceiverClientRecord>> &clients) = 0;
  virtual std::string send(KXTransceiver &engine, KXTransceiverClient &handler,
                           std::shared_ptr<KXXHeader> message, KXServerCallback callback,
                           const std::string &channel) = 0;
  virtual std::string createServer(KXTransceiver &engine, KXTransceiverClient &handler,
                                   std::shared_ptr<KXXServerHeader> header,
                                   KXServerCallback callback) = 0;

  // The server base's view of a message: its reply channel, whether it is an outgoing request,
  // and its job id.
  virtual std::string &replyChannelOf(KXXHeader &message) = 0;
  virtual bool isRequest(KXXHeader &message) = 0;
  virtual std::string messageId(KXXHeader &message) = 0;
};

// The routing of outgoing requests (kind 2) to the URL hook services of their destinations,
// installed by the outgoing-request layer (KXTransceiver::installRequestRouting). Without it an
// outgoing request is refused.
class KXTransceiverRequestRouting {
public:
  virtual ~KXTransceiverRequestRouting() = default;

  // The engine's _routeRequest: answers the request's id, or the common error channel id when
  // it was refused.
  virtual std::string routeRequest(KXTransceiver &engine, KXTransceiverClient &handler,
                                   std::shared_ptr<KXXHeader> message,
                                   const KXServerCallback &callback,
                                   const std::string &channel) = 0;
  // The engine's outstandingRequests.
  virtual std::uint64_t outstandingRequests(KXTransceiver &engine) = 0;
};
