// The application viewport: configuration file, settings map, endpoints and start-up notice.
#include "app/kxappviewport.h"

#include <cctype>
#include <iostream>
#include <utility>
#include <vector>

#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "core/kxlogchannels.h"
#include "http/kxurl.h"
#include "markup/kxreadxmlconfigvalue.h"

namespace {

// The root element of the configuration file is also its one section.
constexpr const char *kConfigRoot = "vorkatwo";
constexpr const char *kConfigSection = "vorkatwo";
constexpr const char *kServerEntry = "vorkatwoserver";
constexpr const char *kServerSSLEntry = "vorkatwoserverssl";
constexpr const char *kCgiBinEntry = "vorkatwoservercgibin";
// The channel that the start-up points at standard output.
constexpr std::uint32_t kStartupLogChannel = 4;

std::string configValue(const std::string &entry, const std::string &attribute,
                        const std::string &defaultValue) {
  return KXReadXMLConfigValue(kVorkatwoConfigFile, kConfigRoot, kConfigSection, entry, attribute,
                              defaultValue);
}

std::uint32_t configPort(const std::string &entry, const std::string &defaultValue) {
  return PortFromText(configValue(entry, "port", defaultValue),
                      std::string("<") + entry + " port> of " + kVorkatwoConfigFile);
}

} // namespace

KXVorkaApplication2 *DefaultAppFactory(KXAppViewportBase *, bool) { return nullptr; }

void DefaultStorageSetup(KXPersistentAppStorage &) {}

std::uint32_t PortFromText(const std::string &text, const std::string &what) {
  std::size_t position = 0;
  while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
    ++position;
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  const auto notAPort = [&] {
    return KXException("bad port \"" + text + "\" in " + what + ": not a port number from 0 to " +
                           std::to_string(kMaxPortNumber),
                       __LINE__, "src");
  };
  if (position >= text.size() || !std::isdigit(static_cast<unsigned char>(text[position])))
    throw notAPort();
  std::uint64_t value = 0;
  for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]));
       ++position) {
    value = value * 10 + static_cast<std::uint64_t>(text[position] - '0');
    // Stop before the number can overflow: anything this large is no port.
    if (value > kMaxPortNumber)
      throw notAPort();
  }
  if (negative && value != 0)
    throw notAPort();
  return static_cast<std::uint32_t>(value);
}

KXAppViewportBase::KXAppViewportBase(std::string firstName, std::string secondName,
                                     KXAppFactory factory, KXStorageSetup storageSetup)
    : storage_(std::make_unique<KXPersistentAppStorage>()), storageSetup_(std::move(storageSetup)),
      firstName_(std::move(firstName)), secondName_(std::move(secondName)),
      factory_(std::move(factory)) {
  if (storageSetup_)
    storageSetup_(*storage_);
}

KXAppViewportBase::~KXAppViewportBase() {
  // The application uses the storage to its end.
  application_.reset();
  storage_.reset();
}

KXVorkaApplication2 *KXAppViewportBase::CreateApp(bool windowed) {
  application_.reset(factory_(this, windowed));
  if (!application_)
    throw KXException("Can't create the app.", __LINE__, "src");
  return application_.get();
}

void KXAppViewportBase::RunApp(bool windowed) {
  CreateApp(windowed);
  std::cout << "going to run app" << std::endl;
  if (!application_)
    throw KXException("application must be defined.", __LINE__, "src");
  application_->PrepareRun();
  application_->Run();
}

void KXAppViewportBase::StopApp() {
  if (application_)
    application_->Stop();
}

void KXAppViewportBase::SetArguments(int argc, char **argv) {
  argc_ = argc;
  argv_ = argv;
}

KXAppViewportBaseVorkaOneTwo::KXAppViewportBaseVorkaOneTwo(std::string firstName,
                                                           std::string secondName,
                                                           std::string httpBaseDirectory)
    : KXAppViewportBase(std::move(firstName), std::move(secondName)),
      httpBaseDirectory_(std::move(httpBaseDirectory)) {}

KXAppViewportBaseVorkaOneTwo::~KXAppViewportBaseVorkaOneTwo() = default;

KXVorkaApplication2 *KXAppViewportBaseVorkaOneTwo::CreateApp(bool) {
  std::map<std::string, std::string> settings;
  settings["no_standard_handler"] = "true";
  settings["no_browser_popup"] = "true";
  const std::string baseDirectory =
      httpBaseDirectory_.empty() ? CurrentDirectory() : httpBaseDirectory_;
  settings["_baseDirectoryHTTP"] = baseDirectory;
  // Joined as written: the configured path is not normalised.
  const std::string cgiBinPath = configValue(kCgiBinEntry, "path", "");
  settings["cgibinpath"] = cgiBinPath.empty() ? std::string() : baseDirectory + "/" + cgiBinPath;

  const std::string httpAddress = configValue(kServerEntry, "address", "127.0.0.1");
  const std::uint32_t httpPort = configPort(kServerEntry, "8000");
  const std::string httpsAddress = configValue(kServerSSLEntry, "address", "127.0.0.1");
  const std::uint32_t httpsPort = configPort(kServerSSLEntry, "8001");
  std::map<std::string, std::string> httpsOptions;
  httpsOptions["cacertificate"] = configValue(kServerSSLEntry, "cacert", "cacert.pem");
  httpsOptions["privatekey"] = configValue(kServerSSLEntry, "privkey", "privkey.pem");

  std::vector<KXServerEndpoint_t> endpoints;
  endpoints.emplace_back(httpAddress, httpPort, kProtocolHTTP);
  endpoints.emplace_back(httpsAddress, httpsPort, kProtocolHTTPS, std::move(httpsOptions));
  application_.reset(MakeApplication(storage_.get(), endpoints, settings));

  std::cout << "going to run..." << std::endl;
  std::cout << std::endl;
  std::cout << std::endl;
  std::cout << "NOTICE:" << std::endl;
  std::cout << "Enter   quit   to terminate the program." << std::endl;
  return application_.get();
}

KXVorkaApplication2 *
KXAppViewportBaseVorkaOneTwo::MakeApplication(KXPersistentAppStorage *storage,
                                              const std::vector<KXServerEndpoint_t> &endpoints,
                                              const std::map<std::string, std::string> &settings) {
  return new KXVorkaApplication2(storage, endpoints, settings);
}

void ReportStartupFailure(std::ostream &errors, const std::string &message) {
  errors << ("vorkatwo: " + message + "\n") << std::flush;
}

KXAppViewportBase *NewAppViewport(int, char **, int) {
  logChannels().SetChannel(kStartupLogChannel, std::cout);
  return new KXAppViewportBaseVorkaOneTwo("XVorkatwo", "vorkatwo", "");
}
