// KXXHeader: the message model, its tables and plain operations, and the three subclasses.
#include "http/kxxheader.h"
#include "http/kxtransceiverhttprouting.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "core/kxescape.h"
#include "core/kxexception.h"
#include "core/kxtext.h"
#include "net/kxcoreservices.h"

#include "net/kxtransceiverserver.h"

// Built by static initialisation so that both tables exist before main.
static const std::map<std::string, int> &gMethodTable = KXXHeader::methodTable();
static const std::map<std::uint64_t, std::string> &gReasonPhrases = KXXHeader::reasonPhrases();

// Both attributes exist from the start, so a block that is told nothing else has a type and an
// empty name.
KXHTTPMessageBlock::KXHTTPMessageBlock() {
  attributes["mimetype"] = "application/octet-stream";
  attributes["name"] = "";
}

KXHTTPMessageBlock::~KXHTTPMessageBlock() = default;

// A negative descriptor means that there is no file to close; 0 is a valid one.
KXBodySource::~KXBodySource() {
  if (descriptor >= 0)
    ::close(descriptor);
}

// Text held in memory wins; otherwise the block is a range of a file, read anew at each call, and
// with neither the value is empty. pread takes its own offset and leaves the descriptor's position
// alone, so reading one block does not disturb another reader of the same file.
std::string KXHTTPMessageBlock::value() const {
  if (data)
    return data->StoredText();
  if (!source)
    return std::string();
  std::string text(static_cast<std::size_t>(sourceLength), '\0');
  std::size_t done = 0;
  // One pread may return less than asked. With sourceOffset 100 and sourceLength 50, a first read
  // of 30 bytes is followed by one for 20 bytes at offset 130.
  while (done < text.size()) {
    const ssize_t got = ::pread(source->descriptor, &text[done], text.size() - done,
                                static_cast<off_t>(sourceOffset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  // After an error or an early end of the file this cuts off the NUL bytes that were never filled.
  text.resize(done);
  // Decoding waits until the whole range is read, because an escape such as "%41" may be split
  // between two reads.
  return sourceFormDecoded ? FormDecode(text) : text;
}

std::string KXHTTPMessageBlock::name() const {
  const auto found = attributes.find("name");
  return found == attributes.end() ? std::string() : found->second;
}

KXHTTPMessageBlockDisposition::~KXHTTPMessageBlockDisposition() = default;

// Gives null for an unknown name, so callers must check before they use the block.
KXHTTPMessageBlock *KXHTTPMessageBlockDisposition::find(const std::string &name) const {
  const auto found = blocks_.find(name);
  return found == blocks_.end() ? nullptr : found->second;
}

const std::map<std::string, int> &KXXHeader::methodTable() {
  static const std::map<std::string, int> table = {
      {"NONE", kMethodNone}, {"GET", kMethodGet}, {"POST", kMethodPost}, {"ANSWER", kMethodAnswer}};
  return table;
}

// Besides giving the phrases, this table decides which codes setStatus accepts: a new status code
// needs an entry here before a message can carry it.
const std::map<std::uint64_t, std::string> &KXXHeader::reasonPhrases() {
  static const std::map<std::uint64_t, std::string> table = {
      {kStatusContinue, "Continue"},
      {kStatusOK, "OK"},
      {kStatusCreated, "Created"},
      {kStatusFound, "Found"},
      {kStatusRedirect, "Redirect"},
      {kStatusBadRequest, "Bad Request"},
      {kStatusNotFound, "Not Found"},
      {kStatusExpectationFailed, "Expectation Failed"},
      {kStatusInternalError, "Internal Error"},
      {kStatusServerError, "Server Error"},
      {kStatusUnavailable, "Service Unavailable"},
      {kStatusGatewayTimeout, "Gateway Timeout"}};
  return table;
}

std::string KXXHeader::protocolName(int protocolCode) {
  switch (protocolCode) {
  case kProtocolHTTP:
    return "http";
  case kProtocolHTTPS:
    return "https";
  case kProtocolVORKA:
    return "vorka";
  case kProtocolVORKAS:
    return "vorkas";
  case kProtocolSocket:
    return "socket";
  default:
    return "unknown";
  }
}

KXXHeader::KXXHeader(int method, bool openContent, int protocol)
    : protocol_(protocol), openContent_(openContent), method_(method),
      created_(std::chrono::system_clock::now()) {
  KXTransceiverHTTPRouting::install();
}

// The body file is closed only if takeBodyFile has not handed it on. The lock is a local of this
// body, so it is released before mutex_ itself is destroyed.
KXXHeader::~KXXHeader() {
  std::lock_guard<std::mutex> lock(mutex_);
  body_.reset();
  if (bodyFile_ >= 0)
    ::close(bodyFile_);
  _releaseBodyMemory(bodyCharged_);
}

// Hands the stored body over to the caller. Null means that the body was not in a file; a failed
// rewind gives an empty buffer instead, so a caller that checked bodyInFile() can use the result
// without a null test.
std::unique_ptr<KXFileStringBuf> KXXHeader::takeBodyFile() {
  if (bodyFile_ < 0)
    return nullptr;
  auto file = std::make_unique<KXFileStringBuf>();
  if (::lseek(bodyFile_, 0, SEEK_SET) != 0) {
    ::close(bodyFile_);
    // Without this the destructor would close the number a second time, when it may already belong
    // to another open file.
    bodyFile_ = -1;
    return file;
  }
  file->Adopt(bodyFile_, bodyStored_);
  bodyFile_ = -1;
  return file;
}

// A message is ready once its state allows it, its head is still unwritten and a status of at
// least 100 is set. state() is called with mutex_ held, so it must not lock that mutex itself.
bool KXXHeader::isReadyToWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int current = state();
  return (current == kMessageStateComplete || current == kMessageStateOpen) && !headWritten_ &&
         status_.load() >= 100;
}

// A code without a reason phrase is dropped silently and the former status stays.
void KXXHeader::setStatus(std::uint64_t code) {
  if (reasonPhrases().count(code) != 0)
    status_.store(code);
}

// "/img/a/b.png" gives "img/a" and "/b.png" gives an empty text. The outer slashes are trimmed,
// which is the form KXURL::resolve takes for its base directory.
std::string KXXHeader::pathDirectory() const {
  const std::size_t lastSlash = path_.rfind('/');
  if (path_.empty() || lastSlash == std::string::npos)
    return std::string();
  return Trim(path_.substr(0, lastSlash), "/");
}

// Empty for a path that ends in "/", and also for one without a slash.
std::string KXXHeader::pathFileName() const {
  const std::size_t lastSlash = path_.rfind('/');
  if (path_.empty() || lastSlash == std::string::npos)
    return std::string();
  return path_.substr(lastSlash + 1);
}

std::string KXXHeader::url() const {
  if (host_.empty())
    return std::string();
  std::string text = protocolName(protocol_) + "://";
  if (!user_.empty())
    text += user_ + "@";
  return text + host_ + ":" + std::to_string(port_);
}

// Copy on write: every change to a field set has to go through here. A set with other holders is
// copied first, so they keep seeing the old fields; a sole holder changes its set in place.
KXHeadFields &KXXHeader::_ownFields(std::shared_ptr<KXHeadFields> &fields) {
  if (!fields) {
    fields = std::make_shared<KXHeadFields>();
  } else if (fields.use_count() > 1) {
    fields = std::make_shared<KXHeadFields>(*fields);
  } else {
    // The last other holder may have let go on another thread: what it read comes before what
    // is changed here.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *fields;
}

// Reading a message without fields gives one shared empty set, so it allocates nothing.
const KXHeadFields &KXXHeader::_viewFields(const std::shared_ptr<KXHeadFields> &fields) {
  static const KXHeadFields none;
  return fields ? *fields : none;
}

// A name with an empty value list counts as missing. The result refers into the field set, so it
// must not be used after that set is changed or released.
const std::string &KXXHeader::_firstOf(const KXHeadFields &fields, const std::string &name) {
  static const std::string none;
  const auto found = fields.find(name);
  if (found == fields.end() || found->second.empty())
    return none;
  return found->second.front();
}

std::string KXXHeader::firstField(const std::string &name) const {
  return _firstOf(_viewFields(fields_), name);
}

std::string KXXHeader::firstRequestField(const std::string &name) const {
  return firstRequestFieldText(name);
}

const std::string &KXXHeader::firstRequestFieldText(const std::string &name) const {
  return _firstOf(_viewFields(requestFields_), name);
}

// Repeated names collect their values in order, and firstField returns the earliest: after "1" and
// "2" it gives "1".
void KXXHeader::addField(const std::string &name, const std::string &value) {
  if (name.empty() || value.empty())
    return;
  _ownFields(fields_)[name].push_back(value);
}

// Makes the buffer on first use, and again after takeBody.
// KXTransceiverClient::_answerProgramFailure relies on this to discard a program's output and
// start an empty body.
KXStringBuf &KXXHeader::body() {
  if (!body_)
    body_ = std::make_unique<KXStringBuf>();
  return *body_;
}

std::unique_ptr<KXStringBuf> KXXHeader::takeBody() {
  if (!body_)
    return std::make_unique<KXStringBuf>();
  return std::move(body_);
}

// Appends, so text already in the body stays in front. The state is set last, when text and status
// are in place for isReadyToWrite.
void KXXHeader::setBody(const std::string &text) {
  body().Append(text);
  setStatus(kStatusOK);
  setState(kMessageStateComplete);
}

// With a content length of 10, 4 received bytes need more, 10 are complete and 12 are refused. A
// length of 0 is complete at once.
int KXXHeader::bodyState() {
  const std::uint64_t unread = receivedBodyBytes();
  if (contentLength_ < unread)
    return kFeedRefused;
  if (contentLength_ > unread)
    return kFeedNeedMore;
  return kFeedComplete;
}

// Records only the path and the length to send; the open file is handed over separately through
// setOpenFile.
void KXXHeader::setFile(const std::string &path, std::uint64_t size) {
  file_ = path;
  sendLength_ = size;
}

void KXXHeader::redirect(const std::string &target) {
  location_ = target;
  setState(kMessageStateComplete);
  setStatus(kStatusRedirect);
}

// The first call turns a shared record into this message's own copy, so changes made through the
// returned reference do not reach the other holders.
KXServerCallback_t &KXXHeader::callbackRecord() {
  if (sharedCallbackRecord_) {
    callbackRecord_ = *sharedCallbackRecord_;
    sharedCallbackRecord_.reset();
  }
  return callbackRecord_;
}

void KXXHeader::setCallbackRecord(const KXServerCallback_t &record) {
  // A shared record left in place would overwrite the new one at the next callbackRecord() call.
  sharedCallbackRecord_.reset();
  callbackRecord_ = record;
}

KXXHeader::Forms &KXXHeader::_forms() {
  if (!forms_)
    forms_ = std::make_unique<Forms>();
  return *forms_;
}

const std::list<KXHTTPMessageBlock> &KXXHeader::blocks() const {
  static const std::list<KXHTTPMessageBlock> none;
  return forms_ ? forms_->blocks : none;
}

std::string KXXHeader::routeEntry(std::size_t index) const { return routeEntryText(index); }

// An index past the end gives an empty text, so callers can ask for entry 0 of a message without a
// route.
const std::string &KXXHeader::routeEntryText(std::size_t index) const {
  static const std::string none;
  return index < route_.size() ? route_[index] : none;
}

std::string KXXHeader::creationTimeText() const {
  std::string text;
  appendCreationTimeText(text);
  return text;
}

void KXXHeader::appendCreationTimeText(std::string &target) const {
  // The text changes once a second: each thread keeps the last one it made.
  thread_local std::int64_t cachedSecond = 0;
  thread_local std::string cachedText;
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(created_.time_since_epoch()).count();
  // The test for an empty text covers a thread's first call, because second 0 is itself a valid
  // time and cannot mark an unused cache.
  if (cachedText.empty() || second != cachedSecond) {
    cachedText = TimeText(created_);
    cachedSecond = second;
  }
  target += cachedText;
}

double KXXHeader::ageMicroseconds() const {
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() - created_);
  return static_cast<double>(age.count());
}

// The time is in microseconds with six decimals, so 1500 becomes "1500.000000".
void KXXHeader::addLogFields(std::map<std::string, std::string> &fields) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", ageMicroseconds());
  fields["time_used"] = text;
  std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(status_.load()));
  fields["status_code"] = text;
}

bool KXXHeader::hasSurplusInput() const { return surplus_ && surplus_->Size() > 0; }

std::uint64_t KXXHeader::takeSurplusInput(KXStringBuf &target) {
  if (!surplus_)
    return 0;
  // The size is taken first, because after a swap surplus_ holds the target's former buffer.
  const std::uint64_t moved = surplus_->Size();
  // A backlog of pipelined requests travels from request to request without being copied.
  if (target.WrittenSize() == 0)
    target.Swap(*surplus_);
  else if (moved > 0)
    target.Append(surplus_->ReadPointer(), static_cast<std::size_t>(moved));
  // The surplus is handed over once: a second call finds none and returns 0.
  surplus_.reset();
  return moved;
}

std::ostream &WriteCRLF(std::ostream &out) { return out << "\r\n"; }

KXXResponseHeader::KXXResponseHeader(int method, bool openContent, int protocol)
    : KXXHeader(method, openContent, protocol) {}

KXXResponseHeader::~KXXResponseHeader() = default;

void KXXResponseHeader::setKontextToClose(const std::string &name, KXHTMLKontextN *kontext) {
  kontextToClose_.kontextName = name;
  kontextToClose_.kontext = kontext;
}

KXXServerHeader::KXXServerHeader(int protocol, bool flag)
    : KXXHeader(kMethodPost, false, protocol), flag_(flag) {}

KXXServerHeader::~KXXServerHeader() = default;

void KXXServerHeader::setSetting(const std::string &name, const std::string &value) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_[name] = value;
}

// Returns a copy, which stays valid after the lock is released while another thread changes the
// setting. A setting stored as an empty text is returned as such, not replaced by the default.
std::string KXXServerHeader::setting(const std::string &key, const std::string &defaultValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = settings_.find(key);
  return found == settings_.end() ? defaultValue : found->second;
}

// The header shares ownership of the server and passes the same pointer back, so a caller can
// store and use it in one expression.
std::shared_ptr<KXTransceiverServer>
KXXServerHeader::setServer(std::shared_ptr<KXTransceiverServer> server) {
  server_ = server;
  return server;
}

// Does nothing before setServer. The pointer is kept after the stop, so the server object lives on
// with this header.
void KXXServerHeader::stopServer() {
  if (server_)
    server_->stop();
}

std::string GetServerSetting(KXXServerHeader &header, const std::string &key,
                             const std::string &defaultValue) {
  return header.setting(key, defaultValue);
}

KXXRequestHeader::KXXRequestHeader(int method, bool openContent, int protocol)
    : KXXHeader(method, openContent, protocol) {
  if (openContent)
    throw KXException("_opencontent not yet implemented", __LINE__, "src");
  currentState_.store(1);
  // With a status set from the start, only the state and the unwritten head decide when
  // isReadyToWrite lets a request go out.
  setStatus(kStatusOK);
}

KXXRequestHeader::~KXXRequestHeader() = default;
