// KXVorkaApplication2: opening the endpoints, server events, page contexts and resources.
#include "app/kxvorkaapplication2.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/kxpersistentappstorage.h"
#include "app/kxsecureid.h"
#include "core/kxexception.h"

namespace {

constexpr const char *kDefaultCertificate = "cacert.pem";
constexpr const char *kDefaultPrivateKey = "privkey.pem";
constexpr const char *kBrowserMimeType = "text/html";
constexpr const char *kIdleTimeSetting = "_app_context_idleseconds";
constexpr std::chrono::seconds kDefaultIdleTime{600};
// No idle time beyond this is taken (ten years), so that the clock's sums cannot overflow.
constexpr std::chrono::seconds::rep kLongestIdleSeconds = 315360000;
// The least pause between two looks for idle contexts: many contexts ending one after another
// cost one look over the registry a second.
constexpr std::chrono::seconds kSweepPause{1};

using Clock = std::chrono::steady_clock;

std::chrono::seconds idleTimeSetting(const std::map<std::string, std::string> &options) {
  const auto found = options.find(kIdleTimeSetting);
  if (found == options.end() || found->second.empty() || found->second.size() > 9)
    return kDefaultIdleTime;
  std::chrono::seconds::rep seconds = 0;
  for (char digit : found->second) {
    if (digit < '0' || digit > '9')
      return kDefaultIdleTime;
    seconds = seconds * 10 + (digit - '0');
  }
  if (seconds <= 0 || seconds > kLongestIdleSeconds)
    return kDefaultIdleTime;
  return std::chrono::seconds(seconds);
}

// The contexts whose requests this thread is handling, innermost last.
thread_local std::vector<const KXHTMLKontextN *> contextsInHand;

class InHand {
public:
  explicit InHand(const KXHTMLKontextN *context) { contextsInHand.push_back(context); }
  InHand(const InHand &) = delete;
  InHand &operator=(const InHand &) = delete;
  ~InHand() { contextsInHand.pop_back(); }
};

bool isInHand(const KXHTMLKontextN *context) {
  return std::find(contextsInHand.begin(), contextsInHand.end(), context) != contextsInHand.end();
}

// Uses find because operator[] would insert the key. A missing key and one with an empty value
// look the same to the caller.
std::string valueOrEmpty(const std::map<std::string, std::string> &values, const std::string &key) {
  auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

} // namespace

KXServerEndpoint_t::KXServerEndpoint_t(std::string address, std::uint32_t port,
                                       std::int32_t protocol)
    : address(std::move(address)), port(port), protocol(protocol) {}

KXServerEndpoint_t::KXServerEndpoint_t(std::string address, std::uint32_t port,
                                       std::int32_t protocol,
                                       std::map<std::string, std::string> options)
    : address(std::move(address)), port(port), protocol(protocol), options(std::move(options)) {}

// client is left out of the initialiser list and so starts null. The application copies its
// endpoint vector this way, so the handlers Run sets land in endpoints_ and not in the caller's
// list.
KXServerEndpoint_t::KXServerEndpoint_t(const KXServerEndpoint_t &other)
    : address(other.address), port(other.port), protocol(other.protocol), options(other.options) {}

KXServerEndpoint_t &KXServerEndpoint_t::operator=(const KXServerEndpoint_t &other) {
  // Without this test a self-assignment would reach client.reset() and lose the endpoint's own
  // handler.
  if (this == &other)
    return *this;
  address = other.address;
  port = other.port;
  protocol = other.protocol;
  options = other.options;
  // The handler held so far was made for the overwritten address and port.
  client.reset();
  return *this;
}

KXServerEndpoint_t::~KXServerEndpoint_t() = default;

// The application as the request handlers of its servers see it: the application's own
// operations, except that a context made for a visitor becomes a visitor context.
class KXVorkaApplication2::Gateway : public KXTransceiverApplication {
public:
  explicit Gateway(KXVorkaApplication2 &application) : application_(application) {}

  KXTransceiverKontext *CreateKontext(const std::string &name) override {
    return application_._newVisitorKontext(name);
  }
  void DispatchToKontext(const std::string &contextId, KXXHeader &request,
                         KXXResponseHeader &response, const std::string &command) override {
    application_.DispatchToKontext(contextId, request, response, command);
  }
  bool HasResource(const std::string &name, KXXHeader &request) override {
    return application_.HasResource(name, request);
  }
  bool SendResource(const std::string &name, KXXResponseHeader &response) override {
    return application_.SendResource(name, response);
  }

private:
  KXVorkaApplication2 &application_;
};

// What the request handler gets for a new context: one per thread, used for the request that
// follows at once on the same thread. It hands the request to the application, which handles it
// under the context's lock and then lets the context go.
class KXVorkaApplication2::NewKontextDoor : public KXTransceiverKontext {
public:
  void open(KXVorkaApplication2 *application, KXHTMLKontextN *context) {
    application_ = application;
    context_ = context;
  }
  void DispatchRequest(KXXHeader &request, KXXResponseHeader &response,
                       const std::string &command) override {
    KXVorkaApplication2 *application = application_;
    KXHTMLKontextN *context = context_;
    application_ = nullptr;
    context_ = nullptr;
    if (application != nullptr)
      application->_handleNewKontextRequest(context, request, response, command);
  }

private:
  KXVorkaApplication2 *application_ = nullptr;
  KXHTMLKontextN *context_ = nullptr;
};

KXVorkaApplication2::KXVorkaApplication2(KXPersistentAppStorage *storage,
                                         const std::vector<KXServerEndpoint_t> &endpoints,
                                         const std::map<std::string, std::string> &options)
    : intention_(&scheduler_), storage_(storage), endpoints_(endpoints), options_(options),
      idleTime_(idleTimeSetting(options)), gateway_(std::make_unique<Gateway>(*this)),
      transceiver_(scheduler_) {
  // The TLS keys are never served, from before any endpoint listens and whether or not the
  // endpoint holding them is ever made.
  const auto option = options_.find("privatekey");
  if (option != options_.end())
    transceiver_.protectFile(option->second);
  for (const KXServerEndpoint_t &endpoint : endpoints_)
    transceiver_.protectFile(_privateKeyFile(endpoint));
}

KXVorkaApplication2::~KXVorkaApplication2() {
  std::unique_lock<std::mutex> contextLock(contextMutex_);
  closing_ = true;
  sweepWakeUp_.notify_all();
  if (sweeper_.joinable()) {
    contextLock.unlock();
    sweeper_.join();
    contextLock.lock();
  }
  // Each context once, however many names it has; a context a request still uses is deleted by
  // that request when it ends.
  contexts_.clear();
  KontextList doomed;
  for (auto record = records_.begin(); record != records_.end();) {
    record->second.names.clear();
    if (record->second.requests != 0) {
      ++record;
      continue;
    }
    if (!record->second.handedBack)
      doomed.push_back(record->first);
    record = records_.erase(record);
  }
  _deleteKontexts(doomed, contextLock);
  contextsChanged_.wait(contextLock, [this] { return records_.empty() && deletions_ == 0; });
}

void KXVorkaApplication2::PrepareRun() {}

void KXVorkaApplication2::Stop() {}

void KXVorkaApplication2::Run() {
  for (KXServerEndpoint_t &endpoint : endpoints_) {
    auto client =
        std::make_shared<KXTransceiverClient>(_makeServerCallback(), CopyOptions(), gateway_.get());
    endpoint.client = transceiver_.registerClient(std::move(client));
    if (!endpoint.client)
      continue;
    auto header = std::make_shared<KXXServerHeader>(endpoint.protocol, true);
    header->setSetting("tcp_port", std::to_string(endpoint.port));
    header->setSetting("tcp_address", endpoint.address);
    if (endpoint.protocol != kProtocolHTTPS) {
      endpoint.client->openServer(header);
      continue;
    }
    auto certificate = endpoint.options.find("cacertificate");
    const std::string certificateFile =
        certificate == endpoint.options.end() ? kDefaultCertificate : certificate->second;
    const std::string privateKeyFile = _privateKeyFile(endpoint);
    header->setSetting("cacertificate", certificateFile);
    header->setSetting("privatekey", privateKeyFile);
#if VORKATWO_WITH_TLS
    try {
      endpoint.client->openServer(header);
    } catch (const KXException_SSL &failure) {
      // Without its certificate and key the HTTPS endpoint cannot serve; the HTTP endpoint still
      // can. Other failures pass on.
      std::ostringstream message;
      message << failure.what() << "\n";
      // Which file is at fault, and why.
      if (!failure.detail().empty())
        message << failure.detail() << "\n";
      message << "HTTPS endpoint " << endpoint.address << ":" << endpoint.port
              << " not served; certificate file \"" << certificateFile << "\", private key file \""
              << privateKeyFile << "\"\n";
      std::cerr << message.str() << std::flush;
    }
#else
    // This build has no TLS: the engine only says so and makes no server.
    endpoint.client->openServer(header);
#endif
  }
}

// Asked by both the constructor and Run, so the file that is protected is the one that is later
// loaded. Change the default here only, or the two could drift apart.
std::string KXVorkaApplication2::_privateKeyFile(const KXServerEndpoint_t &endpoint) {
  const auto privateKey = endpoint.options.find("privatekey");
  if (privateKey != endpoint.options.end())
    return privateKey->second;
  return endpoint.protocol == kProtocolHTTPS ? kDefaultPrivateKey : std::string();
}

KXHTMLKontextN *KXVorkaApplication2::CreateKontext(const std::string &) { return nullptr; }

KXHTMLKontextN *KXVorkaApplication2::RegisterKontext(KXHTMLKontextN *context) {
  if (context == nullptr)
    return context;
  const std::string name = context->Name();
  std::unique_lock<std::mutex> contextLock(contextMutex_);
  KXHTMLKontextN *replaced = _nameNL(name, context, Clock::now());
  if (replaced == nullptr)
    return context;
  auto former = records_.find(replaced);
  former->second.names.erase(
      std::find(former->second.names.begin(), former->second.names.end(), name));
  if (!former->second.names.empty())
    return context;
  // No name holds the replaced context any more: it goes back to the caller, as soon as the
  // requests using it are done. A request of it that this thread is handling cannot end first:
  // its record goes when that request ends.
  former->second.handedBack = true;
  if (!isInHand(replaced)) {
    contextsChanged_.wait(contextLock, [&] {
      const auto record = records_.find(replaced);
      return record == records_.end() || record->second.requests == 0 || !record->second.handedBack;
    });
  }
  former = records_.find(replaced);
  if (former != records_.end() && former->second.handedBack && former->second.requests == 0)
    records_.erase(former);
  return context;
}

KXHTMLKontextN *KXVorkaApplication2::_nameNL(const std::string &name, KXHTMLKontextN *context,
                                             Clock::time_point now) {
  KXHTMLKontextN *&entry = contexts_[name];
  KXHTMLKontextN *replaced = entry == context ? nullptr : entry;
  if (entry == context)
    return nullptr;
  entry = context;
  auto record = records_.find(context);
  if (record == records_.end()) {
    record = records_.emplace(context, KontextRecord{}).first;
    record->second.since = ++registrations_;
    record->second.lastUse = now;
  }
  record->second.handedBack = false;
  record->second.names.push_back(name);
  return replaced;
}

void KXVorkaApplication2::_unnameNL(KXHTMLKontextN *context, const std::string &name,
                                    KontextList &doomed) {
  auto record = records_.find(context);
  if (record == records_.end())
    return;
  std::vector<std::string> &names = record->second.names;
  const auto held = std::find(names.begin(), names.end(), name);
  if (held != names.end())
    names.erase(held);
  if (!names.empty() || record->second.requests != 0)
    return;
  if (!record->second.handedBack)
    doomed.push_back(context);
  records_.erase(record);
}

bool KXVorkaApplication2::_endIfIdleNL(KXHTMLKontextN *context, Clock::time_point now,
                                       KontextList &doomed) {
  auto record = records_.find(context);
  if (record == records_.end())
    return false;
  const KontextRecord &state = record->second;
  if (!state.visitor || state.requests != 0 || state.names.empty() ||
      now - state.lastUse < idleTime_)
    return false;
  const std::vector<std::string> names = state.names;
  for (const std::string &name : names) {
    contexts_.erase(name);
    _unnameNL(context, name, doomed);
  }
  return true;
}

void KXVorkaApplication2::_deleteKontexts(KontextList &doomed, std::unique_lock<std::mutex> &lock) {
  if (doomed.empty())
    return;
  deletions_ += doomed.size();
  lock.unlock();
  for (KXHTMLKontextN *context : doomed)
    delete context;
  lock.lock();
  deletions_ -= doomed.size();
  doomed.clear();
  contextsChanged_.notify_all();
}

KXHTMLKontextN *KXVorkaApplication2::_takeForRequest(const std::string &name) {
  std::unique_lock<std::mutex> contextLock(contextMutex_);
  const auto found = contexts_.find(name);
  if (found == contexts_.end())
    return nullptr;
  KXHTMLKontextN *context = found->second;
  const Clock::time_point now = Clock::now();
  KontextList doomed;
  if (_endIfIdleNL(context, now, doomed)) {
    _deleteKontexts(doomed, contextLock);
    return nullptr;
  }
  KontextRecord &record = records_.at(context);
  ++record.requests;
  record.lastUse = now;
  return context;
}

void KXVorkaApplication2::_releaseRequest(KXHTMLKontextN *context) {
  std::unique_lock<std::mutex> contextLock(contextMutex_);
  auto record = records_.find(context);
  if (record == records_.end())
    return;
  --record->second.requests;
  record->second.lastUse = Clock::now();
  KontextList doomed;
  if (record->second.requests == 0 && record->second.names.empty()) {
    if (!record->second.handedBack)
      doomed.push_back(context);
    records_.erase(record);
  }
  contextsChanged_.notify_all();
  _deleteKontexts(doomed, contextLock);
}

void KXVorkaApplication2::_replaceClosedKontext(const std::string &contextId,
                                                KXHTMLKontextN *replacement) {
  std::unique_lock<std::mutex> contextLock(contextMutex_);
  // The handler may have registered or replaced contexts meanwhile: the entry is looked up again.
  const auto found = contexts_.find(contextId);
  if (found == contexts_.end() || found->second == replacement)
    return;
  KXHTMLKontextN *closed = found->second;
  const bool visitor = records_.at(closed).visitor;
  const bool known = records_.count(replacement) != 0;
  _nameNL(contextId, replacement, Clock::now());
  if (!known)
    records_.at(replacement).visitor = visitor;
  KontextList doomed;
  _unnameNL(closed, contextId, doomed);
  _deleteKontexts(doomed, contextLock);
}

KXTransceiverKontext *KXVorkaApplication2::_newVisitorKontext(const std::string &name) {
  std::uint64_t registeredBefore = 0;
  {
    std::lock_guard<std::mutex> contextLock(contextMutex_);
    if (closing_)
      return nullptr;
    registeredBefore = registrations_;
  }
  KXHTMLKontextN *context = CreateKontext(name);
  if (context == nullptr)
    return nullptr;
  const std::string contextName = context->Name();
  {
    std::lock_guard<std::mutex> contextLock(contextMutex_);
    const Clock::time_point now = Clock::now();
    auto record = records_.find(context);
    if (record == records_.end() || record->second.names.empty()) {
      _nameNL(contextName, context, now);
      record = records_.find(context);
    }
    // A context registered before the call is the program's own.
    if (record->second.since > registeredBefore && !record->second.visitor) {
      record->second.visitor = true;
      visitorCame_ = true;
      if (!sweeper_.joinable()) {
        try {
          sweeper_ = std::thread([this] { _endIdleKontexts(); });
        } catch (const std::system_error &) {
          // Without the thread an idle visitor context still ends when it is next asked for.
        }
      }
      sweepWakeUp_.notify_all();
    }
    ++record->second.requests;
    record->second.lastUse = now;
  }
  thread_local NewKontextDoor door;
  door.open(this, context);
  return &door;
}

void KXVorkaApplication2::_handleNewKontextRequest(KXHTMLKontextN *context, KXXHeader &request,
                                                   KXXResponseHeader &response,
                                                   const std::string &command) {
  CountedRequest counted{*this, context};
  _dispatchLocked(context, request, response, command);
}

void KXVorkaApplication2::_dispatchLocked(KXHTMLKontextN *context, KXXHeader &request,
                                          KXXResponseHeader &response, const std::string &command) {
  std::lock_guard<std::recursive_mutex> requestLock(context->Mutex());
  InHand inHand(context);
  context->DispatchRequest(request, response, command);
}

void KXVorkaApplication2::_endIdleKontexts() {
  std::unique_lock<std::mutex> contextLock(contextMutex_);
  while (!closing_) {
    visitorCame_ = false;
    const Clock::time_point now = Clock::now();
    KontextList doomed;
    bool waiting = false;
    Clock::time_point due = Clock::time_point::max();
    KontextList contexts;
    for (const auto &record : records_)
      contexts.push_back(record.first);
    for (KXHTMLKontextN *context : contexts) {
      if (_endIfIdleNL(context, now, doomed))
        continue;
      const auto record = records_.find(context);
      if (record == records_.end() || !record->second.visitor || record->second.names.empty())
        continue;
      // A context in use is looked at again one idle time from now at the latest.
      const Clock::time_point end =
          record->second.requests != 0 ? now + idleTime_ : record->second.lastUse + idleTime_;
      due = std::min(due, end);
      waiting = true;
    }
    _deleteKontexts(doomed, contextLock);
    if (closing_)
      break;
    if (!waiting) {
      sweepWakeUp_.wait(contextLock, [this] { return closing_ || visitorCame_; });
      continue;
    }
    sweepWakeUp_.wait_until(contextLock, std::max(due, now + kSweepPause),
                            [this] { return closing_; });
  }
}

std::string KXVorkaApplication2::MakeId(const std::string &prefix) {
  return KXSecureId(prefix, false);
}

KXPersistentAppStorage *KXVorkaApplication2::Storage() { return storage_; }

void KXVorkaApplication2::OpenDocumentInBrowser(std::string address, int port,
                                                const std::string &scheme) {
  // The first endpoint steps in only when both values are unset; an address with port 0 goes into
  // the URL as given. The scheme is the caller's in either case.
  if (address.empty() && port == 0 && !endpoints_.empty()) {
    address = endpoints_.front().address;
    port = static_cast<int>(endpoints_.front().port);
  }
  _launchBrowser(scheme + "://" + address + ":" + std::to_string(port));
}

bool KXVorkaApplication2::HasKontext(const std::string &name) {
  std::unique_lock<std::mutex> contextLock(contextMutex_);
  const auto found = contexts_.find(name);
  if (found == contexts_.end())
    return false;
  KontextList doomed;
  if (!_endIfIdleNL(found->second, Clock::now(), doomed))
    return true;
  _deleteKontexts(doomed, contextLock);
  return false;
}

void KXVorkaApplication2::DispatchToKontext(const std::string &contextId, KXXHeader &request,
                                            KXXResponseHeader &response,
                                            const std::string &command) {
  KXHTMLKontextN *context = _takeForRequest(contextId);
  if (context == nullptr)
    return;
  // Released after the answer's context to close has been dealt with, so that a closed context
  // is deleted by the request that closed it.
  CountedRequest counted{*this, context};
  _dispatchLocked(context, request, response, command);
  const KXKontextToClose &toClose = response.kontextToClose();
  if (toClose.kontextName == contextId && toClose.kontext != nullptr)
    _replaceClosedKontext(contextId, toClose.kontext);
}

bool KXVorkaApplication2::HasResource(const std::string &name, KXXHeader &) {
  if (storage_ == nullptr)
    return false;
  return storage_->Resources().count(name) != 0;
}

bool KXVorkaApplication2::SendResource(const std::string &name, KXXResponseHeader &response) {
  std::string content;
  if (storage_ != nullptr) {
    auto &resources = storage_->Resources();
    // find keeps a request for an unknown name from adding an entry to the storage.
    auto found = resources.find(name);
    if (found != resources.end())
      content = found->second.Content();
  }
  response.setBody(content);
  return true;
}

KXTransceiver &KXVorkaApplication2::Transceiver() { return transceiver_; }

KXGavetaScheduler2 &KXVorkaApplication2::Scheduler() { return scheduler_; }

// Each client made in Run gets the options as they stand at that moment. If the first server has
// already reported that it listens, the second client's copy holds its tcp_ entries too.
std::map<std::string, std::string> KXVorkaApplication2::CopyOptions() {
  std::lock_guard<std::mutex> optionsLock(optionsMutex_);
  return options_;
}

bool KXVorkaApplication2::OnServerEvent(KXServerCallback_t &event) {
  // Only event 7 prints. The engine is not asked about the others: event 2 comes while the
  // engine itself is being destroyed.
  if (event.event == kServerEventLogging)
    transceiver_.printLogMessage(event);
  if (event.event != kServerEventListening)
    return true;
  const std::string address = valueOrEmpty(event.values, "address");
  const std::string port = valueOrEmpty(event.values, "port");
  const std::string protocol = valueOrEmpty(event.values, "protocolstring");
  // Carries the decision out of the locked block: still empty afterwards means that no browser is
  // wanted.
  std::string browserUrl;
  {
    std::lock_guard<std::mutex> optionsLock(optionsMutex_);
    std::string commandUrl = valueOrEmpty(options_, "_app_context_commandurl");
    if (commandUrl.empty())
      commandUrl = "/";
    // Another protocol string records nothing. With two HTTP endpoints the one that reports last
    // overwrites the entries of the other.
    if (protocol == "http") {
      options_["tcp_port_http"] = port;
      options_["tcp_address_http"] = address;
    } else if (protocol == "https") {
      options_["tcp_port_https"] = port;
      options_["tcp_address_https"] = address;
    }
    // Any non-empty value of the option suppresses the browser, even "0". Otherwise host
    // "localhost", port "8080" and no command URL give a URL ending in "localhost:8080/".
    if (valueOrEmpty(options_, "no_browser_popup").empty() && protocol == "http" &&
        !address.empty() && !port.empty())
      browserUrl = protocol + "://" + address + ":" + port + commandUrl;
  }
  if (!browserUrl.empty())
    _launchBrowser(browserUrl);
  return true;
}

// The lambda holds a bare this, so the application must outlive every server that can still call
// it.
KXServerCallback KXVorkaApplication2::_makeServerCallback() {
  return [this](KXServerCallback_t &event) { return OnServerEvent(event); };
}

void KXVorkaApplication2::_launchBrowser(const std::string &url) {
  if (intention_.RunApplication(url, kBrowserMimeType))
    return;
  std::cout << ("\nplease, open document at " + url + "\n\n") << std::flush;
}
