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
  // The entry's number in its loop's readiness sets; never reused.
  std::uint64_t token = 0;
  // The socket loop that serves the connection.
  std::size_t loop = 0;
  // The registered server that owns the connection, found once when it was entered.
  std::weak_ptr<KXTransceiverServer> owner;
};

// One socket loop: a thread (a scheduler job) with its own epoll sets and its own connections.
// It reads, works off and writes the requests of its connections; other threads reach it through
// its request lists and its wake-up descriptor. Used by the engine alone.
struct KXSocketLoop {
  std::size_t index = 0;
  // The read set holds the wake-up descriptor (token 0), the write set (token 1) and the
  // sockets; the write set holds sockets whose output waits for them, armed once per wait.
  int readSet = -1;
  int writeSet = -1;
  int wake = -1;
  std::uint64_t job = 0; // guarded by the engine's socket-table mutex
  std::atomic<bool> running{false};
  KXBriefMutex tableMutex;
  std::unordered_map<std::uint64_t, KXSocketEntry> tokens; // guarded by tableMutex
  // Tokens of connections that asked for a read turn without socket readiness, and of
  // connections whose output another thread handed over; guarded by requestMutex.
  std::mutex requestMutex;
  std::vector<std::uint64_t> readTurnRequests;
  std::vector<std::uint64_t> writeTurnRequests;
  // The loop looks at every connection of its own for output on its next wake-up.
  std::atomic<bool> scanForOutput{false};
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
// runs several socket loops, by default one per usable processor (scheduler jobs that all start
// with the first connection). Each loop has its own epoll sets with a wake-up descriptor and its
// own connections (a connection's loop follows from a hash of its id, the same hash that gives
// its server lane): a socket is entered once and its interest changes only when its state does,
// so idle connections cost nothing per request; a socket is watched for writing only while
// output waits that it did not take at once. A request read by a loop is worked off and answered
// on that loop's thread, without a lock that other loops take, unless its server's lane is busy
// with earlier work of the connection. Besides the loops it runs a housekeeping thread that closes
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
  // `loopCount` socket loops; 0 makes one per processor the process may run on.
  explicit KXTransceiver(KXGavetaScheduler2 &scheduler, std::size_t loopCount = 0);
  KXTransceiver(const KXTransceiver &) = delete;
  KXTransceiver &operator=(const KXTransceiver &) = delete;
  // Stops the housekeeping thread and the socket loops and waits for them, then releases servers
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

  // Empty pointers for unknown ids. A thread that found a handler finds it again without the
  // registry lock until a handler registers or leaves.
  std::shared_ptr<KXTransceiverClient> findClient(const std::string &handlerId);
  std::shared_ptr<KXTransceiverConnection> findConnection(const std::string &connectionId);
  // Registers a server (it joins the housekeeping channel); an empty pointer does nothing.
  void addServer(std::shared_ptr<KXTransceiverServer> server);
  void removeServer(const std::string &serverId);
  // The server leaves its current channel and its notify target hears of it (kind 5, "ctask").
  void leaveChannelOf(const std::string &serverId);
  // Writes the "logging" value of an event 7 and a line end on standard output, in one piece; a
  // socket loop writes the lines of one pass together before it waits again.
  void printLogMessage(const KXServerCallback_t &event);

  // Enters a connection and its socket into the socket table and its loop, and starts the loop
  // jobs with the first one. Answers the connection's job id. Throws KXException "socket and
  // connection must be defined" when either is empty.
  std::string _addTCPSocket(std::shared_ptr<KXSocketIPvx> &socket,
                            std::shared_ptr<KXTransceiverConnection> connection);
  // Removes a connection from the socket table and the registry and posts kind 2 to its notify
  // target, its owner and itself. An unknown id does nothing.
  void _removeTCPSocket(std::string connectionId);
  // Stops the loops and empties the socket table without posting anything.
  void _stopIO();
  // Has every loop look at each of its connections for output or a wish for a writable turn.
  void notifySendLoop();
  // Output was queued on the connection (or it wants a writable turn): with `writeNow`, a
  // connection is written at once from the calling thread as far as its socket takes it when
  // that thread is the connection's loop or the connection allows writes from any thread; its
  // loop watches the socket for whatever is left. An id not in the socket table is ignored.
  void notifyOutput(const std::string &connectionId, bool writeNow = false);
  // Reads a connection again that the receive loop stopped reading at its bounds.
  void resumeReading(const std::string &connectionId);
  // Bytes arrived on a connection: a registered server that owns it is told at once (its
  // signalData, as the data-arrived message would); any other owner gets the message (kind 8)
  // on the bus.
  // `fromReceiveLoop`: the connection's loop read the bytes in its read turn; the server may then
  // work them off on that thread (signalArrival), unless the thread is working off a request
  // already.
  void announceArrival(const std::string &ownerId, const std::string &connectionId,
                       bool fromReceiveLoop);
  // Asks the connection's loop for a read turn without waiting for its socket, because received
  // bytes wait inside the connection (a TLS record decrypted in a write turn). An id that is not
  // in the socket table is ignored.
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
  // The first loop's job number, which reads and writes; 0 before the first connection.
  std::uint64_t receiveJobNumber();
  std::uint64_t sendJobNumber();
  std::size_t loopCount() const { return loops_.size(); }
  // The loop that serves a connection of this id.
  std::size_t loopIndexOf(const std::string &connectionId) const;
  // The index of the socket loop the calling thread runs, or -1 on any other thread.
  static int currentLoopIndex();

private:
  // The routings of the layers above reach the registries they keep in the engine.
  friend class KXTransceiverHTTPRouting;
  friend class KXTransceiverOutgoingRouting;

  KXGavetaJobParametersAndResult *_socketLoop(KXSocketLoop &loop,
                                              KXGavetaJobParametersAndResult *parameters);
  // The loop's write turns: the connections other threads handed over, the sockets its write
  // set reports, and with scanForOutput every connection of the loop.
  void _serveHandedWrites(KXSocketLoop &loop, std::vector<std::uint64_t> &handed);
  void _serveWriteSet(KXSocketLoop &loop, std::vector<std::string> &dead);
  // The entry of the connection the calling loop thread is serving, when it has this id.
  const KXSocketEntry *_currentEntry(const std::string &connectionId) const;
  // That entry, or else a copy of the table's entry in `copy`; null when the id has none.
  const KXSocketEntry *_findEntry(const std::string &connectionId, KXSocketEntry &copy);
  // Works an arrival off on the loop's thread, unless the thread is working one off already.
  void _workOffArrival(KXTransceiverServer &server, const std::string &connectionId);
  void _housekeepingLoop();
  // The socket of a connection in the table, or none.
  std::shared_ptr<KXSocketIPvx> _socketOf(const std::string &connectionId);
  // A copy of the table entry of a connection or of a token; false when there is none.
  bool _entryOf(const std::string &connectionId, KXSocketEntry &entry);
  static bool _entryOfToken(KXSocketLoop &loop, std::uint64_t token, KXSocketEntry &entry);
  // One read turn of the receive loop; false when the connection is dead.
  bool _readTurn(const KXSocketEntry &entry, std::vector<KXSocketEntry> &again);
  // The receive loop stops reading the entry while it is above its bounds; true when it stopped.
  bool _holdReading(const KXSocketEntry &entry);
  // Interest in the entry's socket: readable on its loop's read set; writable, once, on its
  // write set.
  void _watchReading(const KXSocketEntry &entry, int operation);
  void _watchWriting(const KXSocketEntry &entry);
  // Hands the connection's output to its loop, which writes what its socket takes.
  void _handToLoop(const KXSocketEntry &entry);
  // A loop's write turn on one connection: writes what the socket takes and watches the socket
  // for the rest.
  void _writeTurn(const KXSocketEntry &entry);
  // Waits for a loop job to end (20 ms steps) and takes its result.
  void _awaitJob(std::uint64_t jobNumber);
  static void _wake(int descriptor);
  static void _drainWake(int descriptor);
  // The server and connection an answer goes back to (empty when gone); false when the handler
  // is not registered. The loop serving the connection knows both without the registry lock.
  bool _findAnswerRoute(const std::string &handlerId, const std::string &serverId,
                        const std::string &connectionId,
                        std::shared_ptr<KXTransceiverServer> &server,
                        std::shared_ptr<KXTransceiverConnection> &connection);
  // Whether the handler is registered; remembered per thread like findClient.
  bool _knowsClient(const std::string &handlerId);
  // A handler registers or leaves: what threads remember of the handlers is void.
  void _clientsChanged() { clientsGeneration_.fetch_add(1); }
  // The outgoing-request branch of send, through the installed request routing.
  std::string _routeRequest(KXTransceiverClient &handler, std::shared_ptr<KXXHeader> message,
                            const KXServerCallback &callback, const std::string &channel);
  // Writes one line on standard output in one piece.
  static void _printLine(const std::string &text);
  // On a socket loop's thread: keeps the line for the loop to write at the end of its pass
  // (true); elsewhere false.
  static bool _gatherLogLine(const std::string &text);
  // Writes the lines a loop's thread gathered, in their order, in one piece.
  static void _writeGatheredLog();

  // Tells this engine from every other one, for what threads remember of its handlers.
  const std::uint64_t serial_;
  std::atomic<std::uint64_t> clientsGeneration_{1};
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
  // Tokens 0 and 1 name a loop's wake-up descriptor and write set.
  std::uint64_t nextToken_ = 2; // guarded by socketTableMutex_
  bool loopsStarted_ = false;   // guarded by socketTableMutex_
  bool ioStopped_ = false;      // guarded by socketTableMutex_: no loop is started any more
  std::vector<std::unique_ptr<KXSocketLoop>> loops_;
  std::string housekeepingChannel_;
  std::atomic<bool> running_{true};
  std::mutex housekeepingWaitMutex_;
  std::condition_variable housekeepingWait_;
  std::thread housekeepingThread_;
  KXProtectedFiles protectedFiles_;
};
