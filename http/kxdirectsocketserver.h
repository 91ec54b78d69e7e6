// KXTransceiverServerL1DirectSocket: the raw-socket server, one message per arrival of bytes.
#pragma once

#include <memory>
#include <string>

#include "http/kxsocketservers.h"

// The server of protocol code 9. Nothing is parsed: the bytes of every arrival on a connection
// become the body of one new message for the request handler (a request in server role, an
// answer in client role), and an answer's body goes to the connection exactly as it is, without
// a head. Every answer sent is reported as event 6 with "ID", "time_used", "status_code" and
// "bytes". No reply channel is opened and nothing closes a connection on request.
class KXTransceiverServerL1DirectSocket : public KXTransceiverServerL0Socket {
public:
  // Server role.
  KXTransceiverServerL1DirectSocket(KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader,
                                    KXTransceiver *transceiver, std::string handlerId,
                                    std::string serviceId, std::string notifyTarget,
                                    KXServerCallback callback, std::string typeText);
  // Client role.
  KXTransceiverServerL1DirectSocket(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                                    std::string handlerId, std::string serviceId,
                                    std::shared_ptr<KXXHeader> peerRequest,
                                    std::string notifyTarget, KXServerCallback callback,
                                    std::string typeText);
  ~KXTransceiverServerL1DirectSocket() override;

  // Queues the connection for the buffer-process job and wakes it.
  void signalData(std::string connectionId) override;
  // Hands the connection's unread bytes to the handler as one message, which is released
  // afterwards whether or not the handler took it. An unknown connection or handler, or an
  // arrival whose bytes an earlier item took already, makes no message.
  void _bufferworkfunction(const std::string &connectionId, const std::string &handlerId) override;
  // Queues the message's body on the connection (an empty body queues nothing), wakes the send
  // loop and reports event 6. True while the server is active (also when the connection is gone,
  // and nothing is sent then), false when it is not.
  bool sendAnswer(const std::string &connectionId, KXXHeader *message) override;
};
