// KXVorkaApplication2: opening the endpoints, server events, page contexts and resources.
#include "app/kxvorkaapplication2.h"

#include <iostream>
#include <set>
#include <sstream>
#include <utility>

#include "app/kxpersistentappstorage.h"
#include "app/kxsecureid.h"
#include "core/kxexception.h"

namespace {

// Turns the list of endpoints into running servers and answers what their request handlers ask
// for. Run gives each endpoint a client whose callback leads back to OnServerEvent, where a
// listening event is written into options_ and may start a browser. Requests for pages go through
// DispatchToKontext, those for named content through HasResource and SendResource. Threads share
// options_ under optionsMutex_ and contexts_ under contextMutex_; no method here holds both.
constexpr const char *kDefaultCertificate = "cacert.pem";
constexpr const char *kDefaultPrivateKey = "privkey.pem";
constexpr const char *kBrowserMimeType = "text/html";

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

// intention_ and transceiver_ are both built from scheduler_, so the class must declare it ahead
// of them: members are initialised in declaration order, not in the order of this list.
KXVorkaApplication2::KXVorkaApplication2(KXPersistentAppStorage *storage,
                                         const std::vector<KXServerEndpoint_t> &endpoints,
                                         const std::map<std::string, std::string> &options)
    : intention_(&scheduler_), storage_(storage), endpoints_(endpoints), options_(options),
      transceiver_(scheduler_) {
  // The TLS keys are never served, from before any endpoint listens and whether or not the
  // endpoint holding them is ever made.
  const auto option = options_.find("privatekey");
  // Read without optionsMutex_, since no server is open yet that could report an event.
  if (option != options_.end())
    transceiver_.protectFile(option->second);
  for (const KXServerEndpoint_t &endpoint : endpoints_)
    transceiver_.protectFile(_privateKeyFile(endpoint));
}

KXVorkaApplication2::~KXVorkaApplication2() {
  std::lock_guard<std::recursive_mutex> contextLock(contextMutex_);
  // One context may stand under several names; it is deleted once.
  std::set<KXHTMLKontextN *> owned;
  // A pointer can occur twice, for example when DispatchToKontext stores a replacement under the
  // request's id and it is also registered under its own Name(). The set keeps one copy of it.
  for (auto &entry : contexts_) {
    if (entry.second != nullptr)
      owned.insert(entry.second);
    entry.second = nullptr;
  }
  // The map is emptied before the first delete, so a context whose destructor calls back on this
  // thread finds no entry instead of a dangling pointer.
  contexts_.clear();
  for (KXHTMLKontextN *context : owned)
    delete context;
}

void KXVorkaApplication2::PrepareRun() {}

void KXVorkaApplication2::Stop() {}

void KXVorkaApplication2::Run() {
  // Iterates by reference: a copied endpoint would take the client with it at the end of the
  // round.
  for (KXServerEndpoint_t &endpoint : endpoints_) {
    auto client = std::make_shared<KXTransceiverClient>(_makeServerCallback(), CopyOptions(), this);
    // What the engine answers is kept, not the pointer passed in. An empty answer leaves this
    // endpoint without a server and the loop goes on.
    endpoint.client = transceiver_.registerClient(std::move(client));
    if (!endpoint.client)
      continue;
    auto header = std::make_shared<KXXServerHeader>(endpoint.protocol, true);
    header->setSetting("tcp_port", std::to_string(endpoint.port));
    header->setSetting("tcp_address", endpoint.address);
    // These endpoints open outside the try block, so an exception here ends Run and the endpoints
    // after this one are not opened.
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
      // Built whole and written in one insertion, because servers opened earlier in the loop may
      // already be reporting on other threads.
      message << failure.what() << "\n"
              << "HTTPS endpoint " << endpoint.address << ":" << endpoint.port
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
  std::lock_guard<std::recursive_mutex> contextLock(contextMutex_);
  // Name() is read once; a context that changes its name later keeps the old key.
  contexts_[context->Name()] = context;
  return context;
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
  std::lock_guard<std::recursive_mutex> contextLock(contextMutex_);
  return contexts_.count(name) != 0;
}

void KXVorkaApplication2::DispatchToKontext(const std::string &contextId, KXXHeader &request,
                                            KXXResponseHeader &response,
                                            const std::string &command) {
  // Held through DispatchRequest, so contexts handle requests one at a time, and HasKontext or
  // RegisterKontext on another thread waits for the handler to finish.
  std::lock_guard<std::recursive_mutex> contextLock(contextMutex_);
  auto found = contexts_.find(contextId);
  if (found == contexts_.end())
    return;
  if (found->second != nullptr)
    found->second->DispatchRequest(request, response, command);
  // The handler may have registered or replaced contexts meanwhile: look the id up again.
  found = contexts_.find(contextId);
  const KXKontextToClose &toClose = response.kontextToClose();
  if (found == contexts_.end() || toClose.kontextName != contextId || toClose.kontext == nullptr)
    return;
  // The replacement is stored under the id of the request, which need not be its own Name(), so
  // later requests with the same id reach it.
  found->second = toClose.kontext;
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
