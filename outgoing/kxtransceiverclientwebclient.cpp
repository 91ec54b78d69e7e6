// KXTransceiverClientWEBClient: sending, recording answers and listing the images of a page.
#include "outgoing/kxtransceiverclientwebclient.h"
#include "outgoing/kxtransceiveroutgoingrouting.h"

#include <memory>

#include "core/kxdeadline.h"
#include "html/kxhtml_loader.h"
#include "http/kxurl.h"

namespace {

// Every img element closed by "/>" in the page, its source resolved against the request.
void listImages(KXFetchRecord &record) {
  const std::string &page = record.answerBody;
  KXDTDLoader loader;
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t start = page.find("<img", searchFrom);
    if (start == std::string::npos)
      return;
    const std::size_t close = page.find("/>", start);
    if (close == std::string::npos)
      return;
    searchFrom = close + 2;
    std::size_t end = start;
    std::string error;
    std::unique_ptr<KXXMLComplexElement> element(
        loader.readElementFromString(&page, start, &end, "html", error, true));
    auto *image = dynamic_cast<KXXMLGenericElement *>(element.get());
    if (image == nullptr)
      continue;
    try {
      const KXURL source = KXURL::resolve(image->getAttribute("src", ""), record.requestUrl,
                                          record.requestDirectory);
      record.images[std::to_string(start) + ":" + std::to_string(end)] = source.toString();
    } catch (const std::exception &) {
      // A source that is no URL, even against the page's own, is not listed.
    }
  }
}

} // namespace

KXTransceiverClientWEBClient::KXTransceiverClientWEBClient(
    KXServerCallback callback, std::map<std::string, std::string> settings)
    : KXTransceiverClient(std::move(callback), std::move(settings), nullptr) {
  KXTransceiverOutgoingRouting::install();
}

KXTransceiverClientWEBClient::~KXTransceiverClientWEBClient() {
  // No answer may be delivered into maps that are being released.
  unregister();
}

std::string KXTransceiverClientWEBClient::sendRequest(std::shared_ptr<KXXHeader> request, bool) {
  std::lock_guard<std::mutex> lock(webMutex_);
  std::string body;
  std::string head;
  std::string url;
  std::string directory;
  if (request) {
    body = request->body().UnreadText();
    head = request->outgoingHeadText();
    url = request->url();
    directory = request->pathDirectory();
  }
  const std::string id = KXTransceiverClient::sendRequest(std::move(request), false);
  KXFetchRecord &record = pending_[id];
  record.sentAt = NowSecondsText();
  record.requestId = id;
  record.requestHead = std::move(head);
  record.requestBody = std::move(body);
  record.requestUrl = std::move(url);
  record.requestDirectory = std::move(directory);
  return id;
}

bool KXTransceiverClientWEBClient::onHTTPAnswer(const std::string &requestId, KXXHeader &answer) {
  return onAnswer(requestId, answer);
}

bool KXTransceiverClientWEBClient::onAnswer(const std::string &requestId, KXXHeader &answer) {
  std::lock_guard<std::mutex> lock(webMutex_);
  auto found = pending_.find(requestId);
  if (found != pending_.end()) {
    KXFetchRecord &record = done_[requestId] = std::move(found->second);
    pending_.erase(found);
    record.answerBuffer = answer.takeBody();
    KXStringBuf &buffer = *record.answerBuffer;
    record.answerBody = buffer.UnreadText();
    const std::uint64_t headSize = buffer.WrittenSize() - buffer.Size();
    if (headSize > 0)
      record.answerHead.append(buffer.DataAt(0), static_cast<std::size_t>(headSize));
    record.images["AA noch nix fertig"] = "nixda";
    listImages(record);
  }
  answer.markAnswered();
  return true;
}

const KXFetchRecord *KXTransceiverClientWEBClient::_recordNL(const std::string &id) const {
  auto found = pending_.find(id);
  if (found != pending_.end())
    return &found->second;
  found = done_.find(id);
  return found == done_.end() ? nullptr : &found->second;
}

std::string KXTransceiverClientWEBClient::requestHead(const std::string &id) {
  std::lock_guard<std::mutex> lock(webMutex_);
  const KXFetchRecord *record = _recordNL(id);
  return record == nullptr ? std::string() : record->requestHead;
}

std::string KXTransceiverClientWEBClient::requestBody(const std::string &id) {
  std::lock_guard<std::mutex> lock(webMutex_);
  const KXFetchRecord *record = _recordNL(id);
  return record == nullptr ? std::string() : record->requestBody;
}

std::string KXTransceiverClientWEBClient::answerHead(const std::string &id) {
  std::lock_guard<std::mutex> lock(webMutex_);
  auto found = done_.find(id);
  return found == done_.end() ? std::string() : found->second.answerHead;
}

std::string KXTransceiverClientWEBClient::answerBody(const std::string &id) {
  std::lock_guard<std::mutex> lock(webMutex_);
  auto found = done_.find(id);
  return found == done_.end() ? std::string() : found->second.answerBody;
}

std::string KXTransceiverClientWEBClient::imageList(const std::string &id) {
  std::lock_guard<std::mutex> lock(webMutex_);
  auto found = done_.find(id);
  if (found == done_.end())
    return std::string();
  std::string list;
  for (const auto &entry : found->second.images)
    list += entry.first + " : " + entry.second + "\n";
  return list;
}

void KXTransceiverClientWEBClient::forget(const std::string &id) {
  std::lock_guard<std::mutex> lock(webMutex_);
  done_.erase(id);
}

bool KXTransceiverClientWEBClient::isDone(const std::string &id) {
  std::lock_guard<std::mutex> lock(webMutex_);
  return done_.count(id) != 0;
}
