#pragma once
// The HTTPS and WebSocket service of web mode: TLS listeners on the web port (plus
// the IPv6 companion for "0.0.0.0"), the routes "/", "/alpine.min.js",
// "/connection-check" and "/ws", and the browser sessions that feed the web frames
// queue. At most 32 TLS handshakes per listener are in progress (5 s each), at most 8
// WebSocket connections exist; the origin gate sits in front of "/connection-check"
// (header X-Sonvex-Origin) and "/ws" (header Origin).
//
//   auto handle = std::make_shared<WebServerHandle>();
//   auto up = web::launch(io, *handle, std::move(setup));   // "Web server bind error: ..."
//   ...
//   co_await web::stop_web_server(handle);                  // at most 3 s per server task
//
// Thread: any; the service runs as tasks on the runtime's workers. The handle's
// counter and flag are atomics that status queries read at any time.
// Log target: sonvex_core::transport::web.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/web_audio_frame.hpp"

namespace sonvex_core::transport {

// The running web service of a session, kept in the server state's web-server slot.
struct WebServerHandle {
  template <class T>
  using Slot = runtime::Locked<T, runtime::LockRank::StateSlot>;

  // Browsers counted as connected (0 or 1: only the current one counts).
  std::shared_ptr<std::atomic<std::uint64_t>> client_count =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // True while the main HTTPS server runs.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Cancelling it ends both servers and every WebSocket session.
  Slot<runtime::CancellationToken> shutdown;
  Slot<runtime::TaskHandle> main_task;
  Slot<runtime::TaskHandle> companion_task;
};

namespace web {

// What one start of the service works with.
struct WebServiceSetup {
  std::vector<std::string> allowed_origins;  // checked already
  std::shared_ptr<session::ServerEventSink> events;
  runtime::Sender<session::WebAudioFrame> frames;
  std::string bind_address;
  std::uint16_t port = 0;
};

// Gets the certificate, builds the TLS configuration, binds, and starts the server
// tasks into the handle (running turns true). The error is the failing step's text:
// the certificate cache's, "Failed to read certificate: {}", "Failed to read private
// key: {}", "TLS config error: {}" or "Web server bind error: {}"; nothing runs then.
[[nodiscard]] std::expected<void, std::string> launch(const boost::asio::any_io_executor& ex,
                                                      WebServerHandle& handle,
                                                      WebServiceSetup setup);

// Cancels the shutdown token, waits for the main and then the companion task, each
// at most `limit` from its own start, aborting a late one; then running is false and
// the count 0. Sessions and handshakes end on their own.
[[nodiscard]] boost::asio::awaitable<void> stop_web_server(
    std::shared_ptr<WebServerHandle> handle,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(3));

[[nodiscard]] inline bool is_running(const WebServerHandle& handle) {
  return handle.running->load(std::memory_order_acquire);
}
[[nodiscard]] inline std::uint64_t web_client_count(const WebServerHandle& handle) {
  return handle.client_count->load(std::memory_order_acquire);
}

}  // namespace web
}  // namespace sonvex_core::transport
