// The application viewport: configuration file, settings map, endpoints and start-up notice.
#include "app/kxappviewport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "core/kxlogchannels.h"
#include "http/kxurl.h"
#include "markup/kxdtdsource.h"
#include "markup/kxreadxmlconfigvalue.h"
#include "markup/kxxmlelement.h"

namespace {

// The root element of the configuration file is also its one section.
constexpr const char *kConfigRoot = "vorkatwo";
constexpr const char *kConfigSection = "vorkatwo";
constexpr const char *kServerEntry = "vorkatwoserver";
constexpr const char *kServerSSLEntry = "vorkatwoserverssl";
constexpr const char *kCgiBinEntry = "vorkatwoservercgibin";
// The channel that the start-up points at standard output.
constexpr std::uint32_t kStartupLogChannel = 4;

// Binds file, root and section, so a caller names just the element, the attribute and the fallback
// text.
std::string configValue(const std::string &entry, const std::string &attribute,
                        const std::string &defaultValue) {
  return KXReadXMLConfigValue(kVorkatwoConfigFile, kConfigRoot, kConfigSection, entry, attribute,
                              defaultValue);
}

// The entry elements of the file and the attributes read from each.
const std::map<std::string, std::vector<std::string>> &knownEntries() {
  static const std::map<std::string, std::vector<std::string>> entries = {
      {kServerEntry, {"address", "port"}},
      {kServerSSLEntry, {"address", "port", "cacert", "privkey"}},
      {kCgiBinEntry, {"path"}}};
  return entries;
}

// The nodes the reader makes besides elements.
bool isMarkupNode(const std::string &tagName) {
  return tagName == "xmltext" || tagName == "xmlwhitespace" || tagName == "procinst" ||
         tagName == "comment" || tagName == "cdata" || tagName == "doctype";
}

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Reads a whole file; false with the reason when it cannot.
bool readWholeFile(const std::string &path, std::string &text, std::string &reason) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    reason = S_ISDIR(status.st_mode) ? "it is a directory" : "it is not a regular file";
    ::close(descriptor);
    return false;
  }
  char block[8192];
  for (;;) {
    const ssize_t count = ::read(descriptor, block, sizeof block);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0) {
      reason = std::strerror(errno);
      ::close(descriptor);
      return false;
    }
    if (count == 0)
      break;
    text.append(block, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return true;
}

// The default passes through the same parser as a configured value, so it is given as text. The
// second argument of PortFromText places the fault for the user, as in "<vorkatwoserver port> of
// ./vorkatwo.xml".
std::uint32_t configPort(const std::string &entry, const std::string &defaultValue) {
  return PortFromText(configValue(entry, "port", defaultValue),
                      std::string("<") + entry + " port> of " + kVorkatwoConfigFile);
}

} // namespace

std::vector<std::string> ConfigurationProblems(const std::string &path) {
  std::vector<std::string> problems;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT)
    return problems;
  std::string text;
  std::string reason;
  if (!readWholeFile(path, text, reason)) {
    problems.push_back("cannot be read (" + reason + "); every value takes its default");
    return problems;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    problems.push_back("is empty; every value takes its default");
    return problems;
  }

  // The file is read token by token, so that each element is seen with the line it ends on and
  // the attributes its tag was written with.
  KXDTDElementReaderString reader(&text, 0);
  std::set<const KXXMLComplexElement *> seen;
  std::map<const KXXMLComplexElement *, std::uint64_t> openedOn;
  const KXXMLComplexElement *root = nullptr;
  bool nestedRoot = false;
  const auto lineText = [](std::uint64_t line) { return "line " + std::to_string(line) + ": "; };
  // Whether the element lies inside the root (the root's own children and deeper).
  const auto insideRoot = [&root](const KXXMLComplexElement *element) {
    for (const KXXMLComplexElement *up = element->parent(); up != nullptr; up = up->parent())
      if (up == root)
        return true;
    return false;
  };
  const auto look = [&](const KXXMLComplexElement *element, std::uint64_t line) {
    if (!seen.insert(element).second || isMarkupNode(element->tagName()))
      return;
    const std::string &name = element->tagName();
    if (name == kConfigRoot) {
      if (root == nullptr) {
        root = element;
        return;
      }
      if (insideRoot(element)) {
        nestedRoot = true;
        problems.push_back(
            lineText(line) +
            "an element <vorkatwo> inside <vorkatwo>; every value takes its default");
      } else {
        problems.push_back(lineText(line) + "a second element <vorkatwo> is not read");
      }
      return;
    }
    const auto entry = knownEntries().find(name);
    const bool known = root != nullptr && insideRoot(element) && entry != knownEntries().end() &&
                       element->parent()->tagName() != kServerEntry &&
                       element->parent()->tagName() != kServerSSLEntry &&
                       element->parent()->tagName() != kCgiBinEntry;
    if (!known) {
      problems.push_back(lineText(line) + "unknown element <" + name +
                         "> is not read (known: " + kConfigRoot + " holding " + kServerEntry +
                         ", " + kServerSSLEntry + ", " + kCgiBinEntry + ")");
      return;
    }
    for (const KXDTDTagAttribute &attribute : reader.attributes()) {
      const std::vector<std::string> &names = entry->second;
      if (std::find(names.begin(), names.end(), attribute.name) != names.end())
        continue;
      problems.push_back(lineText(line) + "unknown attribute \"" + attribute.name + "\" of <" +
                         name + "> is not read (known: " + joined(names) + ")");
    }
  };
  try {
    while (reader.hasMore()) {
      reader.attributes().clear();
      KXXMLContentSplitter &splitter = reader.splitter();
      reader.parse("xml", true);
      const KXXMLComplexElement *current = splitter.current();
      if (current == nullptr)
        continue;
      // A start tag makes its element the current one; an empty-element tag appends it.
      if (current != splitter.top() && openedOn.emplace(current, reader.line()).second)
        look(current, reader.line());
      else if (current->childCount() > 0)
        look(current->childNodes().back().get(), reader.line());
    }
  } catch (const std::exception &failure) {
    // Nothing of the file is read then; what was found before the fault does not matter.
    problems.assign(1, std::string("is not well-formed XML: ") + failure.what() +
                           "; every value takes its default");
    return problems;
  }
  for (const KXXMLComplexElement *open = reader.splitter().current();
       open != nullptr && open != reader.splitter().top(); open = open->parent())
    problems.push_back(lineText(openedOn[open]) + "element <" + open->tagName() +
                       "> is not closed");
  if (root == nullptr && !nestedRoot)
    problems.push_back("has no element <vorkatwo>; every value takes its default");
  return problems;
}

// The base CreateApp turns this null into its "Can't create the app." exception. A viewport that
// keeps this default must therefore override CreateApp, as KXAppViewportBaseVorkaOneTwo does.
KXVorkaApplication2 *DefaultAppFactory(KXAppViewportBase *, bool) { return nullptr; }

void DefaultStorageSetup(KXPersistentAppStorage &) {}

std::uint32_t PortFromText(const std::string &text, const std::string &what) {
  std::size_t position = 0;
  // The cast matters: std::isspace and std::isdigit are undefined for negative values, which a
  // plain char can hold for bytes above 127.
  while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
    ++position;
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  // Builds the exception without throwing it, so all refusals below share one text.
  const auto notAPort = [&] {
    return KXException("bad port \"" + text + "\" in " + what + ": not a port number from 0 to " +
                           std::to_string(kMaxPortNumber),
                       __LINE__, "src");
  };
  // Refuses texts such as "", "+" and "- 5", where no digit follows directly after the optional
  // sign.
  if (position >= text.size() || !std::isdigit(static_cast<unsigned char>(text[position])))
    throw notAPort();
  // The limit is tested after each digit, so value never passes 655359 (65535 * 10 + 9). "70000"
  // grows through 7, 70, 700 and 7000 and is refused at its fifth digit.
  std::uint64_t value = 0;
  for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]));
       ++position) {
    value = value * 10 + static_cast<std::uint64_t>(text[position] - '0');
    // Stop before the number can overflow: anything this large is no port.
    if (value > kMaxPortNumber)
      throw notAPort();
  }
  // "-0" still answers 0, while "-5" is refused instead of wrapping to a large unsigned number.
  if (negative && value != 0)
    throw notAPort();
  return static_cast<std::uint32_t>(value);
}

KXAppViewportBase::KXAppViewportBase(std::string firstName, std::string secondName,
                                     KXAppFactory factory, KXStorageSetup storageSetup)
    : storage_(std::make_unique<KXPersistentAppStorage>()), storageSetup_(std::move(storageSetup)),
      firstName_(std::move(firstName)), secondName_(std::move(secondName)),
      factory_(std::move(factory)) {
  // Tests and calls the member, because the parameter has been moved from. An empty function is
  // accepted and leaves the storage as made.
  if (storageSetup_)
    storageSetup_(*storage_);
}

// The explicit order is needed: members are destroyed in reverse order of declaration, and
// application_ is declared before storage_, so the storage would otherwise go first.
KXAppViewportBase::~KXAppViewportBase() {
  // The application uses the storage to its end.
  application_.reset();
  storage_.reset();
}

KXVorkaApplication2 *KXAppViewportBase::CreateApp(bool windowed) {
  // The factory runs before the old application is deleted, so on a repeated call both exist for a
  // moment. A null result still deletes the old one.
  application_.reset(factory_(this, windowed));
  if (!application_)
    throw KXException("Can't create the app.", __LINE__, "src");
  return application_.get();
}

void KXAppViewportBase::RunApp(bool windowed) {
  CreateApp(windowed);
  std::cout << "going to run app" << std::endl;
  // CreateApp is virtual, and an override may return without an application, for instance when
  // MakeApplication answers null.
  if (!application_)
    throw KXException("application must be defined.", __LINE__, "src");
  application_->PrepareRun();
  application_->Run();
}

void KXAppViewportBase::StopApp() {
  if (application_)
    application_->Stop();
}

// Keeps the pointer without copying the texts, so argv must stay valid as long as Arguments() is
// used.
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
  for (const std::string &problem : ConfigurationProblems(kVorkatwoConfigFile))
    ReportStartupFailure(std::cerr, std::string(kVorkatwoConfigFile) + " " + problem);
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
  // Both endpoints on one port cannot both listen; the second one would only say that the
  // address is in use.
  if (httpPort == httpsPort && httpPort != 0 &&
      (httpAddress == httpsAddress || httpAddress.empty() || httpsAddress.empty()))
    ReportStartupFailure(std::cerr, std::string(kVorkatwoConfigFile) + ": <" + kServerEntry +
                                        "> and <" + kServerSSLEntry + "> both ask for port " +
                                        std::to_string(httpPort) +
                                        "; only the endpoint that binds it first listens");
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
  // The endpoints and settings are locals of CreateApp, so an override must copy what its
  // application needs later.
  return new KXVorkaApplication2(storage, endpoints, settings);
}

void ReportStartupFailure(std::ostream &errors, const std::string &message) {
  // The line is joined first and written in one piece.
  errors << ("vorkatwo: " + message + "\n") << std::flush;
}

KXAppViewportBase *NewAppViewport(int, char **, int) {
  // Done before the viewport is built, so that its construction already finds the channel set.
  logChannels().SetChannel(kStartupLogChannel, std::cout);
  return new KXAppViewportBaseVorkaOneTwo("XVorkatwo", "vorkatwo", "");
}
