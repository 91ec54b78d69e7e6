// KXTransceiver: the engine of the web server, its registries, socket loops and housekeeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "core/kxbriefmutex.h"
#include "core/kxgavetascheduler2.h"
#include "core/kxjob.h"
#include "net/kxprotectedfiles.h"
#include "net/kxsocketipvx.h"
#include "net/kxtransceiverconnection.h"
#include "net/kxtransceiverrouting.h"
#include "net/kxtransceiverserver.h"

class KXTransceiverClient;
struct KXTransceiverClientRecord;
class KXTransceiverServerL0;
class KXURLHookService;
class KXXHeader;
class KXXServerHeader;

// One entry of the socket table: a connection and its socket.
struct KXSocketEntry {
  std::shared_ptr<KXSocketIPvx> socket;
  std::shared_ptr<KXTransceiverConnection> connection;
  // The entry's number in the loops' readiness sets; never reused.
  std::uint64_t token = 0;
};

// The socket table, and the connections by job id.
using KXSocketTable = std::unordered_map<std::string, KXSocketEntry>;
using KXConnectionTable = std::unordered_map<std::string, std::shared_ptr<KXTransceiverConnection>>;

// Makes the server-role server of one protocol for an endpoint: (scheduler, settings header,
// engine, handler id, service id, notify target, event callback, type text).
using KXServerMaker = std::function<std::shared_ptr<KXTransceiverServerL0>(
    KXGavetaScheduler2 &, KXXServerHeader &, KXTransceiver &, const std::string &,
    const std::string &, const std::string &, const KXServerCallback &, const std::string &)>;

// How createServer serves one protocol code.
struct KXServerKind {
  std::string typeText;     // the server's type, e.g. "HTTP"
  std::string protocolText; // the "protocol" value of event 1, e.g. "HTTP/HTTPS"
  KXServerMaker makeServer;
};

// The engine. It is the home of every shared object of the web server: request handlers,
// servers and connections, held by std::shared_ptr in registries keyed by job id. Around them it
// runs one receive loop and one send loop for all sockets (scheduler jobs that start with the
// first connection and wait with epoll, each on its own set with a wake-up descriptor: a socket
// is entered once and its interest changes only when its state does, so idle connections cost
// nothing per request; the send loop watches a socket only while output waits that the socket
// did not take at once), a housekeeping thread that closes
// connections idle for 115 s and drops timed-out client-role servers once a second, the routing
// of answers back to their server and connection (send) and the creation of servers for
// endpoints (createServer).
//
// Locks, in the order they are taken: a handler's mutexes, sendMutex_ (routing an outgoing
// request), registryMutex_. The socket
// table's mutex and the registry mutex are taken together (std::lock); a connection's delivery
// mutex comes before both. Loops and housekeeping work on snapshots taken under the locks.
class KXTransceiver : public KXJob {
public:
  // Opens and joins the bus channel "housekeeping" and starts the housekeeping thread. The
  // scheduler runs the loop jobs and every server made here; it must outlive the engine.
  explicit KXTransceiver(KXGavetaScheduler2 &scheduler);
  KXTransceiver(const KXTransceiver &) = delete;
  KXTransceiver &operator=(const KXTransceiver &) = delete;
  // Stops the housekeeping thread and both loops and waits for them, then releases servers
  // (each reports event 2), connections and handlers. Every thread has ended when it returns.
  ~KXTransceiver() override;

  // Accepts every message and ignores it.
  bool onMessage(const KXJobMessage &message) override;
  // Hands the message to the bus; every message the engine sends goes through here or postAll.
  bool post(const std::string &targetJobId, const KXJobMessage &message) override;
  // Hands copies of the message for each target to the bus at once, in their order.
  void postAll(const std::vector<std::string> &targetJobIds, const KXJobMessage &message);

  // The handler on success; an empty pointer when the argument is empty or a handler with its job
  // id is registered already. The handler is attached outside the registry lock.
  virtual std::shared_ptr<KXTransceiverClient>
  registerClient(std::shared_ptr<KXTransceiverClient> client);
  // Forgets the handler and stops the servers made for it; an unknown handler changes nothing.
  virtual void unregisterClient(std::shared_ptr<KXTransceiverClient> client);
  // Carries an answer back to the server and connection its request came on (route entries 0 and
  // 1), or an outgoing request (kind 2) to the URL hook service of the handler and the request's
  // destination, made on the first request there. Answers the message's job id when the message
  // was taken, the common error channel id when it was refused: an empty or invalid message, an
  // unregistered handler, or a request that no connection could be opened for. Nothing is sent
  // for an answer whose server or connection is gone, or whose protocol is not 3, 4, 6 or 9
  // ("unknown protocol!! (1)"), nor for a request whose protocol is not 3, 4 (with TLS), 6 or 9
  // ("unknown protocol!! (2)").
  virtual std::string send(KXTransceiverClient &handler, std::shared_ptr<KXXHeader> message,
                           KXServerCallback callback, const std::string &channel, bool unused);
  // Makes, opens and registers the server for an endpoint and reports event 1 to the callback.
  // Answers the header's job id (empty for an empty header); makes nothing for an unregistered
  // handler, a header served already, or a protocol without a server kind ("unknown protocol!!
  // (3)"). A "privatekey" setting of the header is never served as a file. Exceptions from the
  // server's construction reach the caller with the registries unchanged.
  virtual std::string createServer(KXTransceiverClient &handler,
                                   std::shared_ptr<KXXServerHeader> header,
                                   KXServerCallback callback);

  // Empty pointers for unknown ids.
  std::shared_ptr<KXTransceiverClient> findClient(const std::string &handlerId);
  std::shared_ptr<KXTransceiverConnection> findConnection(const std::string &connectionId);
  // Registers a server (it joins the housekeeping channel); an empty pointer does nothing.
  void addServer(std::shared_ptr<KXTransceiverServer> server);
  void removeServer(const std::string &serverId);
  // The server leaves its current channel and its notify target hears of it (kind 5, "ctask").
  void leaveChannelOf(const std::string &serverId);
  // Writes the "logging" value of an event 7 and a line end on standard output, in one piece.
  void printLogMessage(const KXServerCallback_t &event);

  // Enters a connection and its socket into the socket table and starts the loop jobs with the
  // first one. Answers the connection's job id. Throws KXException "socket and connection must be
  // defined" when either is empty.
  std::string _addTCPSocket(std::shared_ptr<KXSocketIPvx> &socket,
                            std::shared_ptr<KXTransceiverConnection> connection);
  // Removes a connection from the socket table and the registry and posts kind 2 to its notify
  // target, its owner and itself. An unknown id does nothing.
  void _removeTCPSocket(std::string connectionId);
  // Stops both loops and empties the socket table without posting anything.
  void _stopIO();
  // Has the send loop look at every connection for output or a wish for a writable turn.
  void notifySendLoop();
  // Output was queued on the connection (or it wants a writable turn): with `writeNow`, a
  // connection that allows it is written at once from the calling thread as far as its socket
  // takes it; the send loop watches the socket for whatever is left. An id not in the socket
  // table is ignored.
  void notifyOutput(const std::string &connectionId, bool writeNow = false);
  // Reads a connection again that the receive loop stopped reading at its bounds.
  void resumeReading(const std::string &connectionId);
  // Bytes arrived on a connection: a registered server that owns it is told at once (its
  // signalData, as the data-arrived message would); any other owner gets the message (kind 8)
  // on the bus.
  // `fromReceiveLoop`: the receive loop read the bytes and holds no lock; the server may then
  // work them off on that thread (signalArrival) while no other socket is ready.
  void announceArrival(const std::string &ownerId, const std::string &connectionId,
                       bool fromReceiveLoop);
  // Asks the receive loop for a read turn of the connection without waiting for its socket,
  // because received bytes wait inside the connection (a TLS record decrypted on the send loop's
  // thread). An id that is not in the socket table is ignored.
  void requestReadTurn(const std::string &connectionId);

  // Paths that are never served as files (TLS private keys), compared by the file they name.
  void protectFile(const std::string &path);
  // True when the file with this status is one of the protected files.
  bool isProtectedFile(const struct stat &status);

  // Makes the servers of a protocol code available to createServer in every engine; replaces an
  // earlier kind of that code. HTTP (3), VORKA (6, 7), raw socket (9) and, in builds with TLS,
  // HTTPS (4) are built in.
  static void registerServerKind(int protocolCode, KXServerKind kind);
  // The same for a built-in kind: an earlier kind of that code stays.
  static void registerBuiltInServerKind(int protocolCode, KXServerKind kind);
  // The kind of a protocol code; false when there is none.
  static bool findServerKind(int protocolCode, KXServerKind &kind);

  // The layers above install their routing once for the process, before the first request
  // handler or message of theirs exists (each keeps its object for the life of the process);
  // a later call replaces nothing.
  static void installRouting(KXTransceiverRouting &routing);
  static void installRequestRouting(KXTransceiverRequestRouting &routing);
  // The installed routing; throws KXException when the layer above has installed none.
  static KXTransceiverRouting &_routing();

  // Writes "m-stack: " and the queued count of every URL hook service, in id order, on standard
  // output; answers the sum of their pending counts (queued requests and busy servers).
  std::uint64_t outstandingRequests();
  // The URL hook service of a handler and destination URL (KXXHeader::url), or none.
  std::shared_ptr<KXURLHookService> findHook(const std::string &handlerId,
                                             const std::string &destination);

  KXGavetaScheduler2 &scheduler() { return *scheduler_; }
  // For tests and diagnostics.
  std::size_t connectionCount();
  std::size_t socketCount();
  std::size_t serverCount();
  std::uint64_t receiveJobNumber();
  std::uint64_t sendJobNumber();

private:
  // The routings of the layers above reach the registries they keep in the engine.
  friend class KXTransceiverHTTPRouting;
  friend class KXTransceiverOutgoingRouting;

  KXGavetaJobParametersAndResult *_tcpReceiveLoop(KXGavetaJobParametersAndResult *parameters);
  KXGavetaJobParametersAndResult *_tcpSendLoop(KXGavetaJobParametersAndResult *parameters);
  void _housekeepingLoop();
  // The socket of a connection in the table, or none.
  std::shared_ptr<KXSocketIPvx> _socketOf(const std::string &connectionId);
  // A copy of the table entry of a connection or of a token; false when there is none.
  bool _entryOf(const std::string &connectionId, KXSocketEntry &entry);
  bool _entryOfToken(std::uint64_t token, KXSocketEntry &entry);
  // One read turn of the receive loop; false when the connection is dead.
  bool _readTurn(const KXSocketEntry &entry, std::vector<KXSocketEntry> &again);
  // The receive loop stops reading the entry while it is above its bounds; true when it stopped.
  bool _holdReading(const KXSocketEntry &entry);
  // Interest in the entry's socket: readable on the receive set; writable, once, on the send set.
  void _watchReading(const KXSocketEntry &entry, int operation);
  void _watchWriting(const KXSocketEntry &entry);
  // Hands the connection's output to the send loop, which writes what its socket takes.
  void _handToSendLoop(const KXSocketEntry &entry);
  // The send loop's turn on one connection: writes what the socket takes and watches the
  // socket for the rest.
  void _writeTurn(const KXSocketEntry &entry);
  // Waits for a loop job to end (20 ms steps) and takes its result.
  void _awaitJob(std::uint64_t jobNumber);
  static void _wake(int descriptor);
  static void _drainWake(int descriptor);
  // The outgoing-request branch of send, through the installed request routing.
  std::string _routeRequest(KXTransceiverClient &handler, std::shared_ptr<KXXHeader> message,
                            const KXServerCallback &callback, const std::string &channel);
  // Writes one line on standard output in one piece.
  static void _printLine(const std::string &text);

  std::recursive_mutex sendMutex_;
  std::map<std::string, std::shared_ptr<KXTransceiverClientRecord>> clients_;
  KXGavetaScheduler2 *scheduler_;
  KXBriefRecursiveMutex registryMutex_;
  // Looked up on every request: hashed, so that idle connections do not lengthen the look-ups.
  KXConnectionTable connections_;
  std::map<std::string, std::shared_ptr<KXTransceiverServer>> servers_;
  // URL hook services by handler id and destination URL, and by their own id.
  std::map<std::string, std::map<std::string, std::shared_ptr<KXURLHookService>>> hooksByClient_;
  std::map<std::string, std::shared_ptr<KXURLHookService>> hooks_;
  KXBriefRecursiveMutex socketTableMutex_;
  KXSocketTable socketTable_;
  std::unordered_map<std::uint64_t, KXSocketEntry> tokenTable_; // the same entries by token
  std::uint64_t nextToken_ = 1;                                 // guarded by socketTableMutex_
  // The send loop looks at every connection on its next wake-up.
  std::atomic<bool> scanForOutput_{false};
  // The receive loop's pass serves one socket only: an arrival may be worked off on its thread.
  // Used by the receive loop's thread alone.
  bool quietPass_ = false;
  std::atomic<bool> receiveRunning_{false};
  std::atomic<bool> sendRunning_{false};
  std::uint64_t sendJob_ = 0;    // guarded by socketTableMutex_
  std::uint64_t receiveJob_ = 0; // guarded by socketTableMutex_
  bool ioStopped_ = false;       // guarded by socketTableMutex_: no loop is started any more
  // Connections that asked for a read turn without socket readiness; taken by the receive loop.
  std::mutex readTurnMutex_;
  std::vector<std::string> readTurnRequests_;
  // Tokens of connections whose output another thread handed to the send loop: written on its
  // next wake-up without asking the kernel for readiness first. One wake-up per empty queue.
  std::mutex writeTurnMutex_;
  std::vector<std::uint64_t> writeTurnRequests_;
  // eventfd descriptors on which the loops wait beside their sockets, and the loops' epoll sets.
  int receiveWake_ = -1;
  int sendWake_ = -1;
  int receiveSet_ = -1;
  int sendSet_ = -1;
  std::string housekeepingChannel_;
  std::atomic<bool> running_{true};
  std::mutex housekeepingWaitMutex_;
  std::condition_variable housekeepingWait_;
  std::thread housekeepingThread_;
  KXProtectedFiles protectedFiles_;
};
