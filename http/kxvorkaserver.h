// KXTransceiverServerL1VORKA: the HTTP server under the protocol code of the VORKA protocol.
#pragma once

#include <memory>
#include <string>

#include "http/kxhttpserver.h"
#include "http/kxurl.h"

// The HTTP/1.1 server of protocol code 6, made for the endpoint codes 6 and 7 alike. Parsing
// and head writing are those of HTTP/1.1 over plain TCP; the messages it assembles carry the
// code 6, so the request handler hands them to the application only, and the access-log line
// shows the scheme "vorka".
class KXTransceiverServerL1VORKA : public KXTransceiverServerL1HTTP {
public:
  // Server role.
  KXTransceiverServerL1VORKA(KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader,
                             KXTransceiver *transceiver, std::string handlerId,
                             std::string serviceId, std::string notifyTarget,
                             KXServerCallback callback, std::string typeText);
  // Client role.
  KXTransceiverServerL1VORKA(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                             std::string handlerId, std::string serviceId,
                             std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
                             KXServerCallback callback, std::string typeText);
  ~KXTransceiverServerL1VORKA() override;
};
