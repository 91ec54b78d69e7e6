// KXTransceiverClient: the static step: files, named resources, PHP scripts and CGI programs.
#include "http/kxtransceiverclient.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

#include "core/kxfiles.h"
#include "core/kxtext.h"
#include "http/kxanswerbuffers.h"
#include "http/kxcgi.h"
#include "net/kxfiletimes.h"
#include "net/kxtransceiver.h"

namespace {

bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A control byte (a NUL among them) in a path never names a file the server means to give out.
bool hasControlByte(const std::string &path) {
  for (unsigned char byte : path)
    if (byte < 0x20 || byte == 0x7f)
      return true;
  return false;
}

bool hasDotDotSegment(const std::string &path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return true;
    if (end == std::string::npos)
      return false;
    start = end + 1;
  }
}

// A field name that can stand in a variable name: letters, digits and "-" only.
bool isPlainFieldName(const std::string &name) {
  if (name.empty())
    return false;
  for (unsigned char byte : name)
    if (!std::isalnum(byte) && byte != '-')
      return false;
  return true;
}

// A program's output up to this size is kept in memory; the rest goes to a temporary file.
constexpr std::uint64_t kProgramOutputInMemory = 1u << 20;

bool isDescriptorShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

bool isRegularFile(const std::string &path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

bool KXTransceiverClient::serveFile(const std::string &serviceId, KXXHeader &request) {
  if (baseDirectory_.empty() || request.kind() != kKindRequest)
    return false;
  const std::string base = NormalizeDirectoryPath(baseDirectory_);
  std::string path = request.path();
  if (path == "/") {
    if (FileSize(base + "index.php"))
      return runPHP(base + "index.php", serviceId, request);
    if (FileSize(base + "index.html"))
      return _fileAnswer(base + "index.html", request);
    return false;
  }
  if (path.empty() || hasControlByte(path))
    return false;
  path.erase(0, 1);
  if (startsWith(path, ".") || hasDotDotSegment(path))
    return false;
  if (hasResource(path, request))
    return sendResourceAnswer(path, serviceId, request);
  if (startsWith(path, cgiUrlPrefix_)) {
    path = cgiDirectory_ + path.substr(cgiUrlPrefix_.size());
    // Only a file is a program: the folder itself, or one below it, is not found.
    if (!isRegularFile(base + path))
      return false;
    return runCGI(base + path, serviceId, request);
  }
  if (path.size() > phpExtension_.size() && endsWith(path, phpExtension_))
    return FileSize(base + path) && runPHP(base + path, serviceId, request);
  return _fileAnswer(base + path, request);
}

bool KXTransceiverClient::_takesBody(KXXHeader &request) {
  const std::string &path = request.path();
  if (baseDirectory_.empty())
    return false;
  if (path == "/")
    return FileSize(NormalizeDirectoryPath(baseDirectory_) + "index.php");
  return startsWith(path, "/" + cgiUrlPrefix_) ||
         (path.size() > phpExtension_.size() + 1 && endsWith(path, phpExtension_));
}

bool KXTransceiverClient::sendResourceAnswer(const std::string &name, const std::string &,
                                             KXXHeader &request) {
  if (application_ == nullptr)
    return false;
  try {
    auto answer = request.makeResponse();
    application_->SendResource(name, *answer);
    answer->setState(kMessageStateComplete);
    _sendAnswer(request, answer);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool KXTransceiverClient::runPHP(const std::string &scriptPath, const std::string &,
                                 KXXHeader &request) {
  return _runProgram(phpProgram_, scriptPath, request);
}

bool KXTransceiverClient::runCGI(const std::string &programPath, const std::string &,
                                 KXXHeader &request) {
  return _runProgram(programPath, programPath, request);
}

bool KXTransceiverClient::_runProgram(const std::string &program, const std::string &path,
                                      KXXHeader &request) {
  std::map<std::string, std::string> environment = {{"REDIRECT_STATUS", "CGI"},
                                                    {"SCRIPT_FILENAME", path}};
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || _isProtected(status))
    return false;
  if (!BuildCGIEnvironment(path, environment, request))
    return false;
  // The exchange runs beside the server's work; what it needs of the request goes with it.
  struct Run {
    std::string program;
    bool interpreter = false;
    std::map<std::string, std::string> environment;
    std::unique_ptr<KXStringBuf> input;
    std::shared_ptr<KXXResponseHeader> answer;
    std::string replyChannel;
  };
  auto run = std::make_shared<Run>();
  run->program = program;
  run->interpreter = program == phpProgram_;
  run->environment = std::move(environment);
  if (request.bodyInFile())
    run->input = request.takeBodyFile();
  else
    run->input = request.takeBody();
  run->answer = request.makeResponse();
  run->replyChannel = request.replyChannel();
  request.deferAnswer();
  // The runs of a connection end when it goes.
  programs_->submit(request.routeEntryText(0), [this, run](const KXProgramStop &stop) {
    KXProgramLimits limits;
    limits.timeLimitMicroseconds = programTimeLimitMicroseconds_;
    limits.outputLimitBytes = programOutputLimitBytes_;
    limits.memoryOutputBytes = kProgramOutputInMemory;
    limits.stop = &stop;
    KXXResponseHeader &answer = *run->answer;
    KXProgramResult result =
        RunProgram(run->program, run->environment, *run->input, answer.body(), limits);
    run->input.reset();
    switch (result.outcome) {
    case KXProgramOutcome::Stopped:
      return; // its client has gone (or the server stops): nobody waits for an answer
    case KXProgramOutcome::NotStarted:
      _reportProgramFailure(run->program, std::strerror(result.startError));
      _answerProgramFailure(answer, isDescriptorShortage(result.startError) ? kStatusUnavailable
                                    : run->interpreter && result.startError == ENOENT
                                        ? kStatusServerError
                                        : kStatusInternalError);
      break;
    case KXProgramOutcome::TimedOut:
      _reportProgramFailure(run->program, "ran past its time limit");
      _answerProgramFailure(answer, kStatusGatewayTimeout);
      break;
    case KXProgramOutcome::OutputTooLarge:
      _reportProgramFailure(run->program, result.startError != 0
                                              ? std::strerror(result.startError)
                                              : "wrote more than its output limit");
      _answerProgramFailure(answer, kStatusInternalError);
      break;
    case KXProgramOutcome::Finished: {
      const KXStringBuf &output = answer.body();
      if (KXXHeader::CGIHeadSize(
              std::string_view(output.ReadPointer() == nullptr ? "" : output.ReadPointer(),
                               static_cast<std::size_t>(output.Size()))) == 0) {
        _reportProgramFailure(run->program, "ended without a head");
        _answerProgramFailure(answer, kStatusInternalError);
        break;
      }
      answer.setBodyRest(std::move(result.outputRest), result.outputRestBytes);
      answer.setStatus(kStatusOK);
      answer.setCGI();
      answer.setState(kMessageStateComplete);
      break;
    }
    }
    _sendAnswerOn(run->replyChannel, run->answer);
  });
  return true;
}

void KXTransceiverClient::_answerProgramFailure(KXXResponseHeader &answer, std::uint64_t status) {
  answer.takeBody();
  answer.setStatus(status);
  const auto reason = KXXHeader::reasonPhrases().find(status);
  answer.body().Append(std::to_string(status) + " " +
                       (reason == KXXHeader::reasonPhrases().end() ? "" : reason->second) + "\n");
  answer.setState(kMessageStateComplete);
}

void KXTransceiverClient::_reportProgramFailure(const std::string &program,
                                                const std::string &reason) {
  {
    // Each program's failure is told once, however often it is asked for.
    std::lock_guard<std::mutex> lock(reportedMutex_);
    if (reportedFailures_.size() >= kMostReportedFailures ||
        !reportedFailures_.insert(program + '\n' + reason).second)
      return;
  }
  const std::string line = "program " + program + " failed: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool KXTransceiverClient::BuildCGIEnvironment(const std::string &,
                                              std::map<std::string, std::string> &environment,
                                              KXXHeader &request) {
  const int method = request.method();
  if (method != kMethodGet && method != kMethodPost)
    return false;
  const KXXHeader &asked = request;
  for (const auto &field : asked.fields()) {
    const std::string &name = field.first;
    // Only names that make a clean variable name; a client's "Proxy" field would otherwise set
    // HTTP_PROXY for the program.
    if (!isPlainFieldName(name) || name == "proxy" || field.second.empty())
      continue;
    std::string variable = "HTTP_";
    for (unsigned char byte : name)
      variable.push_back(byte == '-' ? '_' : static_cast<char>(std::toupper(byte)));
    environment[variable] = field.second.front();
  }
  if (method == kMethodGet) {
    environment["REQUEST_METHOD"] = "GET";
    environment["QUERY_STRING"] = request.query();
    return true;
  }
  environment["REQUEST_METHOD"] = "POST";
  const std::string contentType = request.firstField("content-type");
  environment["CONTENT_TYPE"] = request.hasField("content-type")
                                    ? TrimRight(contentType, "\r\n")
                                    : "application/x-www-form-urlencoded";
  if (request.hasField("content-length"))
    environment["CONTENT_LENGTH"] = request.firstField("content-length");
  return true;
}

bool KXTransceiverClient::_fileAnswer(const std::string &path, KXXHeader &request) {
  auto file = std::make_unique<KXAnswerFileStringBuf>();
  struct stat status {};
  // A small file served before comes from memory while it is unchanged: while no change notice
  // concerns its path without a look at it, else with one look at its status in place of opening,
  // reading and closing it.
  if (fileCache_.copyWatched(path, status, *file)) {
    if (_isProtected(status))
      return false;
    _answerWithFile(path, static_cast<std::uint64_t>(status.st_size), std::move(file), request);
    return true;
  }
  // The time before the file is looked at: a write after that look always moves its change
  // time past what the cache compares with.
  const struct timespec lookedAt = FileClockNow();
  if (::stat(path.c_str(), &status) == 0 && KXFileCache::fits(status)) {
    if (_isProtected(status))
      return false;
    if (fileCache_.copyTo(path, status, *file, lookedAt)) {
      _answerWithFile(path, static_cast<std::uint64_t>(status.st_size), std::move(file), request);
      return true;
    }
  }
  // Only a regular file that opens is announced; anything else ends at the 404 page.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    // A file that is there but cannot be opened now is no missing file: a cache must not keep
    // a 404 for it.
    if (errno != EMFILE && errno != ENFILE)
      return false;
    answerWithStatus(request, kStatusUnavailable);
    return true;
  }
  const bool servable =
      ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && !_isProtected(status);
  if (!servable) {
    ::close(descriptor);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  file->Adopt(descriptor, size);
  if (KXFileCache::fits(status) && file->Refill() && !file->MoreToCome())
    fileCache_.keep(path, status, file->ReadPointer(), static_cast<std::size_t>(file->Size()),
                    lookedAt);
  _answerWithFile(path, size, std::move(file), request);
  return true;
}

void KXTransceiverClient::_answerWithFile(const std::string &path, std::uint64_t size,
                                          std::unique_ptr<KXFileStringBuf> file,
                                          KXXHeader &request) {
  auto answer = request.makeResponse();
  answer->setStatus(kStatusOK);
  answer->setFile(path, size);
  answer->setOpenFile(std::move(file));
  answer->setState(kMessageStateComplete);
  _sendAnswer(request, answer);
}

bool KXTransceiverClient::_isProtected(const struct stat &status) {
  KXTransceiver *engine = transceiver();
  return engine != nullptr && engine->isProtectedFile(status);
}
