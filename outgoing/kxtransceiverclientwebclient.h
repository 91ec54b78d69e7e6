// KXTransceiverClientWEBClient: a request handler that sends outgoing requests and keeps a record
// of each request and its answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/kxstringbuf.h"
#include "http/kxtransceiverclient.h"

// One request sent by the web client and, once it came, its answer.
struct KXFetchRecord {
  KXFetchRecord() = default;
  KXFetchRecord(KXFetchRecord &&) noexcept = default;
  KXFetchRecord &operator=(KXFetchRecord &&) noexcept = default;

  std::string requestId;
  std::string requestHead; // as writeHead writes it; empty for an incomplete request
  std::string requestBody;
  std::string sentAt; // NowSecondsText at sending
  std::string requestUrl;
  std::string requestDirectory;
  std::string answerHead; // the head lines as received
  std::string answerBody;
  std::unique_ptr<KXStringBuf> answerBuffer;
  // Image sources of an HTML answer, resolved against the request, keyed by the start and end
  // positions of the img element ("start:end"), besides the entry "AA noch nix fertig".
  std::map<std::string, std::string> images;
};

// A request handler without an application. Every request it sends is recorded under the id
// send answered (the common error channel id for a refused request, empty without an engine)
// until its answer arrives, then kept with the answer until forget. Answers are delivered on the
// job of the server that received them; webMutex_ guards both maps.
class KXTransceiverClientWEBClient : public KXTransceiverClient {
public:
  KXTransceiverClientWEBClient(KXServerCallback callback,
                               std::map<std::string, std::string> settings);
  ~KXTransceiverClientWEBClient() override;

  // Sends and records the request; the flag is not used. Answers the id.
  std::string sendRequest(std::shared_ptr<KXXHeader> request, bool flag) override;
  // Stores the answer of a pending request and lists the images of its page; marks the answer
  // answered in every case. True.
  bool onHTTPAnswer(const std::string &requestId, KXXHeader &answer) override;
  bool onAnswer(const std::string &requestId, KXXHeader &answer);

  // From the pending or the done record; empty when neither holds the id.
  std::string requestHead(const std::string &id);
  std::string requestBody(const std::string &id);
  // From the done record; empty when there is none.
  std::string answerHead(const std::string &id);
  std::string answerBody(const std::string &id);
  // One line per image entry, key + " : " + value + line end; empty without a done record.
  std::string imageList(const std::string &id);
  // Drops the done record.
  void forget(const std::string &id);
  bool isDone(const std::string &id);

private:
  // The record of the id, pending or done; null when there is none. Under webMutex_.
  const KXFetchRecord *_recordNL(const std::string &id) const;

  std::mutex webMutex_;
  std::map<std::string, KXFetchRecord> pending_;
  std::map<std::string, KXFetchRecord> done_;
};
