// KXVorkaApplication2, the application object, and KXServerEndpoint_t, one endpoint it serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
// releases before it starts a browser. The page-context registry is guarded by a recursive mutex
// that DispatchToKontext holds while a context handles a request, so a context may call back into
// the application on the same thread.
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
  // Deletes the registered contexts, then stops the engine (every server reports event 2) and
  // last the scheduler, waiting for their jobs.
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
  // The page-context factory hook; this application makes none and answers null.
  KXHTMLKontextN *CreateKontext(const std::string &name) override;
  // Stores the context under its Name(), replacing an entry of that name; the application owns it
  // from then on. A replaced context is not deleted: it goes back to the caller. Null changes
  // nothing. Answers the argument.
  virtual KXHTMLKontextN *RegisterKontext(KXHTMLKontextN *context);
  // The prefix followed by 18 random digits (KXSecureId), so that a context name made here
  // cannot be guessed from another.
  virtual std::string MakeId(const std::string &prefix);
  virtual KXPersistentAppStorage *Storage();
  // Starts a browser on scheme://address:port; an empty address with port 0 means the first
  // endpoint. Prints "please, open document at " and the URL when no launch could be queued.
  virtual void OpenDocumentInBrowser(std::string address, int port, const std::string &scheme);
  virtual bool HasKontext(const std::string &name);
  // Under the registry mutex: the context of that id handles the request; when the answer then
  // names this context to close with a replacement, the replacement takes its entry. An unknown id
  // leaves the answer untouched.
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
  std::recursive_mutex contextMutex_;
  std::map<std::string, KXHTMLKontextN *> contexts_; // owned; deleted in the destructor
  KXTransceiver transceiver_;
};
