/*
 * Wraps one relay topic over a shared HttpSession. publish posts a text, poll fetches message
 * events since a point, stream follows the topic as it grows, and health asks the relay's health
 * endpoint. Each call builds one HttpRequest and sends it through the session. All but health pass
 * the status through requireSuccess and repair the body to valid UTF-8 before parsing it.
 * NtfyStream runs stream on a background thread that queues events under a mutex for next() to
 * pull; cancel() or destruction stops that thread through the shared HttpCancel.
 */
#include "kit/ntfy_client.h"
#include "kit/unicode_text.h"

#include <algorithm>
#include <utility>

namespace torvo {
namespace {

// Any status outside 200 to 299 becomes an NtfyError built from the status and the Retry-After
// header, if present; a 429 with "Retry-After: 120" throws with "120".
void requireSuccess(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    throw NtfyError::http(response.status, response.header("Retry-After"));
  }
}

}  // namespace

NtfyClient::NtfyClient(std::string relay, std::string topic,
                       std::shared_ptr<const HttpSession> session)
    : relay_(std::move(relay)), topic_(std::move(topic)), session_(std::move(session)) {}

NtfyClient::NtfyClient(const Pairing& pairing, std::shared_ptr<const HttpSession> session)
    : NtfyClient(pairing.relay, pairing.topic, std::move(session)) {}

std::optional<std::string> NtfyClient::publish(std::string_view text,
                                               const HttpCancel& cancel) const {
  HttpRequest request;
  request.method = "POST";
  request.url = topicURL();
  request.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  request.body = std::string(text);
  request.timeoutSeconds = publishTimeout;
  const auto response = session_->send(request, cancel);
  requireSuccess(response);
  // An answer that does not parse as one event gives nothing instead of throwing.
  const auto event = Ntfy::parse(UnicodeText::repairUTF8(response.body));
  if (!event) return std::nullopt;
  return event->id;
}

std::vector<NtfyEvent> NtfyClient::poll(const NtfySince& since, const HttpCancel& cancel) const {
  HttpRequest request;
  request.url = pollURL(since);
  request.timeoutSeconds = pollTimeout;
  const auto response = session_->send(request, cancel);
  requireSuccess(response);
  auto events = Ntfy::parseLines(UnicodeText::repairUTF8(response.body));
  // Only message events are returned; any other event the relay sends in the answer is dropped.
  std::erase_if(events, [](const NtfyEvent& event) { return !event.isMessage(); });
  return events;
}

void NtfyClient::stream(const std::optional<NtfySince>& since, const HttpCancel& cancel,
                        const std::function<void(NtfyEvent)>& onEvent) const {
  HttpRequest request;
  request.url = streamURL(since);
  request.idleSeconds = streamIdleTimeout;
  // Holds the bytes after the last newline received so far, so a line split across pieces is
  // parsed only once complete.
  std::string pending;
  const auto deliver = [&](std::string_view lines) {
    for (auto& event : Ntfy::parseLines(UnicodeText::repairUTF8(lines))) {
      if (event.isMessage()) onEvent(std::move(event));
    }
  };
  const HttpResponse answer = session_->stream(request, cancel, [&](std::string_view piece) {
    pending.append(piece);
    // For pieces "a\nb" then "c\n", the first call delivers "a\n" and keeps "b", and the second
    // delivers "bc\n".
    const auto end = pending.rfind('\n');
    if (end != std::string::npos) {
      deliver(std::string_view(pending).substr(0, end + 1));
      pending.erase(0, end + 1);
    } else if (pending.size() > HttpSession::maxBody) {
      throw TransportError(TransportError::Kind::tooLarge, "a stream line is larger than 8 MiB");
    }
  });
  // For a status outside 2xx the session returns before reading any body, so no event was
  // delivered before this throws.
  requireSuccess(answer);
  // Delivers a last line the relay closed without a trailing newline.
  deliver(pending);
}

std::expected<NtfyHealth, TransportError> NtfyClient::health(std::int64_t timeoutSeconds,
                                                             const HttpCancel& cancel) const {
  HttpRequest request;
  request.url = Ntfy::appendPath(relay_, {"v1", "health"});
  request.timeoutSeconds = timeoutSeconds;
  try {
    // With readBody false the transfer stops once the headers are in, and no status is thrown, so
    // 429 or 503 come back as answers.
    const HttpResponse response = session_->send(request, cancel, false);
    return NtfyHealth{.status = response.status,
                      .date = response.header("Date"),
                      .retryAfter = response.header("Retry-After")};
  } catch (const TransportError& error) {
    // Only TransportError becomes a value; any other exception still propagates.
    return std::unexpected(error);
  }
}

NtfyStream::NtfyStream(NtfyClient client, std::optional<NtfySince> since) {
  // The thread uses cancel_, mutex_, events_ and changed_ through this, which works because
  // reader_ is declared after them and so starts last.
  reader_ = std::thread([this, client = std::move(client), since = std::move(since)] {
    std::exception_ptr error;
    try {
      client.stream(since, cancel_, [this](NtfyEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
      });
    } catch (...) {
      error = std::current_exception();
    }
    // ended_ and error_ are set together under the lock, so next() never sees the end without its
    // error.
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = error;
    changed_.notify_all();
  });
}

// Cancelling first makes the blocking stream return, and the join must finish before the members
// the thread uses are destroyed.
NtfyStream::~NtfyStream() {
  cancel_.cancel();
  reader_.join();
}

std::optional<NtfyEvent> NtfyStream::next() {
  std::unique_lock lock(mutex_);
  // Wakes for a queued event or the end, so queued events always come out before any error.
  changed_.wait(lock, [this] { return !events_.empty() || ended_; });
  if (!events_.empty()) {
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  // error_ is never cleared, so every call after the queue is empty rethrows the same error.
  if (error_) std::rethrow_exception(error_);
  return std::nullopt;
}

void NtfyStream::cancel() { cancel_.cancel(); }

}  // namespace torvo
