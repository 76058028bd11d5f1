#pragma once
// What the parts of the HTTPS service share: the stream types, the state of one
// start, and the entry points of the TLS set-up, the HTTP routes and the WebSocket
// sessions. Each part is a translation unit of its own, so no one unit instantiates
// every Beast operation over TLS.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/web_audio_frame.hpp"
#include "sonvex-core/transport/admission.hpp"
#include "sonvex-core/transport/web_certificate.hpp"
#include "sonvex-core/transport/web_client.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-log/throttle.hpp"

namespace sonvex_core::transport::web::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Plain TLS over the socket: no timed stream under it, whose layers Beast would
// instantiate once more for every operation of the routes and sessions above.
using TlsStream = ssl::stream<tcp::socket>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// WebSocket sessions; a browser page holds one.
inline constexpr std::size_t kConnectionPermits = 8;
inline constexpr std::size_t kConnectionPermitsPerSource = 4;
// Connections at any stage, from the accept to their end (the WebSocket sessions
// included), across both listeners. A browser opens up to six at once to a server.
inline constexpr std::size_t kOpenConnections = 128;
inline constexpr std::size_t kOpenConnectionsPerSource = 16;
// How long a connection may take to send each request, idle time before it included,
// and to take each answer.
inline constexpr std::chrono::seconds kRequestDeadline{10};
inline constexpr std::chrono::seconds kWriteDeadline{10};

inline const std::shared_ptr<spdlog::logger>& web_log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::web");
  return logger;
}

// Lines that anyone on the network can make repeat: refusals at most one a second
// each, the sessions' own lines at one a second once a burst of twice the permits has
// gone (a client without Origin may reconnect, and replace the browser, at will). Each
// line that passes counts those held back.
inline constexpr std::size_t kSessionLineBurst = 2 * kConnectionPermits;
struct WebLines {
  sonvex_log::Throttle refused{1, std::chrono::seconds(1)};
  sonvex_log::Throttle timed_out{1, std::chrono::seconds(1)};
  sonvex_log::Throttle connected{kSessionLineBurst, std::chrono::seconds(1)};
  sonvex_log::Throttle ended{kSessionLineBurst, std::chrono::seconds(1)};
  sonvex_log::Throttle fault{kSessionLineBurst, std::chrono::seconds(1)};
};

// What every handler and session of one start shares.
struct WebAppState {
  std::vector<std::string> allowed_origins;
  std::shared_ptr<session::ServerEventSink> events;
  runtime::Sender<session::WebAudioFrame> frames;
  std::shared_ptr<std::atomic<std::uint64_t>> client_count;
  WebClientSlot current;
  Admission connection_permits{kConnectionPermits, kConnectionPermitsPerSource};
  Admission open_connections{kOpenConnections, kOpenConnectionsPerSource};
  runtime::CancellationToken shutdown;
  // Shared on its own with the handshakes, which outlive the service's tasks.
  std::shared_ptr<WebLines> lines = std::make_shared<WebLines>();
};

// Cuts a connection whose current stage outlives its deadline: each stage sets the
// deadline anew, and when it passes the socket's pending operations are cancelled.
// One timer per connection; it costs no coroutine.
// Thread: the connection's strand. Owns: the timer; disarm() before the stream moves.
class StageDeadline {
 public:
  explicit StageDeadline(std::shared_ptr<TlsStream> stream);
  ~StageDeadline();
  StageDeadline(const StageDeadline&) = delete;
  StageDeadline& operator=(const StageDeadline&) = delete;

  void arm(std::chrono::steady_clock::duration limit);
  void disarm();
  // The last deadline passed before its stage ended.
  [[nodiscard]] bool expired() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The server's TLS configuration from the certificate pair; errors are "Failed to read
// certificate: {}", "Failed to read private key: {}" or "TLS config error: {}".
[[nodiscard]] std::expected<std::shared_ptr<ssl::context>, std::string> tls_config(
    const CertificatePair& pair);

// Serves the requests of one TLS connection until it ends, misses a deadline, the
// shutdown token is cancelled or "/ws" upgrades it. The connection's place goes back
// when it ends, or with the WebSocket session it became.
[[nodiscard]] asio::awaitable<void> http_connection(std::shared_ptr<TlsStream> stream,
                                                    tcp::endpoint peer, Admission::Place place,
                                                    std::shared_ptr<WebAppState> app);

// What a WebSocket session holds until it ends: its permit and its connection's place.
struct SessionPlaces {
  Admission::Place permit;
  Admission::Place connection;
};

// Completes the WebSocket handshake of an upgrade request that passed its checks and
// starts the session in a task of its own; the places go back when it ends.
[[nodiscard]] asio::awaitable<void> accept_websocket(std::shared_ptr<TlsStream> stream,
                                                     const Request& req, SessionPlaces places,
                                                     std::shared_ptr<WebAppState> app);

}  // namespace sonvex_core::transport::web::detail
