// KXTransceiverServerL1VORKA: the HTTP server with the VORKA protocol code.
#include "http/kxvorkaserver.h"

// Server role: the HTTP base does all the set-up, and only the protocol code differs afterwards.
// typeCode_ is inherited, so it cannot stand in the initialiser list and is set once the base is
// built; code in the base constructor does not see the VORKA code yet.
KXTransceiverServerL1VORKA::KXTransceiverServerL1VORKA(
    KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader, KXTransceiver *transceiver,
    std::string handlerId, std::string serviceId, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL1HTTP(scheduler, settingsHeader, transceiver, std::move(handlerId),
                                std::move(serviceId), std::move(notifyTarget), std::move(callback),
                                std::move(typeText)) {
  typeCode_ = kProtocolVORKA;
}

KXTransceiverServerL1VORKA::KXTransceiverServerL1VORKA(
    KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver, std::string handlerId,
    std::string serviceId, std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
    KXServerCallback callback, std::string typeText)
    : KXTransceiverServerL1HTTP(scheduler, transceiver, std::move(handlerId), std::move(serviceId),
                                std::move(peerRequest), std::move(notifyTarget),
                                std::move(callback), std::move(typeText)) {
  typeCode_ = kProtocolVORKA;
}

// Both calls are made here, while the object is still a whole VORKA server; the base destructor
// runs only after this body.
KXTransceiverServerL1VORKA::~KXTransceiverServerL1VORKA() {
  unregister();
  _stopJobs();
}
