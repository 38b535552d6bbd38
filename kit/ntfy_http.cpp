#include "kit/ntfy_http.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/ascii.h"

namespace torvo {
namespace {

constexpr long maxRedirects = 5;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// What the callbacks of one transfer share with it.
struct TransferState {
  CURL* easy = nullptr;
  bool readBody = true;
  std::size_t limit = HttpSession::maxBody;
  HttpResponse response;
  const std::function<void(std::string_view)>* onData = nullptr;
  bool stoppedOnPurpose = false;
  bool overrun = false;
  std::size_t skipped = 0;  // bytes of a redirect's body read past
  std::exception_ptr callbackError;

  // Ready for the next answer of the same transfer (after a redirect).
  void restart() {
    response = {};
    stoppedOnPurpose = false;
    overrun = false;
    skipped = 0;
    callbackError = nullptr;
  }
};

bool isRedirect(long status, const HttpResponse& response) {
  return status >= 300 && status <= 399 && response.header("location").has_value();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state.response.headers.clear();  // a new answer (after 100 Continue, for example)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    state.response.headers.emplace_back(Ascii::lowerCase(trimmed(line.substr(0, colon))),
                                        std::string(trimmed(line.substr(colon + 1))));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::string_view piece(data, size * count);
  long status = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's body is read past to its end: libcurl reports where a redirect leads only
  // once its answer is complete, and the connection stays open for the next request.
  if (isRedirect(status, state.response)) {
    state.skipped += piece.size();
    if (state.skipped > state.limit) {
      state.overrun = true;
      return 0;
    }
    return piece.size();
  }
  if (!state.readBody || status < 200 || status > 299) {
    state.stoppedOnPurpose = true;
    return 0;
  }
  if (state.onData != nullptr) {
    try {
      (*state.onData)(piece);
    } catch (...) {
      state.callbackError = std::current_exception();
      return 0;
    }
    return piece.size();
  }
  if (state.response.body.size() + piece.size() > state.limit) {
    state.overrun = true;
    return 0;
  }
  state.response.body.append(piece);
  return piece.size();
}

TransportError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return TransportError::Kind::tls;
    default:
      return TransportError::Kind::failed;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The scheme and host of an absolute URL, in lower case, as libcurl reads them; nothing when
// libcurl cannot read it as an absolute URL with a host.
struct Origin {
  std::string scheme;
  std::string host;
};

std::optional<Origin> originOf(std::string_view url) {
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string value = Ascii::lowerCase(text);
    curl_free(text);
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host)};
}

// Runs the transfer on the handle's own multi handle so that a cancel can wake its wait at once.
CURLcode perform(CURLM* multi, CURL* easy, const HttpCancel& cancel) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (cancel.attach(multi)) {
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        break;
      }
      if (cancel.cancelled()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    cancel.detach();
  } else {
    result = CURLE_ABORTED_BY_CALLBACK;
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

void HttpCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool HttpCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool HttpCancel::attach(void* multi) const {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  multi_ = multi;
  return true;
}

void HttpCancel::detach() const {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto wanted = Ascii::lowerCase(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// The idle transfer handles of a session. Each is an easy handle on a multi handle of its own:
// the multi handle's cache holds the open connection between transfers, the easy handle its
// TLS session. A transfer takes one (or makes one) and gives it back when it ends, so
// concurrent transfers never share a handle; at most `keep` idle ones are kept.
struct HttpSession::Handles {
  static constexpr std::size_t keep = 4;

  struct Handle {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
  };

  std::mutex mutex;
  std::vector<Handle> idle;

  Handle take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Handle handle = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(handle.easy.get());
        return handle;
      }
    }
    Handle handle{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
                  std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
    if (!handle.easy || !handle.multi) {
      throw TransportError(TransportError::Kind::failed, "libcurl could not start a transfer");
    }
    return handle;
  }

  void giveBack(Handle handle) {
    std::lock_guard lock(mutex);
    if (idle.size() < keep) idle.push_back(std::move(handle));
  }
};

HttpSession::HttpSession() : idle_(std::make_unique<Handles>()) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw TransportError(TransportError::Kind::failed, "libcurl did not start");
}

HttpSession::~HttpSession() = default;

bool HttpSession::mayRedirect(std::string_view from, std::string_view to) {
  const auto origin = originOf(from);
  const auto target = originOf(to);
  if (!origin || !target || origin->host != target->host) return false;
  if (target->scheme == "https") return origin->scheme == "https" || origin->scheme == "http";
  return target->scheme == "http" && origin->scheme == "http";
}

HttpResponse HttpSession::run(const HttpRequest& request, const HttpCancel& cancel, bool readBody,
                              const std::function<void(std::string_view)>* onData) const {
  Handles::Handle handle = idle_->take();
  TransferState state;
  state.easy = handle.easy.get();
  state.readBody = readBody;
  state.onData = onData;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto addHeader = [&](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) throw TransportError(TransportError::Kind::failed, "out of memory");
    headers.release();
    headers.reset(list);
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  addHeader("Expect:");  // send bodies at once, without waiting for 100 Continue

  CURL* e = handle.easy.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A relay that moved (http to https, another base path) answers with a redirect. Redirects
  // are followed below rather than by libcurl so that each target is checked first (see
  // mayRedirect): the agent runs as root, and a relay must not turn it towards other hosts.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    // A POST is what the body below makes of the request anyway.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.idleSeconds > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.idleSeconds));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleSeconds));
  }
  using Clock = std::chrono::steady_clock;
  const bool timeLimited = request.timeoutSeconds > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(request.timeoutSeconds);

  // One request per answer: the first to the request's URL, then one per redirect, the same
  // request each time (a POST stays a POST with its body, whatever the redirect's status).
  const auto exchange = [&](const std::string& url) {
    state.restart();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (timeLimited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        throw TransportError(TransportError::Kind::timedOut,
                             curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      }
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    const CURLcode result = perform(handle.multi.get(), e, cancel);
    long connects = 0;
    if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
      connectionsOpened_ += static_cast<std::uint64_t>(connects);
    }
    if (state.callbackError) std::rethrow_exception(state.callbackError);
    if (cancel.cancelled()) {
      throw TransportError(TransportError::Kind::cancelled, "the request was cancelled");
    }
    if (state.overrun) {
      throw TransportError(TransportError::Kind::tooLarge, "the answer is larger than 8 MiB");
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && state.stoppedOnPurpose)) {
      throw TransportError(kindOf(result), curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    state.response.status = static_cast<int>(status);
    std::optional<std::string> next;
    if (isRedirect(status, state.response)) {
      // Where libcurl would have gone: the Location resolved against this URL.
      char* target = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
      if (target == nullptr) {
        throw TransportError(TransportError::Kind::failed,
                             "the relay's redirect has no usable target");
      }
      next = target;
    }
    return next;
  };

  HttpResponse response;
  std::exception_ptr failure;
  try {
    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
      const auto next = exchange(url);
      if (!next) break;
      if (redirects == maxRedirects) {
        throw TransportError(TransportError::Kind::failed, "the relay redirected too many times");
      }
      if (!mayRedirect(url, *next)) {
        // The target is the relay's text: it stays out of the message, which is logged.
        throw TransportError(TransportError::Kind::failed,
                             "the relay redirected to another host or to plain http");
      }
      url = *next;
    }
    response = std::move(state.response);
  } catch (...) {
    failure = std::current_exception();
  }
  // The header list dies with this call: the handle must not point at it once it is idle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  idle_->giveBack(std::move(handle));
  if (failure) std::rethrow_exception(failure);
  return response;
}

HttpResponse HttpSession::send(const HttpRequest& request, const HttpCancel& cancel,
                               bool readBody) const {
  return run(request, cancel, readBody, nullptr);
}

HttpResponse HttpSession::stream(const HttpRequest& request, const HttpCancel& cancel,
                                 const std::function<void(std::string_view)>& onData) const {
  return run(request, cancel, true, &onData);
}

}  // namespace torvo
