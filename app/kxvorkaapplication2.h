// KXVorkaApplication2, the application object, and KXServerEndpoint_t, one endpoint it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/kxbrowserlauncher.h"
#include "app/kxhtmlkontextn.h"
#include "core/kxgavetascheduler2.h"
#include "http/kxtransceiverclient.h"
#include "net/kxtransceiver.h"

class KXPersistentAppStorage;

// One server endpoint: where to listen, the protocol code (kProtocolHTTP, kProtocolHTTPS), the
// endpoint's own options (the HTTPS endpoint holds "cacertificate" and "privatekey") and the
// request handler that serves it, empty until the application's Run sets it. A copy never shares
// the handler of the endpoint it was made from: copies start without one; a move hands it over.
struct KXServerEndpoint_t {
  KXServerEndpoint_t(std::string address, std::uint32_t port, std::int32_t protocol);
  KXServerEndpoint_t(std::string address, std::uint32_t port, std::int32_t protocol,
                     std::map<std::string, std::string> options);
  KXServerEndpoint_t(const KXServerEndpoint_t &other);
  KXServerEndpoint_t &operator=(const KXServerEndpoint_t &other);
  KXServerEndpoint_t(KXServerEndpoint_t &&other) noexcept = default;
  KXServerEndpoint_t &operator=(KXServerEndpoint_t &&other) noexcept = default;
  ~KXServerEndpoint_t();

  std::string address;
  std::uint32_t port;
  std::int32_t protocol;
  std::map<std::string, std::string> options;
  std::shared_ptr<KXTransceiverClient> client;
};

// The application object: it holds the scheduler, the browser launcher and the web-server engine
// by value, keeps its endpoints and options (the settings map of the start-up), owns the
// registered page contexts, and is the gateway through which the request handlers reach page
// contexts and named resources. Run opens one server per endpoint; the server-event handler prints
// the access-log lines and records where each server listens.
//
// Threads: the constructor, Run and the destructor run on the main thread; OnServerEvent on
// whichever thread reports an event, several at once. The options are guarded by their own mutex,
// which OnServerEvent takes after the engine's registry lock (event 1 arrives under it) and
// releases before it starts a browser. The page-context registry has a mutex of its own, held only
// while the registry is looked at or changed, never while a context runs: a context handles a
// request under its own lock (KXHTMLKontextN::Mutex), so that the requests of one context come one
// at a time while different contexts handle theirs at once, and a handler may call back into the
// application. A context is deleted only once no request uses it.
//
// Contexts that CreateKontext makes for visitors of the command URL (asked for by the request
// handlers of the servers that Run opens) are visitor contexts: each ends once it has had no
// request for the idle time, the setting "_app_context_idleseconds" (whole seconds, 600 when
// absent or not a positive number). An ended context leaves the registry and is deleted; a request
// for it is answered as one for an unknown id. A thread of the application ends them while it
// has visitor contexts; it sleeps until the next one is due. Contexts that the program registers
// itself stay until the application goes.
//
// Members are declared so that the engine goes first at destruction: its servers report their last
// events while the options and the registry still exist. The scheduler goes last.
class KXVorkaApplication2 : public KXTransceiverApplication {
public:
  // Starts the engine's housekeeping thread; no server exists until Run. The private key files
  // (an endpoint's "privatekey" option, "privkey.pem" for an HTTPS endpoint without one, and a
  // "privatekey" option of the application) are refused from here on. The storage is not owned
  // and must outlive the application.
  KXVorkaApplication2(KXPersistentAppStorage *storage,
                      const std::vector<KXServerEndpoint_t> &endpoints,
                      const std::map<std::string, std::string> &options);
  KXVorkaApplication2(const KXVorkaApplication2 &) = delete;
  KXVorkaApplication2 &operator=(const KXVorkaApplication2 &) = delete;
  // Deletes the registered contexts once the requests using them are done, then stops the engine
  // (every server reports event 2) and last the scheduler, waiting for their jobs.
  ~KXVorkaApplication2() override;

  // Called right before Run and when the front end quits; do nothing.
  virtual void PrepareRun();
  // For each endpoint in order: a request handler with a copy of the options, registered with the
  // engine, asked to open the endpoint's server. Returns once every server has been asked to open.
  // A TLS endpoint whose server cannot be made (certificate or key not loaded) is skipped: the
  // failure and the files tried go to standard error and the other endpoints are served. Any
  // other failure to make a server passes on as an exception; servers opened before stay open.
  virtual void Run();
  virtual void Stop();
  // The page-context factory hook; this application makes none and answers null. A context made
  // here for a request to the command URL is a visitor context (see above): the application owns
  // it, and registers it under its Name() unless it is registered already. A context that was
  // registered before the call is not a visitor context.
  KXHTMLKontextN *CreateKontext(const std::string &name) override;
  // Stores the context under its Name(), replacing an entry of that name; the application owns it
  // from then on. A replaced context that no other name holds is not deleted: it goes back to the
  // caller once no request uses it (at once when the caller is handling a request of it). Null
  // changes nothing. Answers the argument.
  virtual KXHTMLKontextN *RegisterKontext(KXHTMLKontextN *context);
  // The prefix followed by 18 random digits (KXSecureId), so that a context name made here
  // cannot be guessed from another.
  virtual std::string MakeId(const std::string &prefix);
  virtual KXPersistentAppStorage *Storage();
  // Starts a browser on scheme://address:port; an empty address with port 0 means the first
  // endpoint. Prints "please, open document at " and the URL when no launch could be queued.
  virtual void OpenDocumentInBrowser(std::string address, int port, const std::string &scheme);
  // False for an unknown name and for a visitor context that has ended.
  virtual bool HasKontext(const std::string &name);
  // The context of that id handles the request under its own lock; when the answer then names
  // this context to close with a replacement, the replacement takes its entry (a visitor
  // context's replacement is a visitor context too) and the closed context is deleted once no
  // request uses it and no other name holds it. An unknown id, or the id of an ended visitor
  // context, leaves the answer untouched. The handler's exceptions pass on.
  void DispatchToKontext(const std::string &contextId, KXXHeader &request,
                         KXXResponseHeader &response, const std::string &command) override;
  // Whether the storage's resource map holds the name; the request is not read.
  bool HasResource(const std::string &name, KXXHeader &request) override;
  // Appends the named resource's content to the answer's body (status 200, complete); an unknown
  // name appends nothing. Always true. No content type is set.
  bool SendResource(const std::string &name, KXXResponseHeader &response) override;
  virtual KXTransceiver &Transceiver();
  virtual KXGavetaScheduler2 &Scheduler();
  // A copy taken under the options mutex.
  virtual std::map<std::string, std::string> CopyOptions();

  // The server-event handler of every server opened by Run: prints the access-log line of event 7
  // and, for event 4 (listening), records "tcp_port_http"/"tcp_address_http" or the "_https" pair
  // and starts a browser on the HTTP address unless "no_browser_popup" is set. Always true.
  bool OnServerEvent(KXServerCallback_t &event);
  // The endpoints as Run serves them (each with its handler once Run has set it).
  const std::vector<KXServerEndpoint_t> &Endpoints() const { return endpoints_; }

private:
  class Gateway;
  class NewKontextDoor;
  // What the registry knows of one owned context.
  struct KontextRecord {
    std::vector<std::string> names; // its registry entries
    std::size_t requests = 0;       // requests under way (counted from their look-up)
    bool visitor = false;
    // Given back to the caller of RegisterKontext: the record waits for the requests under way
    // and goes without deleting the context.
    bool handedBack = false;
    std::uint64_t since = 0; // the registration count when the record was made
    std::chrono::steady_clock::time_point lastUse;
  };
  using KontextList = std::vector<KXHTMLKontextN *>;

  // For the request handlers: CreateKontext, made a visitor context, behind a door that handles
  // the new context's first request like DispatchToKontext does. Null when none was made.
  KXTransceiverKontext *_newVisitorKontext(const std::string &name);
  // The request of a new context, under the context's lock; the request was counted already.
  void _handleNewKontextRequest(KXHTMLKontextN *context, KXXHeader &request,
                                KXXResponseHeader &response, const std::string &command);
  // The context registered under the name, counted as used by one more request; null for none.
  KXHTMLKontextN *_takeForRequest(const std::string &name);
  // The end of a request counted by _takeForRequest or _newVisitorKontext.
  void _releaseRequest(KXHTMLKontextN *context);
  // Ends the counted request of a context when it goes.
  struct CountedRequest {
    KXVorkaApplication2 &application;
    KXHTMLKontextN *context;
    ~CountedRequest() { application._releaseRequest(context); }
  };
  // The context handles the request under its own lock.
  static void _dispatchLocked(KXHTMLKontextN *context, KXXHeader &request,
                              KXXResponseHeader &response, const std::string &command);
  // The answer closed the context registered under the id: the replacement takes its entry.
  void _replaceClosedKontext(const std::string &contextId, KXHTMLKontextN *replacement);
  // With the registry mutex held. Puts the context under the name in its record (made when
  // missing); answers the context the name held before, null when none.
  KXHTMLKontextN *_nameNL(const std::string &name, KXHTMLKontextN *context,
                          std::chrono::steady_clock::time_point now);
  // With the registry mutex held. The record loses the name; a record without names and
  // requests goes, its context into `doomed` unless it was handed back.
  void _unnameNL(KXHTMLKontextN *context, const std::string &name, KontextList &doomed);
  // With the registry mutex held. Takes the names of a visitor context whose idle time has passed
  // (true then).
  bool _endIfIdleNL(KXHTMLKontextN *context, std::chrono::steady_clock::time_point now,
                    KontextList &doomed);
  // Deletes the contexts without the registry mutex held, which `lock` holds on entry and exit.
  void _deleteKontexts(KontextList &doomed, std::unique_lock<std::mutex> &lock);
  // The thread that ends idle visitor contexts.
  void _endIdleKontexts();

  KXServerCallback _makeServerCallback();
  // The endpoint's private key file: its "privatekey" option, else "privkey.pem" for HTTPS, else
  // "".
  static std::string _privateKeyFile(const KXServerEndpoint_t &endpoint);
  void _launchBrowser(const std::string &url);

  KXGavetaScheduler2 scheduler_;
  KXIntention intention_;
  KXPersistentAppStorage *storage_;
  std::vector<KXServerEndpoint_t> endpoints_;
  std::mutex optionsMutex_;
  std::map<std::string, std::string> options_;
  const std::chrono::seconds idleTime_;
  std::mutex contextMutex_;
  std::condition_variable contextsChanged_; // a request ended, a record or a deletion went
  std::condition_variable sweepWakeUp_;     // a visitor context came, or the application goes
  std::map<std::string, KXHTMLKontextN *> contexts_;  // name to context
  std::map<KXHTMLKontextN *, KontextRecord> records_; // the owned contexts
  std::uint64_t registrations_ = 0;
  std::size_t deletions_ = 0; // contexts being deleted outside the mutex
  bool closing_ = false;
  bool visitorCame_ = false;
  std::thread sweeper_;
  std::unique_ptr<Gateway> gateway_; // the application as the request handlers see it
  KXTransceiver transceiver_;
};
