// KXTransceiverClient: the request handler between the engine and the application.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include <sys/stat.h>

#include "core/kxjob.h"
#include "http/kxcgi.h"
#include "http/kxfilecache.h"
#include "http/kxxheader.h"
#include "net/kxtransceiverserver.h"

class KXTransceiver;

// What a page context offers the request handler: it answers a request by filling the answer.
// A context that leaves the answer's status at 500 has not handled the request.
class KXTransceiverKontext {
public:
  virtual ~KXTransceiverKontext();
  virtual void DispatchRequest(KXXHeader &request, KXXResponseHeader &response,
                               const std::string &command) = 0;
};

// What the request handler needs of the application. The defaults are those of an application
// without page contexts and resources.
class KXTransceiverApplication {
public:
  virtual ~KXTransceiverApplication();
  // Creates a page context named `name` for a request to the command URL; null when none is
  // made. The application owns the context.
  virtual KXTransceiverKontext *CreateKontext(const std::string &name);
  // Hands a request that names a page context to that context; an unknown id leaves the answer
  // untouched.
  virtual void DispatchToKontext(const std::string &contextId, KXXHeader &request,
                                 KXXResponseHeader &response, const std::string &command);
  // Whether a named resource of that name exists.
  virtual bool HasResource(const std::string &name, KXXHeader &request);
  // Fills the answer with the named resource (body, status 200, complete).
  virtual bool SendResource(const std::string &name, KXXResponseHeader &response);
};

// The request handler. The application makes one per endpoint, registers it with the engine and
// asks it to open the endpoint's server; every complete request that server assembles then comes
// to dispatchIncoming (on one of the server's buffer-process jobs, or on the receive loop that
// read it; requests of different connections may come at the same time). The handler answers it in
// this order: a request with a non-empty form field "vorkaid" goes to the application's page
// context of that name; else the static step below the setting "_baseDirectoryHTTP" (index.php or
// index.html for "/", named resources, programs under "cgi-bin/", ".php" scripts through the PHP
// interpreter, regular files); else the 404 page. Answers go back through the engine's send.
//
// The engine mutex guards the engine pointer: shared while an answer is handed to the engine
// (answers of several threads go at once), exclusive while the engine is attached or detached.
// The mutex guards the service ids and is held while a request is sent and a server is opened.
// Both come before the engine's locks, the engine mutex first.
class KXTransceiverClient : public KXJob {
public:
  // Reads "_baseDirectoryHTTP", "_app_context_commandurl", "_phpbinname" (default "php-cgi"),
  // "_cgi_timelimit" (seconds a program may run, default 300), "_cgi_outputlimit" (bytes a
  // program may write, default 1 GiB) and "_head_timelimit" (seconds a request head may take
  // from its first byte, default 60) from the settings; a "privatekey" setting is never served.
  // The application may be null.
  KXTransceiverClient(KXServerCallback callback, std::map<std::string, std::string> settings,
                      KXTransceiverApplication *application = nullptr);
  KXTransceiverClient(const KXTransceiverClient &) = delete;
  KXTransceiverClient &operator=(const KXTransceiverClient &) = delete;
  ~KXTransceiverClient() override;

  // Kind 6 with "ctask": leaves that channel. Every message is accepted.
  bool onMessage(const KXJobMessage &message) override;

  // The application gateway; true when it has sent an answer.
  virtual bool handleAppRequest(const std::string &serviceId, KXXHeader &request);
  virtual bool onSocketAnswer(const std::string &serviceId, KXXHeader &answer);
  // Marks the answer answered.
  virtual bool onHTTPAnswer(const std::string &serviceId, KXXHeader &answer);
  virtual bool onVorkaAnswer(const std::string &serviceId, KXXHeader &answer);
  // Remembers the engine unless one is stored (false then).
  virtual bool attachTransceiver(KXTransceiver &transceiver);
  // Forgets the engine when it is the given one.
  virtual void detachTransceiver(KXTransceiver &transceiver);
  // Every complete message a server assembles for this handler. True when it was handled (also
  // when it is dropped because the service id is unknown).
  virtual bool dispatchIncoming(const std::string &serviceId, KXXHeader &message);
  // Asked when a request head is complete; accepts every head. It tells the message whether its
  // target takes the body: a program (under "cgi-bin/", a ".php" script, "/" with index.php), or
  // any request while there is an application.
  virtual bool acceptHead(KXXHeader &message);
  // Sends an outgoing request through the engine; the id send answered, or empty without an
  // engine.
  virtual std::string sendRequest(std::shared_ptr<KXXHeader> request, bool flag);
  // Has the engine create and open the server for the endpoint; the id, empty without an engine.
  virtual std::string openServer(std::shared_ptr<KXXServerHeader> header);

  // The decision chains of an HTTP(S) and a VORKA request; always true.
  bool handleWebRequest(const std::string &serviceId, KXXHeader &request);
  bool handleVorkaRequest(const std::string &serviceId, KXXHeader &request);
  // Answers the request with a bare status and an empty body (400, 500).
  void answerWithStatus(KXXHeader &request, std::uint64_t status);
  // The whole content of a form block; empty without a block or data.
  static std::string BlockText(const KXHTTPMessageBlock *block);
  // The application's HasResource; false without an application.
  bool hasResource(const std::string &name, KXXHeader &request);

  // The static step: true when an answer was made and handed on; false sends the request on to
  // the 404 page. Paths starting with "." or holding a ".." segment, empty paths and paths with
  // control bytes are refused; so is any file that is a protected key file.
  bool serveFile(const std::string &serviceId, KXXHeader &request);
  bool sendResourceAnswer(const std::string &name, const std::string &serviceId,
                          KXXHeader &request);
  // Run a PHP script through the interpreter, or a CGI program itself, with the request's body
  // on its input; its output becomes the body of a 200 answer with the CGI flag (the first MiB in
  // memory, the rest from a temporary file). The run goes to the program runner: the request's
  // answer is deferred and sent from the runner's thread. A program that cannot be started is
  // answered 500 (502 when the PHP interpreter is missing, 503 for want of descriptors), one that
  // ends without a head or writes more than its output limit 500, one that runs past its time
  // limit 504, each with a short body and one line on standard error; a program whose client has
  // gone is ended and not answered (see connectionGone).
  bool runPHP(const std::string &scriptPath, const std::string &serviceId, KXXHeader &request);
  bool runCGI(const std::string &programPath, const std::string &serviceId, KXXHeader &request);
  // Adds the request's variables: HTTP_ + each field whose name is letters, digits and "-"
  // (never "proxy"), REQUEST_METHOD and QUERY_STRING (GET) or CONTENT_TYPE and CONTENT_LENGTH
  // (POST). False, adding nothing, for any other method.
  static bool BuildCGIEnvironment(const std::string &scriptPath,
                                  std::map<std::string, std::string> &environment,
                                  KXXHeader &request);

  // The connection's client has gone: its waiting program runs are dropped, its running ones
  // ended.
  void connectionGone(const std::string &connectionId);
  // Microseconds a request head may take from its first byte; 0 for no limit.
  std::uint64_t headTimeLimitMicroseconds() const { return headTimeLimitMicroseconds_; }

  const std::string &baseDirectory() const { return baseDirectory_; }
  // The runner of this handler's program exchanges (its limit may be changed).
  KXProgramRunner &programRunner() { return *programs_; }
  KXTransceiver *transceiver();

protected:
  // Hands the answer to the engine on the request's reply channel; false without an engine.
  bool _sendAnswer(KXXHeader &request, std::shared_ptr<KXXHeader> answer);
  bool _sendAnswerOn(const std::string &replyChannel, std::shared_ptr<KXXHeader> answer);
  // A 200 answer naming the file; false (the 404 page follows) for anything but a regular file
  // that opens and is not protected.
  bool _fileAnswer(const std::string &path, KXXHeader &request);
  // The 200 answer that sends the file's buffer (opened, or filled from the file cache).
  void _answerWithFile(const std::string &path, std::uint64_t size,
                       std::unique_ptr<KXFileStringBuf> file, KXXHeader &request);
  bool _runProgram(const std::string &program, const std::string &path, KXXHeader &request);
  // Whether the request's path names a program the static step would run.
  bool _takesBody(KXXHeader &request);
  // The failure answer of a program's run: the status and a short body, complete.
  void _answerProgramFailure(KXXResponseHeader &answer, std::uint64_t status);
  // One line on standard error, once for each program and reason.
  void _reportProgramFailure(const std::string &program, const std::string &reason);
  // True when the path names a protected key file (by the file it resolves to).
  bool _isProtected(const struct stat &status);

  std::shared_mutex engineMutex_;
  KXTransceiver *transceiver_ = nullptr; // guarded by engineMutex_
  std::mutex mutex_;
  std::map<std::string, std::int32_t> services_;
  std::string baseDirectory_;
  const std::string cgiUrlPrefix_ = "cgi-bin/";
  const std::string cgiDirectory_ = "cgi-bin/";
  const std::string phpExtension_ = ".php";
  std::string phpProgram_;
  KXServerCallback callback_;
  std::map<std::string, std::string> settings_;
  std::string commandUrl_;
  const std::string contextIdField_ = "vorkaid";
  const std::string commandField_ = "vorkacommand";
  KXTransceiverApplication *application_;
  KXFileCache fileCache_;
  std::uint64_t programTimeLimitMicroseconds_ = 0;
  std::uint64_t programOutputLimitBytes_ = 0;
  std::uint64_t headTimeLimitMicroseconds_ = 0;
  static constexpr std::size_t kMostReportedFailures = 1000;
  std::mutex reportedMutex_;
  std::set<std::string> reportedFailures_;
  // Last: it goes first, waiting for runs under way while the rest of the handler is whole.
  std::unique_ptr<KXProgramRunner> programs_;
};
