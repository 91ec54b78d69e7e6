// KXTransceiverClient: dispatching requests, the application gateway and the 404 answer.
#include "http/kxtransceiverclient.h"
#include "http/kxtransceiverhttprouting.h"

#include "html/kxhtml_errorpage.h"
#include "net/kxtransceiver.h"

namespace {

// What an id in services_ stands for.
constexpr std::int32_t kServiceOpenedServer = 1;
constexpr std::int32_t kServiceSentRequest = 2;

std::string settingOr(const std::map<std::string, std::string> &settings, const std::string &key,
                      const std::string &defaultValue) {
  auto found = settings.find(key);
  return found == settings.end() ? defaultValue : found->second;
}

// A number setting; the default when it is absent or no decimal number.
std::uint64_t numberSetting(const std::map<std::string, std::string> &settings,
                            const std::string &key, std::uint64_t defaultValue) {
  auto found = settings.find(key);
  if (found == settings.end() || found->second.empty() ||
      found->second.find_first_not_of("0123456789") != std::string::npos ||
      found->second.size() > 12)
    return defaultValue;
  return std::stoull(found->second);
}

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint64_t kDefaultProgramSeconds = 300;
constexpr std::uint64_t kDefaultProgramOutputBytes = 1ull << 30;
constexpr std::uint64_t kDefaultHeadSeconds = 60;

// The page of every 404 answer: the not-found page with the server's four texts, built once
// and shared read-only.
const std::string &notFoundPage() { return KXHTML_ErrorMsg404::standardText(); }

} // namespace

KXTransceiverKontext::~KXTransceiverKontext() = default;

KXTransceiverApplication::~KXTransceiverApplication() = default;

KXTransceiverKontext *KXTransceiverApplication::CreateKontext(const std::string &) {
  return nullptr;
}

void KXTransceiverApplication::DispatchToKontext(const std::string &, KXXHeader &,
                                                 KXXResponseHeader &, const std::string &) {}

bool KXTransceiverApplication::HasResource(const std::string &, KXXHeader &) { return false; }

bool KXTransceiverApplication::SendResource(const std::string &, KXXResponseHeader &) {
  return false;
}

KXTransceiverClient::KXTransceiverClient(KXServerCallback callback,
                                         std::map<std::string, std::string> settings,
                                         KXTransceiverApplication *application)
    : callback_(std::move(callback)), settings_(std::move(settings)), application_(application),
      programs_(std::make_unique<KXProgramRunner>()) {
  KXTransceiverHTTPRouting::install();
  baseDirectory_ = settingOr(settings_, "_baseDirectoryHTTP", "");
  commandUrl_ = settingOr(settings_, "_app_context_commandurl", "");
  phpProgram_ = settingOr(settings_, "_phpbinname", "php-cgi");
  programTimeLimitMicroseconds_ =
      numberSetting(settings_, "_cgi_timelimit", kDefaultProgramSeconds) * kMicrosecondsPerSecond;
  programOutputLimitBytes_ =
      numberSetting(settings_, "_cgi_outputlimit", kDefaultProgramOutputBytes);
  headTimeLimitMicroseconds_ =
      numberSetting(settings_, "_head_timelimit", kDefaultHeadSeconds) * kMicrosecondsPerSecond;
}

void KXTransceiverClient::connectionGone(const std::string &connectionId) {
  programs_->stopOwner(connectionId);
}

KXTransceiverClient::~KXTransceiverClient() {
  unregister();
  // Runs under way still answer through the handler.
  programs_.reset();
}

bool KXTransceiverClient::onMessage(const KXJobMessage &message) {
  if (message.kind != kKXJobMessageMemberLeft)
    return true;
  auto found = message.values.find("ctask");
  if (found != message.values.end())
    leaveCurrentChannel(found->second);
  return true;
}

bool KXTransceiverClient::handleAppRequest(const std::string &, KXXHeader &request) {
  if (request.protocol() != kProtocolHTTP && request.protocol() != kProtocolHTTPS)
    return false;
  if (application_ == nullptr)
    return false;
  request.parseBody();
  const std::string contextId = BlockText(request.blockByName(contextIdField_));
  if (!contextId.empty()) {
    auto answer = request.makeResponse();
    std::string command;
    request.getFormValue(commandField_, command);
    application_->DispatchToKontext(contextId, request, *answer, command);
    if (answer->status() == kStatusInternalError)
      return false;
    return _sendAnswer(request, answer);
  }
  if (commandUrl_.empty() || commandUrl_ != request.path())
    return false;
  KXTransceiverKontext *context = application_->CreateKontext(contextIdField_);
  if (context == nullptr)
    return false;
  auto answer = request.makeResponse();
  context->DispatchRequest(request, *answer, "&new");
  if (answer->status() == kStatusInternalError)
    return false;
  return _sendAnswer(request, answer);
}

bool KXTransceiverClient::onSocketAnswer(const std::string &, KXXHeader &) { return true; }

bool KXTransceiverClient::onHTTPAnswer(const std::string &, KXXHeader &answer) {
  answer.markAnswered();
  return true;
}

bool KXTransceiverClient::onVorkaAnswer(const std::string &serviceId, KXXHeader &answer) {
  return onSocketAnswer(serviceId, answer);
}

bool KXTransceiverClient::attachTransceiver(KXTransceiver &transceiver) {
  std::unique_lock<std::shared_mutex> engineLock(engineMutex_);
  if (transceiver_ != nullptr)
    return false;
  transceiver_ = &transceiver;
  auto key = settings_.find("privatekey");
  if (key != settings_.end())
    transceiver.protectFile(key->second);
  return true;
}

void KXTransceiverClient::detachTransceiver(KXTransceiver &transceiver) {
  std::unique_lock<std::shared_mutex> engineLock(engineMutex_);
  if (transceiver_ == &transceiver)
    transceiver_ = nullptr;
}

KXTransceiver *KXTransceiverClient::transceiver() {
  std::shared_lock<std::shared_mutex> engineLock(engineMutex_);
  return transceiver_;
}

bool KXTransceiverClient::dispatchIncoming(const std::string &serviceId, KXXHeader &message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (services_.count(serviceId) == 0)
      return true;
  }
  const int protocol = message.protocol();
  switch (message.kind()) {
  case kKindRequest:
    if (protocol == kProtocolSocket)
      return true;
    if (protocol == kProtocolHTTP || protocol == kProtocolHTTPS)
      return handleWebRequest(serviceId, message);
    if (protocol == kProtocolVORKA)
      return handleVorkaRequest(serviceId, message);
    return false;
  case kKindAnswer:
    if (protocol == kProtocolSocket)
      return onSocketAnswer(serviceId, message);
    if (protocol == kProtocolHTTP || protocol == kProtocolHTTPS)
      return onHTTPAnswer(serviceId, message);
    if (protocol == kProtocolVORKA)
      return onVorkaAnswer(serviceId, message);
    return false;
  default:
    return false;
  }
}

bool KXTransceiverClient::acceptHead(KXXHeader &message) {
  // A body is kept for a program, and for the application, whose page contexts read form fields
  // of any request; a file or the 404 page takes none, so its bytes are counted and dropped.
  if (message.kind() == kKindRequest)
    message.setBodyWanted(application_ != nullptr || _takesBody(message));
  return true;
}

std::string KXTransceiverClient::sendRequest(std::shared_ptr<KXXHeader> request, bool flag) {
  std::shared_lock<std::shared_mutex> engineLock(engineMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!request || transceiver_ == nullptr)
    return std::string();
  const std::string channel = openJoinedChannel("send_" + request->jobId());
  request->joinChannel(channel);
  const std::string id = transceiver_->send(*this, request, callback_, channel, flag);
  if (!id.empty())
    services_[id] = kServiceSentRequest;
  return id;
}

std::string KXTransceiverClient::openServer(std::shared_ptr<KXXServerHeader> header) {
  std::shared_lock<std::shared_mutex> engineLock(engineMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (transceiver_ == nullptr)
    return std::string();
  const std::string id = transceiver_->createServer(*this, std::move(header), callback_);
  if (!id.empty())
    services_[id] = kServiceOpenedServer;
  return id;
}

bool KXTransceiverClient::handleWebRequest(const std::string &serviceId, KXXHeader &request) {
  if (handleAppRequest(serviceId, request))
    return true;
  if (serveFile(serviceId, request))
    return true;
  auto answer = request.makeResponse();
  answer->setStatus(kStatusNotFound);
  answer->body().Append(notFoundPage());
  answer->setState(kMessageStateComplete);
  _sendAnswer(request, answer);
  return true;
}

bool KXTransceiverClient::handleVorkaRequest(const std::string &serviceId, KXXHeader &request) {
  if (!handleAppRequest(serviceId, request))
    answerWithStatus(request, kStatusNotFound);
  return true;
}

void KXTransceiverClient::answerWithStatus(KXXHeader &request, std::uint64_t status) {
  auto answer = request.makeResponse();
  answer->setStatus(status);
  answer->setState(kMessageStateComplete);
  _sendAnswer(request, answer);
}

std::string KXTransceiverClient::BlockText(const KXHTTPMessageBlock *block) {
  if (block == nullptr || !block->hasValue())
    return std::string();
  return block->value();
}

bool KXTransceiverClient::hasResource(const std::string &name, KXXHeader &request) {
  return application_ != nullptr && application_->HasResource(name, request);
}

bool KXTransceiverClient::_sendAnswer(KXXHeader &request, std::shared_ptr<KXXHeader> answer) {
  return _sendAnswerOn(request.replyChannel(), std::move(answer));
}

bool KXTransceiverClient::_sendAnswerOn(const std::string &replyChannel,
                                        std::shared_ptr<KXXHeader> answer) {
  // Shared: the engine stays attached while the answer goes, and other answers go meanwhile.
  std::shared_lock<std::shared_mutex> engineLock(engineMutex_);
  if (transceiver_ == nullptr)
    return false;
  transceiver_->send(*this, std::move(answer), callback_, replyChannel, true);
  return true;
}
