// KXTransceiverServerL1HTTPS: construction in both roles and the TLS connection factory.
#include "http/kxhttpsserver.h"

#include "http/kxxheader.h"

KXTransceiverServerL1HTTPS::KXTransceiverServerL1HTTPS(
    KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader, KXTransceiver *transceiver,
    std::string handlerId, std::string serviceId, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL1_SSLAddon(settingsHeader),
      KXTransceiverServerL1HTTP(scheduler, settingsHeader, transceiver, std::move(handlerId),
                                std::move(serviceId), std::move(notifyTarget), std::move(callback),
                                std::move(typeText)) {
  typeCode_ = kProtocolHTTPS;
}

KXTransceiverServerL1HTTPS::KXTransceiverServerL1HTTPS(
    KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver, std::string handlerId,
    std::string serviceId, std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL1_SSLAddon(),
      KXTransceiverServerL1HTTP(scheduler, transceiver, std::move(handlerId), std::move(serviceId),
                                std::move(peerRequest), std::move(notifyTarget),
                                std::move(callback), std::move(typeText)) {
  typeCode_ = kProtocolHTTPS;
}

KXTransceiverServerL1HTTPS::~KXTransceiverServerL1HTTPS() {
  unregister();
  // The listener makes connections with the context: it ends before the context goes.
  _stopJobs();
}

std::shared_ptr<KXTransceiverConnection>
KXTransceiverServerL1HTTPS::_createConnection(KXTransceiver &transceiver, std::string ownerId,
                                              KXServerCallback_t &record,
                                              std::shared_ptr<KXSocketIPvx> &socket) {
  const std::string hostName = !serverRole_ && peerRequest_ ? peerRequest_->host() : "";
  return KXTransceiverServerL1_SSLAddon::_createConnection(transceiver, ownerId, notifyTarget_,
                                                           record, socket, hostName);
}
