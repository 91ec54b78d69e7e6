// KXXHeader: one HTTP or VORKA message (request, answer, outgoing request, endpoint), its parser,
// its form blocks and its head writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/kxjob.h"
#include "http/kxurl.h"
#include "net/kxstringbuf.h"
#include "net/kxtransceiverconnection.h"

class KXXMLComplexElement;
class KXXMLGenericElement;
class KXTransceiverServer;
class KXHTMLKontextN;
class KXXResponseHeader;

// Method codes of the method table ("NONE", "GET", "POST", "ANSWER").
constexpr int kMethodNone = 0;
constexpr int kMethodGet = 1;
constexpr int kMethodPost = 2;
constexpr int kMethodAnswer = 3;

// Direction of a message.
constexpr int kKindUnknown = 0;
constexpr int kKindAnswer = 1;
constexpr int kKindRequest = 2;

// Job states of a message: complete and writable; writable only with open content.
constexpr int kMessageStateOpen = 5;
constexpr int kMessageStateComplete = 6;

// Results of feedInput, parseBody and bodyState.
constexpr int kFeedNeedMore = 0;
constexpr int kFeedRefused = 1; // too much, malformed, or the head check said no
constexpr int kFeedComplete = 2;

// Status codes of the status table.
constexpr std::uint64_t kStatusContinue = 100;
constexpr std::uint64_t kStatusOK = 200;
constexpr std::uint64_t kStatusCreated = 201;
constexpr std::uint64_t kStatusFound = 302;
constexpr std::uint64_t kStatusRedirect = 303;
constexpr std::uint64_t kStatusBadRequest = 400;
constexpr std::uint64_t kStatusNotFound = 404;
constexpr std::uint64_t kStatusExpectationFailed = 417;
constexpr std::uint64_t kStatusInternalError = 500;
constexpr std::uint64_t kStatusServerError = 502;
constexpr std::uint64_t kStatusUnavailable = 503;
constexpr std::uint64_t kStatusGatewayTimeout = 504;

// Limits of a received message; a message beyond them is refused with 400 Bad Request.
constexpr std::uint64_t kMaxHeadBytes = 64 * 1024;        // the head, its line ends included
constexpr std::uint64_t kMaxHeadFields = 100;             // stored field lines
constexpr std::uint64_t kMaxBodyBytes = 64 * 1024 * 1024; // Content-Length
// A request body up to this size is kept in memory, while the bodies in memory of all requests
// stay within the budget; any other body that is wanted goes to an unlinked temporary file.
constexpr std::uint64_t kMemoryBodyBytes = 1024 * 1024;
constexpr std::uint64_t kMemoryBodyBudget = 32 * 1024 * 1024;
constexpr std::size_t kMaxContentLengthDigits = 19;
// Limits of a form body: its fields or parts, and the length of a multipart boundary.
constexpr std::size_t kMaxFormBlocks = 10000;
// A form value of a body kept in a file is copied into its block up to this size; a longer one is
// read from the file when asked for.
constexpr std::uint64_t kCopiedFormValueBytes = 64 * 1024;
constexpr std::size_t kMaxBoundaryLength = 70;

// Head fields by lower-case name; values in arrival order (readers take the first). The key
// ":first:" holds the tokens of the first line.
using KXFieldValues = std::vector<std::string>;
using KXHeadFields = std::map<std::string, KXFieldValues>;

// A request body kept in a file, which form values too large to copy are read from.
struct KXBodySource {
  explicit KXBodySource(int descriptor) : descriptor(descriptor) {}
  KXBodySource(const KXBodySource &) = delete;
  KXBodySource &operator=(const KXBodySource &) = delete;
  ~KXBodySource();
  int descriptor; // owned
};

// One form field or multipart part: its content (absent for an empty part), the part's head fields
// (lower-case names) and its attributes "name", "mimetype" (default "application/octet-stream")
// and, for a file part, "filename". Moving leaves the source empty.
struct KXHTTPMessageBlock {
  KXHTTPMessageBlock();
  KXHTTPMessageBlock(KXHTTPMessageBlock &&) noexcept = default;
  KXHTTPMessageBlock &operator=(KXHTTPMessageBlock &&) noexcept = default;
  ~KXHTTPMessageBlock();

  // Every byte written into the data, or the content read from the body's file ("" without
  // either).
  std::string value() const;
  bool hasValue() const { return data || source; }
  std::string name() const;

  std::unique_ptr<KXStringBuf> data;
  // A large content of a body kept in a file stays there: the `sourceLength` bytes at
  // `sourceOffset`, form-decoded when read if `sourceFormDecoded`.
  std::shared_ptr<const KXBodySource> source;
  std::uint64_t sourceOffset = 0;
  std::uint64_t sourceLength = 0;
  bool sourceFormDecoded = false;
  KXHeadFields fields;
  std::map<std::string, std::string> attributes;
};

// An index of blocks by name (or by running number). It owns nothing; a copy shares the same block
// pointers, which stay valid for the life of the message. Setting a name again replaces the
// pointer, so the last block of a name wins.
class KXHTTPMessageBlockDisposition {
public:
  KXHTTPMessageBlockDisposition() = default;
  KXHTTPMessageBlockDisposition(const KXHTTPMessageBlockDisposition &) = default;
  KXHTTPMessageBlockDisposition &operator=(const KXHTTPMessageBlockDisposition &) = default;
  virtual ~KXHTTPMessageBlockDisposition();

  void set(const std::string &name, KXHTTPMessageBlock *block) { blocks_[name] = block; }
  // The block of the name, or null.
  KXHTTPMessageBlock *find(const std::string &name) const;
  const std::map<std::string, KXHTTPMessageBlock *> &map() const { return blocks_; }
  std::size_t size() const { return blocks_.size(); }
  void clear() { blocks_.clear(); }

private:
  std::map<std::string, KXHTTPMessageBlock *> blocks_;
};

// A message of the transceiver. Travels as std::shared_ptr<KXXHeader>. The message lock (mutex())
// is not recursive: the HTTP server holds a request's lock while it feeds input and while the
// handler answers; isReadyToWrite, writeHead, setSetting, GetServerSetting and the destructor
// take the lock themselves (a request's lock may be held while its answer's is taken, never the
// other way round). kind and status are atomic and may be read without the lock.
class KXXHeader : public KXJob {
public:
  // Received requests are made with method 2 (the first line sets the real one), answers with
  // method 3, endpoints with method 2.
  KXXHeader(int method, bool openContent, int protocol);
  ~KXXHeader() override;

  // Writes the head (an answer's or an outgoing GET/POST request's) to `out` under the message
  // lock. False, with nothing written, while the message is not complete (state 6, or 5 with open
  // content) or when a request's method is neither GET nor POST. An answer's head is the status
  // line, "Server: drenwal/1.28.1(96)", "Content-Length" (the file size, or the unread body bytes
  // after a CGI head block was taken out of them, with the body's rest), "Connection: close" when
  // the request asked for the connection to end, and, for 303, "Location" (without CR and LF);
  // then the CGI head block (its lines with CR LF, without Content-Length, Transfer-Encoding,
  // Connection and Status lines) or the empty line. A CGI body begins with a head block only when
  // every line before its first empty line (CR LF or LF ends) is a field "name: value"; otherwise
  // the whole output is the body. A "Status: code text" line of the block sets the status line
  // (any code from 100 to 999; the text, or the table's); a "Location" line without one makes it
  // 302 Found. Marks the head written.
  virtual bool writeHead(std::ostream &out);
  // Under the lock: complete (state 6, or 5 with open content), head not written, status >= 100.
  virtual bool isReadyToWrite();
  virtual bool reservedTest() { return false; }
  virtual int protocol() { return protocol_; }

  // The method and status tables, built before main and only read afterwards.
  static const std::map<std::string, int> &methodTable();
  static const std::map<std::uint64_t, std::string> &reasonPhrases();
  // "http", "https", "vorka", "vorkas", "socket" for 3, 4, 6, 7, 9; "unknown" for others.
  static std::string protocolName(int protocolCode);

  // First line, status and kind.
  int method() const { return method_; }
  int kind() const { return kind_.load(); }
  void setKind(int kind) { kind_.store(kind); }
  // Stores the code only when the status table holds it.
  void setStatus(std::uint64_t code);
  std::uint64_t status() const { return status_.load(); }
  bool hasStatus() const { return status_.load() >= 100; }
  std::string &version() { return version_; }

  // URL parts.
  std::string &path() { return path_; }
  std::string &query() { return query_; }
  std::string &host() { return host_; }
  std::uint64_t port() const { return port_; }
  std::string &handlerPath() { return handlerPath_; }
  void setHandlerPath(const std::string &path) { handlerPath_ = path; }
  // The path up to its last "/" without leading and trailing "/" ("a/b" for "/a/b/c.html").
  std::string pathDirectory() const;
  // The path after its last "/"; empty without a "/".
  std::string pathFileName() const;
  // protocolName + "://" + (user + "@") + host + ":" + port; empty when the host is empty.
  std::string url() const;

  // Head fields. An answer's copy of its request's fields is shared with the request until either
  // of them is changed through a changing access (the forms below that are not const).
  KXHeadFields &fields() { return _ownFields(fields_); }
  const KXHeadFields &fields() const { return _viewFields(fields_); }
  // The values of a name (an empty list is inserted when the name is absent).
  KXFieldValues &field(const std::string &name) { return _ownFields(fields_)[name]; }
  KXFieldValues &requestField(const std::string &name) { return _ownFields(requestFields_)[name]; }
  // The first value of a name, or "" (nothing is inserted).
  std::string firstField(const std::string &name) const;
  std::string firstRequestField(const std::string &name) const;
  // The same without a copy: valid while the message lives and its request fields stay as they
  // are.
  const std::string &firstRequestFieldText(const std::string &name) const;
  // Appends the value when name and value are both non-empty.
  void addField(const std::string &name, const std::string &value);
  bool hasField(const std::string &name) const { return fields_ && fields_->count(name) != 0; }

  // Body.
  bool hasBody() const { return body_ != nullptr; }
  // The body buffer, created empty when absent.
  KXStringBuf &body();
  // Hands the body buffer over (a new empty one when there was none); the message has none after.
  std::unique_ptr<KXStringBuf> takeBody();
  // Appends the text to the body, then status 200 and state 6.
  void setBody(const std::string &text);
  // Prints the element as markup into the body (setBody).
  void renderBody(KXXMLComplexElement &element);
  // Against the body bytes received: 1 when Content-Length is less, 0 when greater, 2 when equal.
  int bodyState();
  // Whether the request's target takes its body; asked of the head check, before the body is
  // read. A body nobody takes is counted and dropped as it arrives (the form parser sees an empty
  // one). True unless set.
  void setBodyWanted(bool wanted) { bodyWanted_ = wanted; }
  bool bodyWanted() const { return bodyWanted_; }
  // The body (of a request) lies in an unlinked temporary file, not in body().
  bool bodyInFile() const { return bodyFile_ >= 0; }
  // Hands the body kept in a file over as a buffer that loads it piece by piece; the message
  // keeps none. Null when the body is not in a file.
  std::unique_ptr<KXFileStringBuf> takeBodyFile();
  // Body bytes received so far: those in body() and those put into a file or dropped.
  std::uint64_t receivedBodyBytes() const { return (body_ ? body_->Size() : 0) + bodyStored_; }
  // Bytes of request bodies kept in memory now, over all requests.
  static std::uint64_t MemoryBodyBytes();

  // Answer data.
  void setFile(const std::string &path, std::uint64_t size);
  // The file of the answer, opened while it was checked: sending it needs no second open.
  void setOpenFile(std::unique_ptr<KXFileStringBuf> file) { openFile_ = std::move(file); }
  std::unique_ptr<KXFileStringBuf> takeOpenFile() { return std::move(openFile_); }
  std::string &file() { return file_; }
  std::uint64_t sendLength() const { return sendLength_; }
  void setCGI() { cgi_ = true; }
  bool isCGI() const { return cgi_; }
  // The size of the CGI head block at the start of the text (its empty line included); 0 when the
  // text does not begin with one.
  static std::size_t CGIHeadSize(std::string_view text);
  // The body's rest: bytes sent after the body buffer (a program's output kept in a file).
  void setBodyRest(std::unique_ptr<KXFileStringBuf> rest, std::uint64_t size) {
    bodyRest_ = std::move(rest);
    bodyRestBytes_ = bodyRest_ ? size : 0;
  }
  std::unique_ptr<KXFileStringBuf> takeBodyRest() { return std::move(bodyRest_); }
  std::uint64_t bodyRestBytes() const { return bodyRestBytes_; }
  // location = target, state 6, status 303.
  void redirect(const std::string &target);
  std::string &location() { return location_; }
  std::uint64_t counter() const { return counter_; }
  void addToCounter(std::uint64_t amount) { counter_ += amount; }

  // Routing: an answer lists the server's job id, then the connection's.
  void addRoute(const std::string &id) {
    // A route mostly has two entries, server and connection.
    if (route_.empty())
      route_.reserve(2);
    route_.push_back(id);
  }
  // Entry i, or "" when there is none.
  std::string routeEntry(std::size_t index) const;
  // The same without a copy; the text lives as long as the route is unchanged.
  const std::string &routeEntryText(std::size_t index) const;
  const std::vector<std::string> &route() const { return route_; }
  void setReplyChannel(std::string name) { replyChannel_ = std::move(name); }
  std::string &replyChannel() { return replyChannel_; }
  // The handler answers this request later, from another thread (a program's run); the server
  // then holds the requests behind it on the connection until that answer has come.
  void deferAnswer() { answerDeferred_.store(true); }
  bool answerDeferred() const { return answerDeferred_.load(); }
  bool isAnswered() const { return answered_; }
  void markAnswered() { answered_ = true; }
  bool isInvalid() const { return invalid_; }

  // Server side.
  void markReceived() { received_ = true; }
  bool isReceived() const { return received_; }
  // The record is the message's own copy; one shared with the connection is copied out the first
  // time it is asked for here.
  KXServerCallback_t &callbackRecord();
  void setCallbackRecord(const KXServerCallback_t &record);
  // Keeps the connection's record, which never changes, without copying it.
  void shareCallbackRecord(std::shared_ptr<const KXServerCallback_t> record) {
    sharedCallbackRecord_ = std::move(record);
  }
  std::mutex &mutex() { return mutex_; }
  bool isHeadWritten() const { return headWritten_; }

  // Access log.
  const std::string &logText() const { return logText_; }
  void setLogText(const std::string &text) { logText_ = text; }
  std::chrono::system_clock::time_point created() const { return created_; }
  // The creation time in the ctime layout, local time, without a line end.
  std::string creationTimeText() const;
  void appendCreationTimeText(std::string &target) const;
  double ageMicroseconds() const;
  // "time_used" (microseconds since creation, "%f") and "status_code" ("%lu").
  void addLogFields(std::map<std::string, std::string> &fields);

  // Parsing. The caller holds the message lock and has appended the new input to body(). Reads
  // the head line by line, asks headCheck once the head is complete and then compares the unread
  // body with Content-Length. kFeedNeedMore, kFeedComplete, or kFeedRefused: a malformed or
  // oversized request (refusalStatus() 400: answer it, then close the connection), or a head the
  // check refused (refusalStatus() 0: close without an answer). A refused message stays refused.
  // A complete request whose form body goes beyond the form limits (see parseBody) is refused
  // with 400 too.
  // For a request, bytes after the end of the message (its Content-Length, or its head when it has
  // none) are the start of the next request on the connection: they are moved out of the body and
  // wait in takeSurplusInput(). Empty lines before the request line are skipped.
  int feedInput(const std::function<bool(KXXHeader &)> &headCheck);
  // Parses one head line (without its CR LF): the first line while none was parsed, else a field
  // line. False when the head cannot go on (not a request or answer line, or a refusal).
  bool parseHeadLine(const std::string &line);
  // Splits a request target into path and query; a GET's query becomes form blocks.
  void parseURL(const std::string &target);
  // A second query parser for GET messages (blocks through MakeMessageBlock, no byNumber entries).
  void parseQueryBlocks(const std::string &target);
  // The request asked for "100 Continue" (HTTP/1.1, "Expect: 100-continue") and its body had not
  // all come with its head: true once, for the server to send the interim answer.
  bool takeContinueWish() {
    const bool wished = continueWished_;
    continueWished_ = false;
    return wished;
  }
  // Microseconds since the first byte of the head; 0 before any byte.
  std::uint64_t headAgeMicroseconds() const;
  // 400 after a refusal of the request itself, 0 otherwise.
  std::uint64_t refusalStatus() const { return refusalStatus_; }
  bool isInHead() const { return inHead_; }
  std::uint64_t contentLength() const { return contentLength_; }
  // The request asked for the connection to end after its answer ("Connection: close", or
  // HTTP/1.0 without "Connection: keep-alive"); an answer made by makeResponse carries it over.
  bool closeRequested() const { return closeRequested_; }
  bool hasSurplusInput() const;
  // Moves the bytes that followed this request to the end of `target` (the next message's body);
  // the number of bytes moved.
  std::uint64_t takeSurplusInput(KXStringBuf &target);

  // Form bodies. Parses a complete url-encoded or multipart body into blocks without consuming it;
  // kFeedNeedMore/kFeedRefused when the unread body is shorter/longer than Content-Length. A body
  // of more than kMaxFormBlocks fields or parts, or with a boundary longer than
  // kMaxBoundaryLength, gives no blocks: the message is refused with 400.
  int parseBody();
  // The value of the last block of the name (body blocks win over query blocks); false, with
  // `value` unchanged, when there is none.
  bool getFormValue(const std::string &name, std::string &value);
  // A block from "name" or "name=value" (trimmed, not decoded). Throws KXException "can't create
  // message block from empty question" for any other text.
  static KXHTTPMessageBlock MakeMessageBlock(const std::string &text);
  const std::list<KXHTTPMessageBlock> &blocks() const;
  KXHTTPMessageBlockDisposition &byName() { return _forms().byName; }
  KXHTTPMessageBlockDisposition &bodyByName() { return _forms().bodyByName; }
  KXHTTPMessageBlockDisposition &queryByName() { return _forms().queryByName; }
  KXHTTPMessageBlockDisposition &byNumber() { return _forms().byNumber; }
  // byName().find(name) for a message that may have no blocks at all.
  KXHTTPMessageBlock *blockByName(const std::string &name) const {
    return forms_ ? forms_->byName.find(name) : nullptr;
  }

  // Answers. The answer to this request: method 3, kind 1, this request's protocol, creation time,
  // path, fields (as requestFields) and reversed route; log text "METHOD target" or "-"; status 500
  // until filled. Takes no lock (the caller holds this request's).
  std::shared_ptr<KXXResponseHeader> makeResponse();
  // The answer to a refused request: makeResponse with refusalStatus() and an empty body, complete.
  std::shared_ptr<KXXResponseHeader> makeRefusalResponse();

  // Outgoing requests: fill path, host, protocol, port, kind, method, query, boundary and body
  // from a URL text, a link element ("href") or a form element ("action", "method" and its
  // "input" descendants). The URL is read as it stands, else joined to `base`; its query and user
  // are not taken. An empty port text means the scheme's default port.
  //
  // Spaces and control bytes of the path are written %XX, so no head line can be added. fromURL
  // and fromLink: an empty URL gives path "/" (a link "#") and host "localhost". A URL that
  // cannot be read, whose host holds a space, control byte or "/", or whose port is not a number
  // from 0 to 65535, marks the request invalid (the engine's send refuses it) and throws
  // KXException "URL without a valid port: " + url.
  void fromURL(const std::string &url, const std::string &base);
  void fromLink(KXXMLGenericElement &link, const std::string &base);
  // Method "GET" gives a query of the "text" and "hidden" inputs; "POST" a multipart body of
  // "text", "hidden", "file" and "blob" inputs with a new "------VorkaFormBoundary" boundary, in
  // which '"', CR and LF of names and file names are written %22, %0D and %0A. Any other method
  // (lower case included) leaves the request incomplete. A URL without a valid port marks the
  // request invalid instead of throwing. A "file" input sends only the file that `files` names
  // for the input's name; the input's own "value" is never opened. Without `files` no file is
  // sent.
  void fromForm(KXXMLGenericElement &form, const std::string &base);
  void fromForm(KXXMLGenericElement &form, const std::string &base,
                const std::map<std::string, std::string> &files);
  const std::string &boundary() const { return boundary_; }
  // The head writeHead would write for a complete outgoing request, without marking it written
  // (the request can still be sent); empty otherwise.
  std::string outgoingHeadText();

protected:
  // Appends a block and enters it in byNumber under its running number.
  KXHTTPMessageBlock &_addBlock(KXHTTPMessageBlock &&block);
  // Both locks are the caller's; the head part of writeHead.
  bool _writeAnswerHeadNL(std::ostream &out);
  bool _writeRequestHeadNL(std::ostream &out);
  void _refuse(std::uint64_t status);
  // The fields to change: made when there are none yet, copied first while they are shared.
  static KXHeadFields &_ownFields(std::shared_ptr<KXHeadFields> &fields);
  static const KXHeadFields &_viewFields(const std::shared_ptr<KXHeadFields> &fields);
  // The first value of a field, or an empty text.
  static const std::string &_firstOf(const KXHeadFields &fields, const std::string &name);
  // The control-byte check, then the first line or a field line.
  bool _parseHeadLine(std::string_view line);
  bool _parseFirstLine(std::string_view line);
  bool _parseFieldLine(std::string_view line);
  // At the end of the head: framing checks, then the head check.
  int _finishHead(const std::function<bool(KXXHeader &)> &headCheck);
  int _evaluateBody();
  // True when a url-encoded or multipart body keeps within the form limits (any other is true).
  bool _formBodyFits() const;
  // With a source, values longer than kCopiedFormValueBytes are read from it when asked for.
  void _parseUrlEncodedBody(std::string_view text,
                            const std::shared_ptr<const KXBodySource> &source);
  void _parseMultipartBody(std::string_view text, const std::string &boundary,
                           const std::shared_ptr<const KXBodySource> &source);
  // After the head of a request: where its body goes (memory, a file, nowhere); false when no
  // file can be made.
  bool _placeBody();
  // The process-wide count of body bytes in memory: false when the bytes do not fit the budget.
  static bool _chargeBodyMemory(std::uint64_t bytes);
  static void _releaseBodyMemory(std::uint64_t bytes);
  // Takes the body bytes that arrived into the file, or drops them; the rest of the input is the
  // next request's. kFeedNeedMore or kFeedComplete, kFeedRefused when the file cannot be written.
  int _storeBody();
  // One multipart part (the bytes between two delimiters); false when it is malformed.
  bool _parseMultipartPart(std::string_view body, const char *part, std::size_t size,
                           KXHTTPMessageBlock &block,
                           const std::shared_ptr<const KXBodySource> &source);
  void _indexBodyBlocks();
  // The caller holds the message lock. Takes path, host, protocol and port of the URL (or of the
  // URL joined to the base); false, with the port unchanged, when there is no valid port.
  bool _takeURLNL(const std::string &url, const std::string &base);
  // The caller holds the message lock; writes the form's inputs as a query or a multipart body.
  void _writeFormGetNL(KXXMLGenericElement &form);
  void _writeFormPostNL(KXXMLGenericElement &form, const std::map<std::string, std::string> &files);

  int protocol_;
  std::string version_ = "1.1";
  std::unique_ptr<KXStringBuf> body_;
  std::mutex mutex_;
  bool headWritten_ = false;
  bool openContent_;
  bool invalid_ = false;
  std::uint64_t counter_ = 0;
  std::uint64_t sendLength_ = 0;
  int method_;
  bool received_ = false;
  // Made with the first field; shared between a request and its answers (see fields()).
  std::shared_ptr<KXHeadFields> fields_;
  std::shared_ptr<KXHeadFields> requestFields_;
  std::atomic<std::uint64_t> status_{kStatusInternalError};
  std::atomic<int> kind_{kKindUnknown};
  // The blocks of a message's query and form body and their indexes, which point into the list.
  // Most messages have none: the part is made when first needed, which also keeps a message
  // small enough for the allocator's per-thread cache.
  struct Forms {
    std::list<KXHTTPMessageBlock> blocks;
    KXHTTPMessageBlockDisposition byName;
    KXHTTPMessageBlockDisposition bodyByName;
    KXHTTPMessageBlockDisposition queryByName;
    KXHTTPMessageBlockDisposition byNumber;
  };
  Forms &_forms();
  std::unique_ptr<Forms> forms_;
  std::vector<std::string> route_;
  std::string path_;
  std::string host_;
  std::string query_;
  std::string logText_;
  std::string handlerPath_;
  std::string user_;
  std::uint64_t port_ = 0;
  std::string boundary_;
  std::string file_;
  std::unique_ptr<KXFileStringBuf> openFile_;
  std::unique_ptr<KXFileStringBuf> bodyRest_;
  std::uint64_t bodyRestBytes_ = 0;
  // The status line's text when a program's head gave one.
  std::string statusText_;
  std::chrono::system_clock::time_point created_;
  bool cgi_ = false;
  bool answered_ = false;
  std::atomic<bool> answerDeferred_{false};
  KXServerCallback_t callbackRecord_;
  std::shared_ptr<const KXServerCallback_t> sharedCallbackRecord_;
  std::string location_;
  std::string replyChannel_;

  // Parser state, kept between arrivals.
  bool inHead_ = true;
  std::uint64_t lineCount_ = 0;
  std::uint64_t contentLength_ = 0;
  bool closeRequested_ = false;
  std::uint64_t headBytes_ = 0;  // head bytes consumed so far
  std::uint64_t scanOffset_ = 0; // unread bytes already searched for a line end
  std::uint64_t fieldCount_ = 0;
  std::uint64_t refusalStatus_ = 0;
  bool refused_ = false;
  bool bodyParsed_ = false;
  std::unique_ptr<KXStringBuf> surplus_;
  bool continueWished_ = false;
  // When the first byte of the head came.
  std::chrono::steady_clock::time_point headStarted_{};
  bool headStartSeen_ = false;
  // Where a request's body goes once its head is read.
  bool bodyWanted_ = true;
  bool dropBody_ = false;
  int bodyFile_ = -1;
  std::uint64_t bodyStored_ = 0;  // body bytes put into the file or dropped
  std::uint64_t bodyCharged_ = 0; // body bytes counted against the memory budget
};

// Writes CR LF.
std::ostream &WriteCRLF(std::ostream &out);

// The page context an answer may close after it is sent.
struct KXKontextToClose {
  std::string kontextName;
  KXHTMLKontextN *kontext = nullptr; // not owned
};

// An answer, normally made by KXXHeader::makeResponse.
class KXXResponseHeader : public KXXHeader {
public:
  KXXResponseHeader(int method, bool openContent, int protocol);
  ~KXXResponseHeader() override;

  KXKontextToClose &kontextToClose() { return kontextToClose_; }
  void setKontextToClose(const std::string &name, KXHTMLKontextN *kontext);

private:
  KXKontextToClose kontextToClose_;
};

// The description of one endpoint to serve: its settings ("tcp_port", "tcp_address", and for
// HTTPS "cacertificate", "privatekey") and the server made for it, which it keeps.
class KXXServerHeader : public KXXHeader {
public:
  explicit KXXServerHeader(int protocol, bool flag = true);
  ~KXXServerHeader() override;

  // Under the message lock; replaces an earlier value.
  void setSetting(const std::string &name, const std::string &value);
  // Under the message lock: the value of the key, or the default.
  std::string setting(const std::string &key, const std::string &defaultValue);
  // Stores the server and answers it.
  std::shared_ptr<KXTransceiverServer> setServer(std::shared_ptr<KXTransceiverServer> server);
  std::shared_ptr<KXTransceiverServer> server() const { return server_; }
  // The server's stop when one is set.
  void stopServer();
  bool flag() const { return flag_; }

private:
  bool flag_;
  std::shared_ptr<KXTransceiverServer> server_;
  std::map<std::string, std::string> settings_;
};

// Under the header's message lock, the setting of the key or the default.
std::string GetServerSetting(KXXServerHeader &header, const std::string &key,
                             const std::string &defaultValue);

// Declared for completeness; nothing constructs it. Open content throws KXException
// "_opencontent not yet implemented"; otherwise it starts in state 1 with status 200.
class KXXRequestHeader : public KXXHeader {
public:
  KXXRequestHeader(int method, bool openContent, int protocol);
  ~KXXRequestHeader() override;
};
