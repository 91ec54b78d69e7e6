// Test helpers for outgoing requests: an engine with a recording web client that sends, and a
// loopback HTTP peer that records what it receives and answers, holds or drops requests.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/kxgavetascheduler2.h"
#include "html/kxhtml_loader.h"
#include "markup/kxxmlelement.h"
#include "net/kxtransceiver.h"
#include "outgoing/kxtransceiverclientwebclient.h"
#include "http/kxxheader.h"

#include "common/kxtransceiver_testing.h"

namespace kxtest {

// One answer as the requesting handler saw it.
struct ReceivedAnswer {
  std::string requestId;
  std::uint64_t status = 0;
  // Of a received answer the status code text of its first line, which the parser leaves in the
  // path; of a failed request the request's path.
  std::string path;
  std::string replyChannel;
  std::string body;
};

// A web client that also records every answer it is handed.
class RecordingWebClient : public KXTransceiverClientWEBClient {
public:
  explicit RecordingWebClient(KXServerCallback callback)
      : KXTransceiverClientWEBClient(std::move(callback), {}) {}
  ~RecordingWebClient() override { unregister(); }

  bool onHTTPAnswer(const std::string &requestId, KXXHeader &answer) override {
    ReceivedAnswer received;
    received.requestId = requestId;
    received.status = answer.status();
    received.path = answer.path();
    received.replyChannel = answer.replyChannel();
    if (answer.hasBody())
      received.body = answer.body().UnreadText();
    // Recorded once the web client has stored it, so a waiter finds the done record.
    const bool handled = KXTransceiverClientWEBClient::onHTTPAnswer(requestId, answer);
    answers_.add(std::move(received));
    return handled;
  }

  // Waits until `count` answers have come; false at the deadline.
  bool waitForAnswers(std::size_t count) {
    return answers_.waitFor(
        [&](const std::vector<ReceivedAnswer> &answers) { return answers.size() >= count; });
  }
  std::vector<ReceivedAnswer> answers() { return answers_.items(); }
  // The answers handed for the request id.
  std::vector<ReceivedAnswer> answersFor(const std::string &requestId) {
    std::vector<ReceivedAnswer> matching;
    for (auto &answer : answers())
      if (answer.requestId == requestId)
        matching.push_back(answer);
    return matching;
  }

private:
  RecordedList<ReceivedAnswer> answers_;
};

// A scheduler, an engine and a registered recording web client that sends requests.
class Requester {
public:
  Requester() {
    scheduler_ = std::make_unique<KXGavetaScheduler2>();
    engine_ = std::make_unique<KXTransceiver>(*scheduler_);
    client_ = std::make_shared<RecordingWebClient>(events_.callback());
    engine_->registerClient(client_);
  }
  ~Requester() {
    engine_.reset();
    client_.reset();
    scheduler_.reset();
  }
  Requester(const Requester &) = delete;
  Requester &operator=(const Requester &) = delete;

  // A complete GET request for the URL.
  static std::shared_ptr<KXXHeader> get(const std::string &url) {
    auto request = std::make_shared<KXXHeader>(kMethodGet, false, kProtocolHTTP);
    request->fromURL(url, "");
    return request;
  }
  // A request filled by fromForm from the form of the markup; null when it is no element.
  static std::shared_ptr<KXXHeader> formRequest(const std::string &markup) {
    KXDTDLoader loader;
    KXXMLGenericElement *parsed = nullptr;
    loader.createHTMLElement(markup, parsed);
    std::unique_ptr<KXXMLGenericElement> form(parsed);
    if (!form)
      return nullptr;
    auto request = std::make_shared<KXXHeader>(kMethodPost, false, kProtocolHTTP);
    request->fromForm(*form, "");
    return request;
  }

  KXTransceiver &engine() { return *engine_; }
  RecordingWebClient &client() { return *client_; }
  EventRecorder &events() { return events_; }

private:
  EventRecorder events_;
  std::unique_ptr<KXGavetaScheduler2> scheduler_;
  std::unique_ptr<KXTransceiver> engine_;
  std::shared_ptr<RecordingWebClient> client_;
};

// An HTTP peer on 127.0.0.1 that reads requests (head and Content-Length body) on every
// connection it accepts. It answers each with "echo " + the request line, holds every request
// until release(), closes the connection after the first request without answering, or closes it
// right after the first answer.
class HttpPeer {
public:
  enum class Mode { Answer, Hold, DropUnanswered, AnswerAndClose };

  explicit HttpPeer(Mode mode) : mode_(mode), released_(mode != Mode::Hold) {
    listenDescriptor_ = listenLoopback(64, port_);
    acceptThread_ = std::thread([this] { _acceptLoop(); });
  }
  ~HttpPeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (int descriptor : connections_)
        ::shutdown(descriptor, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listenDescriptor_, SHUT_RDWR);
    acceptThread_.join();
    for (auto &thread : connectionThreads_)
      thread.join();
    ::close(listenDescriptor_);
  }
  HttpPeer(const HttpPeer &) = delete;
  HttpPeer &operator=(const HttpPeer &) = delete;

  unsigned port() const { return port_; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::size_t acceptedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acceptedCount_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests have come; false at the deadline.
  bool waitForRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return requests_.size() >= count; });
  }

private:
  void _acceptLoop() {
    for (;;) {
      const int descriptor = ::accept(listenDescriptor_, nullptr, nullptr);
      if (descriptor < 0)
        return;
      timeval limit{static_cast<time_t>(kWaitLimit.count()), 0};
      setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(descriptor);
        return;
      }
      ++acceptedCount_;
      connections_.push_back(descriptor);
      connectionThreads_.emplace_back([this, descriptor] { _serve(descriptor); });
    }
  }

  // One request off the connection into `request`; false when the connection ended first.
  static bool _readRequest(int descriptor, std::string &buffer, std::string &request) {
    for (;;) {
      const std::size_t headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::size_t length = 0;
        std::string head = buffer.substr(0, headEnd);
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        const std::size_t field = head.find("\r\ncontent-length:");
        if (field != std::string::npos)
          length = std::stoul(head.substr(field + 17));
        if (buffer.size() >= headEnd + 4 + length) {
          request = buffer.substr(0, headEnd + 4 + length);
          buffer.erase(0, request.size());
          return true;
        }
      }
      char chunk[4096];
      const ssize_t got = ::recv(descriptor, chunk, sizeof chunk, 0);
      if (got <= 0)
        return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void _serve(int descriptor) {
    std::string buffer;
    std::string request;
    while (_readRequest(descriptor, buffer, request)) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
        if (mode_ == Mode::DropUnanswered)
          break;
        changed_.wait(lock, [this] { return released_ || stopping_; });
        if (stopping_)
          break;
      }
      const std::string body = "echo " + request.substr(0, request.find("\r\n"));
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(descriptor, answer.data(), answer.size(), MSG_NOSIGNAL) < 0 ||
          mode_ == Mode::AnswerAndClose)
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(std::find(connections_.begin(), connections_.end(), descriptor));
    ::close(descriptor);
  }

  const Mode mode_;
  unsigned port_ = 0;
  int listenDescriptor_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_;
  bool stopping_ = false;
  std::size_t acceptedCount_ = 0;
  std::vector<int> connections_;
  std::vector<std::string> requests_;
  std::thread acceptThread_;
  std::vector<std::thread> connectionThreads_;
};

} // namespace kxtest
