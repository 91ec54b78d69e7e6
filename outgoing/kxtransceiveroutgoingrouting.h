// KXTransceiverOutgoingRouting: outgoing requests routed to the URL hook service of their
// destination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/kxtransceiver.h"

// The request routing that the outgoing-request layer installs in the engine: the first request
// of a handler to a destination makes the URL hook service of that destination (which pools the
// client-role servers for it), and every request is handed to its service.
class KXTransceiverOutgoingRouting : public KXTransceiverRequestRouting {
public:
  // Installs the routing once for the process; later calls do nothing. Every web client and URL
  // hook service calls it when it is made.
  static void install();

  std::string routeRequest(KXTransceiver &engine, KXTransceiverClient &handler,
                           std::shared_ptr<KXXHeader> message, const KXServerCallback &callback,
                           const std::string &channel) override;
  std::uint64_t outstandingRequests(KXTransceiver &engine) override;
};
