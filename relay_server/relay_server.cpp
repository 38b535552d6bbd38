#include "relay_server/relay_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <type_traits>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "kit/unicode_text.h"
#include "relay_server/phone_files.h"
#include "relay_server/relay_answers.h"
#include "relay_server/relay_events.h"
#include "relay_server/relay_routes.h"

namespace torvo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace RelayAnswers;
// A connection is one of these streams: plain http, or https over TLS. The code that serves it
// is the same for both, a template over the stream type.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
template <class Stream>
constexpr bool isTls = std::is_same_v<Stream, TlsStream>;
template <class Stream>
using Connection = std::shared_ptr<Stream>;

// Requests larger than this are refused before their body is read.
constexpr std::size_t maxRequestBytes = 64 * 1024;
// How long `stop` lets open streams and answers finish before it drops them.
constexpr auto stopGrace = std::chrono::seconds(2);
// How long a connection over a cap has to send its request before it is closed unanswered.
constexpr auto refusalWait = std::chrono::seconds(2);
// Polls and streams are written in pieces of about this size, so that an answer holds no more
// memory than one piece however many events it carries.
constexpr std::size_t pieceBytes = 64 * 1024;
// The kernel's send and receive buffers of each connection (it doubles the figure for its
// bookkeeping). Small and fixed rather than grown on demand, so that clients that stop reading
// or flood the relay hold little memory; plenty for messages of 4 KiB on a local network.
constexpr int socketBufferBytes = 32 * 1024;
// A connection keeps at most this much read buffer between two requests.
constexpr std::size_t idleBufferBytes = 8 * 1024;
// How long closing a TLS connection waits for the client's close_notify.
constexpr auto tlsCloseWait = std::chrono::seconds(1);
// Open files kept for what is not a connection: the listening sockets, the event loop's own
// descriptors, a phone file being read, the standard streams.
constexpr rlim_t spareFiles = 32;
constexpr const char* allowedMethods = "GET, POST, PUT, OPTIONS";
constexpr const char* allowedHeaders = "Authorization, Content-Type, Cache-Control, X-Title";
constexpr std::string_view ndjson = "application/x-ndjson; charset=utf-8";

auto onError(beast::error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

// The TCP stream under a connection: it carries the deadlines and the socket.
template <class Stream>
beast::tcp_stream& tcpOf(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

// For https, the server's side of the TLS handshake within `limit`; false when it failed.
template <class Stream>
awaitable<bool> handshake(Stream& stream, std::chrono::seconds limit) {
  if constexpr (isTls<Stream>) {
    beast::error_code error;
    tcpOf(stream).expires_after(limit);
    co_await stream.async_handshake(asio::ssl::stream_base::server, onError(error));
    co_return !error;
  } else {
    co_return true;
  }
}

// Ends what the relay sends on a connection: for https TLS's close_notify first (waiting up to
// `wait` for the client's, as TLS has it), then the TCP shutdown.
template <class Stream>
awaitable<void> endSending(Stream& stream, std::chrono::seconds wait) {
  beast::error_code error;
  if constexpr (isTls<Stream>) {
    tcpOf(stream).expires_after(wait);
    co_await stream.async_shutdown(onError(error));
  }
  tcpOf(stream).socket().shutdown(tcp::socket::shutdown_send, error);
}

// A stream the request asks for: its topic and the sequence after which its events begin.
struct StreamAsk {
  std::string topic;
  std::uint64_t after;
};

// A poll: the events of `topic` with a sequence in (after, upTo].
struct PollAsk {
  std::string topic;
  std::uint64_t after;
  std::uint64_t upTo;
};

using Action = std::variant<Response, StreamAsk, PollAsk>;

// One open stream, shared by its writer and the reader that watches for the client hanging up.
struct Follow {
  Follow(asio::io_context& io, std::string topic, beast::tcp_stream& connection)
      : wake(io), topic(std::move(topic)), connection(connection) {}
  asio::steady_timer wake;  // cancelled to wake the writer
  std::string topic;
  beast::tcp_stream& connection;
  // Message bytes published on the topic since the stream opened that its writer has not
  // taken yet.
  std::size_t behind = 0;
  bool gone = false;     // the client hung up
  bool dropped = false;  // the relay closed the stream: it fell too far behind
  bool ended = false;    // the writer is done
};

// The address that a client's connections count against: an IPv4 address, or the /64 prefix
// of an IPv6 one (one host's temporary addresses share it).
std::string clientKey(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

RelayEvents::Limits limitsOf(const RelayServer::Options& options) {
  return {.topicMessages = std::max<std::size_t>(options.topicMessages, 1),
          .topicBytes = std::max(options.topicBytes, RelayServer::maxMessageBytes),
          .totalMessages = std::max<std::size_t>(options.cacheMessages, 1),
          .totalBytes = std::max(options.cacheBytes, RelayServer::maxMessageBytes)};
}

}  // namespace

struct RelayServer::State {
  explicit State(Options options)
      : options(std::move(options)), events(this->options.now, limitsOf(this->options)) {}

  Options options;
  RelayEvents events;
  // Set by `start`: connections open at once in all (the option, lowered to fit the open-file
  // limit), and connections over a cap that are answered at once; more are closed unanswered.
  std::size_t connectionCap = 0;
  std::size_t refusalCap = 0;

  // Touched only on the I/O thread. Declared before the I/O context, which may destroy
  // coroutine frames that still hold places here.
  bool stopping = false;
  std::size_t connections = 0;
  std::size_t refusing = 0;
  std::unordered_map<std::string, std::size_t> clients;  // open connections by client address
  std::set<Follow*> follows;
  std::unordered_map<std::string, std::set<Follow*>> followers;  // open streams by topic
  std::set<beast::tcp_stream*> waiting;  // connections between two requests

  // Made by `start` for the https listener; outlives the I/O context and its connections.
  std::optional<asio::ssl::context> tlsContext;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  tcp::acceptor tlsAcceptor{io};
  Ports ports;
  std::thread thread;

  // `stop` waits on this for the I/O thread to run out of work.
  std::mutex mutex;
  std::condition_variable finished;
  bool ran = false;

  // A connection's place in the connection caps, given back when its coroutine ends.
  class Place {
   public:
    Place(State& state, std::string client) : state_(&state), client_(std::move(client)) {
      ++state.connections;
      ++state.clients[client_];
    }
    Place(Place&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), client_(std::move(other.client_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (state_ == nullptr) return;
      --state_->connections;
      const auto found = state_->clients.find(client_);
      if (--found->second == 0) state_->clients.erase(found);
    }
    const std::string& client() const { return client_; }

   private:
    State* state_;
    std::string client_;
  };

  // A connection being refused, counted while it is.
  struct Refusing {
    explicit Refusing(State& state) : state(state) { ++state.refusing; }
    Refusing(const Refusing&) = delete;
    ~Refusing() { --state.refusing; }
    State& state;
  };

  // An open stream in the server's lists while its writer runs.
  struct Following {
    Following(State& state, Follow& follow) : state(state), follow(follow) {
      state.follows.insert(&follow);
      state.followers[follow.topic].insert(&follow);
    }
    Following(const Following&) = delete;
    ~Following() {
      state.follows.erase(&follow);
      const auto found = state.followers.find(follow.topic);
      found->second.erase(&follow);
      if (found->second.empty()) state.followers.erase(found);
    }
    State& state;
    Follow& follow;
  };

  std::chrono::seconds idleTimeout() const { return std::chrono::seconds(options.idleTimeout); }
  std::chrono::seconds writeTimeout() const { return std::chrono::seconds(options.writeTimeout); }

  void report(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::cerr << "torvo-relay: " << line << std::endl;
    }
  }

  // Logs what ended a connection's coroutine with an exception.
  auto reportFailure() {
    return [this](const std::exception_ptr& error) {
      if (error) report("a connection ended on an error: " + describe(error));
    };
  }

  // A connection's stream over an accepted socket.
  template <class Stream>
  Connection<Stream> streamOver(tcp::socket socket) {
    if constexpr (isTls<Stream>) {
      return std::make_shared<Stream>(std::move(socket), *tlsContext);
    } else {
      return std::make_shared<Stream>(std::move(socket));
    }
  }

  // Accepts the connections of one listener; both listeners count against the same caps.
  template <class Stream>
  awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      beast::error_code error;
      tcp::socket socket = co_await acceptor.async_accept(onError(error));
      if (stopping || !acceptor.is_open()) co_return;
      if (error) {
        // Out of descriptors, say: try again shortly rather than spin.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(onError(error));
        continue;
      }
      const auto peer = socket.remote_endpoint(error);
      if (error) continue;  // gone already
      // Answers go out whole in one write each; holding one back until the previous is
      // acknowledged would stall pipelined requests on the client's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), error);
      auto client = clientKey(peer.address());
      const auto held = clients.find(client);
      const bool over = connections >= connectionCap ||
                        (held != clients.end() && held->second >= options.maxClientConnections);
      if (!over) {
        asio::co_spawn(io, serve(streamOver<Stream>(std::move(socket)), Place(*this, std::move(client))),
                       reportFailure());
      } else if (refusing < refusalCap) {
        asio::co_spawn(io, refuseConnection(streamOver<Stream>(std::move(socket))), reportFailure());
      }
      // Otherwise the socket closes here, unanswered: answering needs descriptors that the
      // connections within the caps are owed.
    }
  }

  // Answers the request of a connection over a cap with 429 and closes it.
  // For https, after the handshake, which has the same wait.
  template <class Stream>
  awaitable<void> refuseConnection(Connection<Stream> connection) {
    Refusing counted(*this);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    beast::error_code error;
    const auto started = std::chrono::steady_clock::now();
    auto shaking = handshake(*connection, refusalWait);
    if (!co_await std::move(shaking)) {
      tcpOf(*connection).close();
      co_return;
    }
    tcpOf(*connection).expires_at(started + refusalWait);
    co_await http::async_read_header(*connection, buffer, parser, onError(error));
    // Nothing came, or the client left: nobody to answer. A malformed request is refused too.
    if (error && !refusalFor(error)) {
      tcpOf(*connection).close();
      co_return;
    }
    auto refusal = errorAnswer(429, 42901, "too many connections");
    const bool readWhole = !error && buffer.size() == 0 && !parser.chunked() &&
                           parser.content_length().value_or(0) == 0;
    if (!readWhole) {
      auto answering = refuse(connection, error ? 11 : parser.get().version(), std::move(refusal));
      co_await std::move(answering);
      co_return;
    }
    // The request was read to its end, so closing right after the answer loses nothing and
    // gives the place back at once.
    addCommonHeaders(refusal);
    refusal.version(parser.get().version() == 10 ? 10 : 11);
    refusal.keep_alive(false);
    refusal.prepare_payload();
    tcpOf(*connection).expires_after(writeTimeout());
    co_await http::async_write(*connection, refusal, onError(error));
    auto ending = endSending(*connection, tlsCloseWait);
    co_await std::move(ending);
    tcpOf(*connection).close();
  }

  // Serves the requests of one connection in turn until it closes, a stream ends or the server
  // stops.
  // For https, the handshake comes first, within the time a request has, and a connection
  // waiting in it is closed when the server stops.
  template <class Stream>
  awaitable<void> serve(Connection<Stream> connection, Place place) {
    beast::flat_buffer buffer;
    beast::error_code error;
    waiting.insert(&tcpOf(*connection));
    auto shaking = handshake(*connection, idleTimeout());
    const bool shook = co_await std::move(shaking);
    waiting.erase(&tcpOf(*connection));
    if (!shook) {
      tcpOf(*connection).close();
      co_return;
    }
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(maxRequestBytes);
      // The whole request, from waiting for it to its last byte, has the idle time.
      tcpOf(*connection).expires_after(idleTimeout());
      waiting.insert(&tcpOf(*connection));
      co_await http::async_read_header(*connection, buffer, parser, onError(error));
      waiting.erase(&tcpOf(*connection));
      if (auto refusal = refusalFor(error)) {
        co_await refuse(connection, parser.get().version(), std::move(*refusal));
        co_return;
      }
      if (error) break;
      if (parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> goOn{http::status::continue_, parser.get().version()};
        tcpOf(*connection).expires_after(writeTimeout());
        co_await http::async_write(*connection, goOn, onError(error));
        if (error) break;
        tcpOf(*connection).expires_after(idleTimeout());
      }
      co_await http::async_read(*connection, buffer, parser, onError(error));
      if (auto refusal = refusalFor(error)) {
        co_await refuse(connection, parser.get().version(), std::move(*refusal));
        co_return;
      }
      if (error) break;
      if (buffer.size() == 0 && buffer.capacity() > idleBufferBytes) buffer.shrink_to_fit();
      const Request request = parser.release();

      Action action;
      bool failed = false;
      try {
        action = act(request);
      } catch (...) {
        report("answering " + std::string(stdView(request.method_string())) + " " +
               std::string(stdView(request.target())) + " from " + place.client() +
               " failed: " + describe(std::current_exception()));
        action = errorAnswer(500, 50001, "internal server error");
        failed = true;
      }
      // Awaited operations are built in statements of their own: g++ 12 destroys temporaries
      // of a co_await expression twice.
      if (auto* ask = std::get_if<StreamAsk>(&action)) {
        auto following = follow(connection, request, std::move(*ask));
        co_await std::move(following);
        co_return;
      }
      if (auto* ask = std::get_if<PollAsk>(&action)) {
        auto answering = poll(connection, request, std::move(*ask));
        const bool more = co_await std::move(answering);
        if (!more) break;
        continue;
      }
      auto& response = std::get<Response>(action);
      const bool head = request.method() == http::verb::head;
      addCommonHeaders(response);
      response.version(request.version());
      response.keep_alive(request.keep_alive() && !stopping && !failed);
      if (head) {
        // The length the answer to GET would have, without its body.
        response.content_length(response.body().size());
        response.body().clear();
      } else {
        response.prepare_payload();
      }
      tcpOf(*connection).expires_after(writeTimeout());
      co_await http::async_write(*connection, response, onError(error));
      if (error || !response.keep_alive()) break;
    }
    auto ending = endSending(*connection, tlsCloseWait);
    co_await std::move(ending);
    tcpOf(*connection).close();
  }

  // The answer to a request that could not be read, or nothing when the connection simply
  // ended or went quiet. The parser refuses a declared length over its limit once the header
  // is in.
  static std::optional<Response> refusalFor(const beast::error_code& error) {
    if (error == http::error::body_limit) return errorAnswer(413, 41301, "message too large");
    if (error == http::error::header_limit) {
      return errorAnswer(431, 43101, "request header fields too large");
    }
    if (error.category() == beast::error_code(http::error::bad_method).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
      return errorAnswer(400, 40000, "bad request");
    }
    return std::nullopt;
  }

  // Answers a request that could not be read or served and closes. The unread rest is drained
  // first: closing a socket with unread data resets the connection, and the client could lose
  // the answer.
  template <class Stream>
  awaitable<void> refuse(Connection<Stream> connection, unsigned version, Response response) {
    addCommonHeaders(response);
    response.version(version == 10 ? 10 : 11);
    response.keep_alive(false);
    response.prepare_payload();
    beast::error_code error;
    tcpOf(*connection).expires_after(writeTimeout());
    co_await http::async_write(*connection, response, onError(error));
    auto ending = endSending(*connection, stopGrace);
    co_await std::move(ending);
    tcpOf(*connection).expires_after(stopGrace);
    std::array<char, 8192> discard;
    for (std::size_t drained = 0; !error && drained < 16 * maxRequestBytes;) {
      drained += co_await connection->async_read_some(asio::buffer(discard), onError(error));
    }
    tcpOf(*connection).close();
  }

  // What to do for a request: its whole answer, or a poll or stream to write. Publishes here.
  Action act(const Request& request) {
    using namespace RelayRoutes;
    const auto routed = RelayRoutes::route(request.method(), stdView(request.target()),
                                           !options.phoneDir.empty());
    if (std::holds_alternative<Preflight>(routed)) return preflight(request);
    if (std::holds_alternative<Health>(routed)) {
      return answer(http::status::ok, "{\"healthy\":true}\n", "application/json");
    }
    if (const auto* publishing = std::get_if<Publish>(&routed)) {
      return publish(publishing->topic, request.body());
    }
    if (const auto* read = std::get_if<Read>(&routed)) {
      const auto after = events.startAfter(read->topic, read->since);
      if (read->poll) return PollAsk{read->topic, after, events.lastSequence()};
      if (follows.size() >= options.maxStreams) {
        return errorAnswer(429, 42901, "too many open streams");
      }
      return StreamAsk{read->topic, after};
    }
    if (const auto* file = std::get_if<PhoneFile>(&routed)) return phoneFile(file->rest);
    if (std::holds_alternative<PhoneRedirect>(routed)) {
      auto response = answer(http::status::moved_permanently, "", "text/plain");
      response.set(http::field::location, "/phone/");
      return response;
    }
    const auto& refusal = std::get<Refusal>(routed);
    auto response = errorAnswer(refusal.status, refusal.code, refusal.error);
    if (!refusal.allow.empty()) response.set(http::field::allow, refusal.allow);
    return response;
  }

  static Response preflight(const Request& request) {
    auto response = answer(http::status::no_content, "", "text/plain");
    response.erase(http::field::content_type);
    response.set(http::field::access_control_allow_methods, allowedMethods);
    const auto asked = request[http::field::access_control_request_headers];
    response.set(http::field::access_control_allow_headers,
                 asked.empty() ? beast::string_view(allowedHeaders) : asked);
    response.set(http::field::access_control_max_age, "86400");
    return response;
  }

  Response phoneFile(std::string_view rest) {
    const auto found = PhoneFiles::find(options.phoneDir, rest);
    if (!found) return errorAnswer(404, 40401, "page not found");
    std::ifstream file(found->path, std::ios::binary);
    if (!file) return errorAnswer(404, 40401, "page not found");
    auto response = answer(http::status::ok,
                           std::string(std::istreambuf_iterator<char>(file), {}), found->contentType);
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-cache");
    return response;
  }

  Response publish(const std::string& topic, const std::string& body) {
    if (body.size() > maxMessageBytes) return errorAnswer(413, 41301, "message too large");
    if (!UnicodeText::isValidUTF8(body)) return errorAnswer(400, 40001, "message is not valid UTF-8");
    auto line = events.publish(topic, body);
    if (const auto found = followers.find(topic); found != followers.end()) {
      for (auto* follow : found->second) {
        follow->wake.cancel();
        follow->behind += body.size();
        if (follow->behind > options.streamBacklog && !follow->dropped) drop(*follow);
      }
    }
    return answer(http::status::ok, std::move(line), "application/json");
  }

  // Closes a stream that fell too far behind: its client would only get what it can no longer
  // use, and its writer holds a piece of it.
  void drop(Follow& follow) {
    follow.dropped = true;
    beast::error_code ignored;
    follow.connection.socket().cancel(ignored);
    report("closed a stream of topic " + follow.topic + ": its client fell more than " +
           std::to_string(options.streamBacklog) + " bytes behind");
  }

  // Writes a poll's events: with its length when they fit in one piece, else piece by piece
  // (chunked; to the end of the connection for HTTP/1.0). False when the connection is done.
  template <class Stream>
  awaitable<bool> poll(Connection<Stream> connection, const Request& request, PollAsk ask) {
    const bool keepAlive = request.keep_alive() && !stopping;
    auto piece = events.linesAfter(ask.topic, ask.after, ask.upTo, pieceBytes);
    beast::error_code error;
    tcpOf(*connection).expires_after(writeTimeout());
    if (piece.last >= ask.upTo) {
      auto response = answer(http::status::ok, std::move(piece.lines), ndjson);
      addCommonHeaders(response);
      response.version(request.version());
      response.keep_alive(keepAlive);
      response.prepare_payload();
      co_await http::async_write(*connection, response, onError(error));
      co_return !error && keepAlive;
    }
    const bool chunked = request.version() >= 11;
    http::response<http::empty_body> head{http::status::ok, request.version()};
    addCommonHeaders(head);
    head.set(http::field::content_type, beastView(ndjson));
    head.keep_alive(keepAlive && chunked);
    head.chunked(chunked);
    http::response_serializer<http::empty_body> serializer{head};
    co_await http::async_write_header(*connection, serializer, onError(error));
    while (!error && !piece.lines.empty()) {
      tcpOf(*connection).expires_after(writeTimeout());
      if (chunked) {
        co_await asio::async_write(*connection, http::make_chunk(asio::buffer(piece.lines)),
                                   onError(error));
      } else {
        co_await asio::async_write(*connection, asio::buffer(piece.lines), onError(error));
      }
      if (piece.last >= ask.upTo) break;
      // Events dropped meanwhile are skipped; those published meanwhile are not the poll's.
      piece = events.linesAfter(ask.topic, piece.last, ask.upTo, pieceBytes);
    }
    if (!error && chunked) {
      tcpOf(*connection).expires_after(writeTimeout());
      co_await asio::async_write(*connection, http::make_chunk_last(), onError(error));
    }
    co_return !error && keepAlive && chunked;
  }

  // Waits for the client to hang up while its stream is open (it sends nothing else), then
  // wakes the writer so that the stream ends at once.
  // Plain http reads the socket itself, beside the stream's deadlines; https reads through TLS,
  // and so through the TCP stream, whose deadline for reads it clears (the writer's deadline
  // for a write under way stays).
  template <class Stream>
  static awaitable<void> watchHangUp(Connection<Stream> connection, std::shared_ptr<Follow> follow) {
    std::array<char, 512> discard;
    beast::error_code error;
    while (!error) {
      if constexpr (isTls<Stream>) {
        tcpOf(*connection).expires_never();
        co_await connection->async_read_some(asio::buffer(discard), onError(error));
      } else {
        co_await connection->socket().async_read_some(asio::buffer(discard), onError(error));
      }
    }
    if (follow->ended) co_return;
    follow->gone = true;
    follow->wake.cancel();
  }

  // An open event, the selected kept events, then new events as they come, with keep-alive
  // events after each quiet period, all in pieces; ends normally when the server stops, and at
  // once when the client hangs up, a write takes longer than the write time-out or the client
  // falls more than the backlog cap behind.
  template <class Stream>
  awaitable<void> follow(Connection<Stream> connection, const Request& request, StreamAsk ask) {
    auto follow = std::make_shared<Follow>(io, ask.topic, tcpOf(*connection));
    Following listed(*this, *follow);
    const auto openedAt = events.lastSequence();
    auto cursor = ask.after;
    asio::co_spawn(io, watchHangUp(connection, follow), asio::detached);

    http::response<http::empty_body> head{http::status::ok, request.version()};
    addCommonHeaders(head);
    head.set(http::field::content_type, beastView(ndjson));
    head.keep_alive(false);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    beast::error_code error;
    tcpOf(*connection).expires_after(writeTimeout());
    co_await http::async_write_header(*connection, serializer, onError(error));

    std::string out = events.bookkeepingLine(ask.topic, "open");
    const auto keepalive = std::chrono::seconds(options.keepalive);
    while (!error && !follow->gone && !follow->dropped) {
      if (!out.empty()) {
        tcpOf(*connection).expires_after(writeTimeout());
        co_await asio::async_write(*connection, http::make_chunk(asio::buffer(out)), onError(error));
        out.clear();
        continue;
      }
      tcpOf(*connection).expires_never();
      if (stopping) {
        tcpOf(*connection).expires_after(writeTimeout());
        co_await asio::async_write(*connection, http::make_chunk_last(), onError(error));
        break;
      }
      auto piece = events.linesAfter(ask.topic, cursor, events.lastSequence(), pieceBytes, openedAt);
      cursor = piece.last;
      follow->behind -= std::min(follow->behind, piece.freshBytes);
      out = std::move(piece.lines);
      if (!out.empty()) continue;
      follow->wake.expires_after(keepalive);
      co_await follow->wake.async_wait(onError(error));
      if (!error) out = events.bookkeepingLine(ask.topic, "keepalive");
      error = {};
    }
    follow->ended = true;
    auto ending = endSending(*connection, tlsCloseWait);
    co_await std::move(ending);
    tcpOf(*connection).close();
  }

  // On the I/O thread: refuses new connections, ends the streams and closes the connections
  // waiting for a request; the rest end after their answer.
  void beginStop() {
    stopping = true;
    beast::error_code error;
    acceptor.close(error);
    tlsAcceptor.close(error);
    for (auto* follow : follows) follow->wake.cancel();
    for (auto* connection : waiting) tcpOf(*connection).close();
  }
};

RelayServer::RelayServer(Options options) : state_(std::make_unique<State>(std::move(options))) {}

RelayServer::~RelayServer() { stop(); }

namespace {

// Binds `acceptor` to host:port and listens; returns the bound port.
int listenOn(asio::io_context& io, tcp::acceptor& acceptor, const std::string& host, int port) {
  try {
    tcp::resolver resolver(io);
    const auto endpoint = resolver
                              .resolve(host, std::to_string(port),
                                       tcp::resolver::passive | tcp::resolver::numeric_service)
                              .begin()
                              ->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    // Accepted connections take these on.
    acceptor.set_option(asio::socket_base::send_buffer_size(socketBufferBytes));
    acceptor.set_option(asio::socket_base::receive_buffer_size(socketBufferBytes));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error&) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  }
  return acceptor.local_endpoint().port();
}

// The TLS side of the https listener: TLS 1.2 and later, the certificate and its key.
asio::ssl::context tlsContextFor(const RelayTlsListener& tls) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("cannot require TLS 1.2");
  }
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  // Idle connections (open streams, mostly) keep no TLS buffers.
  SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  beast::error_code error;
  context.use_certificate_chain(asio::buffer(tls.certificatePem), error);
  if (error) throw std::runtime_error("the TLS certificate cannot be used: " + error.message());
  context.use_private_key(asio::buffer(tls.keyPem), asio::ssl::context::pem, error);
  if (error) throw std::runtime_error("the TLS private key cannot be used: " + error.message());
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    throw std::runtime_error("the TLS private key does not belong to the certificate");
  }
  return context;
}

}  // namespace

int RelayServer::start() {
  auto& state = *state_;
  const auto& options = state.options;
  if (!options.servePlain && !options.tls) throw std::runtime_error("no listener to serve");
  if (options.tls) state.tlsContext.emplace(tlsContextFor(*options.tls));
  if (options.servePlain) {
    state.ports.http = listenOn(state.io, state.acceptor, options.host, options.port);
  }
  if (options.tls) {
    try {
      state.ports.https = listenOn(state.io, state.tlsAcceptor, options.tls->host, options.tls->port);
    } catch (...) {
      beast::error_code ignored;
      state.acceptor.close(ignored);
      throw;
    }
  }

  // Every connection holds a descriptor, and so does answering one over a cap: both caps stay
  // below the open-file limit, with room for the relay's own files.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = RLIM_INFINITY;
  state.refusalCap = std::clamp<rlim_t>(files.rlim_cur / 8, 1, 64);
  const rlim_t room = files.rlim_cur > spareFiles + state.refusalCap
                          ? files.rlim_cur - spareFiles - state.refusalCap
                          : 1;
  state.connectionCap = std::min<rlim_t>(state.options.maxConnections, room);
  if (state.connectionCap < state.options.maxConnections) {
    state.report("serving at most " + std::to_string(state.connectionCap) +
                 " connections at once: the limit of open files is " +
                 std::to_string(files.rlim_cur));
  }
  if (options.servePlain) {
    asio::co_spawn(state.io, state.acceptLoop<PlainStream>(state.acceptor), asio::detached);
  }
  if (options.tls) {
    asio::co_spawn(state.io, state.acceptLoop<TlsStream>(state.tlsAcceptor), asio::detached);
  }
  state.thread = std::thread([&state] {
    state.io.run();
    std::lock_guard lock(state.mutex);
    state.ran = true;
    state.finished.notify_all();
  });
  return state.ports.http ? *state.ports.http : *state.ports.https;
}

RelayServer::Ports RelayServer::ports() const { return state_->ports; }

void RelayServer::stop() {
  auto& state = *state_;
  if (!state.thread.joinable()) return;
  asio::post(state.io, [&state] { state.beginStop(); });
  {
    // A client that does not read could hold its stream or answer open; do not wait for it long.
    std::unique_lock lock(state.mutex);
    if (!state.finished.wait_for(lock, stopGrace, [&state] { return state.ran; })) state.io.stop();
  }
  state.thread.join();
}

}  // namespace torvo
