// KXTransceiverServerL1HTTP: the HTTP/1.1 server: request assembly, answers and the access log.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transceiver/kxsocketservers.h"

class KXTransceiverClient;

// The HTTP/1.1 server. The bytes of each connection are fed into one partial message per
// connection until the parser reports it complete; the message then goes to the request handler
// on the server's buffer-process job, which normally answers it at once through the engine's
// send, which calls sendAnswer. Every answer is reported as one access-log line (event 7,
// "logging"):
//   remote - scheme - [ctime] "METHOD target" --> status bytes "referer" "user agent"
// where the values copied from the request have control bytes, '"' and '\' written as \xNN.
//
// Bytes that follow a complete request are the start of the next one (pipelining); a request
// with more body bytes than its Content-Length, or one the handler refuses at its head, closes
// the connection without an answer; a malformed request is answered 400 and the connection
// closes. A request whose handling throws is answered 500 and the server goes on.
//
// requestsMutex_ guards the partial requests and reply channels; it is never held while a
// message's mutex is taken or the handler runs (a message's mutex comes before it).
class KXTransceiverServerL1HTTP : public KXTransceiverServerL0Socket {
public:
  // Server role.
  KXTransceiverServerL1HTTP(KXGavetaScheduler2 &scheduler, KXXServerHeader *settingsHeader,
                            KXTransceiver *transceiver, std::string handlerId,
                            std::string serviceId, std::string notifyTarget,
                            KXServerCallback callback, std::string typeText);
  // Client role.
  KXTransceiverServerL1HTTP(KXGavetaScheduler2 &scheduler, KXTransceiver *transceiver,
                            std::string handlerId, std::string serviceId,
                            std::shared_ptr<KXXHeader> peerRequest, std::string notifyTarget,
                            KXServerCallback callback, std::string typeText);
  ~KXTransceiverServerL1HTTP() override;

  // Queues the connection for the buffer-process job and wakes it.
  void signalData(std::string connectionId) override;
  // Moves the connection's input into its partial message and hands complete messages on.
  void _bufferworkfunction(std::string connectionId, std::string handlerId) override;
  // Queues the head and then the file or the body on the connection, wakes the send loop and
  // reports the access-log line. True while the server is active (also when the connection is
  // gone: nothing is sent then), false when it is not.
  bool sendAnswer(std::string connectionId, KXXHeader *message) override;

  // The number of partial requests kept, for tests and diagnostics.
  std::size_t partialRequestCount();

protected:
  void _connectionRemoved(const std::string &connectionId) override;

private:
  // The connection's partial message, made (with its reply channel) when there is none.
  std::shared_ptr<KXXHeader> _partialRequest(const std::string &connectionId,
                                            KXTransceiverConnection &connection,
                                            KXTransceiverClient &handler);
  // Feeds the message and acts on the result; true when the connection may carry a next message.
  bool _handleInput(const std::shared_ptr<KXXHeader> &message,
                    const std::shared_ptr<KXTransceiverConnection> &connection,
                    KXTransceiverClient &handler);
  // Forgets the connection: its partial message, and its reply channel (closed by its owner).
  void _forgetConnection(const std::string &connectionId, KXTransceiverClient *handler);

  std::recursive_mutex requestsMutex_;
  std::map<std::string, std::shared_ptr<KXXHeader>> partialRequests_;
  // The reply channel opened for each connection's first request.
  std::map<std::string, std::string> replyChannels_;
};
