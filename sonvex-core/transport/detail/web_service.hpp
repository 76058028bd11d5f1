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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/semaphore.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/web_audio_frame.hpp"
#include "sonvex-core/transport/web_certificate.hpp"
#include "sonvex-core/transport/web_client.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::transport::web::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Plain TLS over the socket: no timed stream under it, whose layers Beast would
// instantiate once more for every operation of the routes and sessions above.
using TlsStream = ssl::stream<tcp::socket>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

inline constexpr std::size_t kConnectionPermits = 8;

inline const std::shared_ptr<spdlog::logger>& web_log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::web");
  return logger;
}

// What every handler and session of one start shares.
struct WebAppState {
  std::vector<std::string> allowed_origins;
  std::shared_ptr<session::ServerEventSink> events;
  runtime::Sender<session::WebAudioFrame> frames;
  std::shared_ptr<std::atomic<std::uint64_t>> client_count;
  WebClientSlot current;
  runtime::CountingSemaphore connection_permits{kConnectionPermits};
  runtime::CancellationToken shutdown;
};

// The server's TLS configuration from the certificate pair; errors are "Failed to read
// certificate: {}", "Failed to read private key: {}" or "TLS config error: {}".
[[nodiscard]] std::expected<std::shared_ptr<ssl::context>, std::string> tls_config(
    const CertificatePair& pair);

// Serves the requests of one TLS connection until it ends, the shutdown token is
// cancelled or "/ws" upgrades it.
[[nodiscard]] asio::awaitable<void> http_connection(std::shared_ptr<TlsStream> stream,
                                                    std::shared_ptr<WebAppState> app);

// Completes the WebSocket handshake of an upgrade request that passed its checks and
// starts the session in a task of its own; the permit goes back when it ends.
[[nodiscard]] asio::awaitable<void> accept_websocket(std::shared_ptr<TlsStream> stream,
                                                     const Request& req,
                                                     runtime::CountingSemaphore::Permit permit,
                                                     std::shared_ptr<WebAppState> app);

}  // namespace sonvex_core::transport::web::detail
