// The WebSocket sessions of the browsers: the handshake of an accepted upgrade, then
// the audio frames into the web frames queue until the browser leaves, a newer one
// replaces it or the service stops.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <span>
#include <tuple>
#include <utility>

#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/transport/detail/web_service.hpp"

namespace sonvex_core::transport::web::detail {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<TlsStream>;

constexpr auto kWsHandshakeTimeout = std::chrono::seconds(2);
// A page streams all the time (zeros while muted); a peer that neither sends nor
// answers the pings that fill a pause gives its session up.
constexpr auto kWsIdleTimeout = std::chrono::seconds(15);

asio::awaitable<void> wait_for(runtime::CancellationToken token) { co_await token.cancelled(); }

// A newer browser or the shutdown cancels the session token: the browser then gets a
// Close frame without status code.
asio::awaitable<void> close_when_cancelled(std::shared_ptr<WsStream> ws,
                                           runtime::CancellationToken session,
                                           runtime::CancellationToken ended) {
  (void)co_await runtime::first_of(wait_for(session), wait_for(ended));
  if (ended.is_cancelled()) co_return;
  (void)co_await ws->async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
}

std::uint64_t decrement_to_zero(std::atomic<std::uint64_t>& count) {
  auto n = count.load(std::memory_order_acquire);
  while (n > 0 && !count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
  return n > 0 ? n - 1 : 0;
}

bool is_ordinary_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

// The next message whole, or its first kMaxAudioMessage + 1 bytes when it is longer
// (text ones too): no more than that is ever read of one message.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_bounded(
    WsStream& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  for (;;) {
    const auto room = kMaxAudioMessage + 1 - buffer.size();
    auto [ec, n] = co_await ws.async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
    if (ec || ws.is_message_done() || buffer.size() > kMaxAudioMessage) {
      co_return std::tuple{ec, buffer.size()};
    }
  }
}

asio::awaitable<void> ws_session(std::shared_ptr<WsStream> ws, SessionPlaces places,
                                 std::shared_ptr<WebAppState> app) {
  auto registration = app->current.register_client(app->shutdown);
  const auto count = registration.replaced
                         ? app->client_count->load(std::memory_order_acquire)
                         : app->client_count->fetch_add(1, std::memory_order_acq_rel) + 1;
  // A replacement leaves the count as it was: nothing to tell.
  if (!registration.replaced) app->events->web_client_count(count);
  auto& lines = *app->lines;
  if (auto held = lines.connected.pass()) {
    web_log()->info("Web client connected (total: {}){}", count, sonvex_log::held_back(*held));
  }
  if (!registration.replaced && count == 1) {
    app->events->device_connected({"Web Browser", "browser", 0, session::ClientPlatform::Unknown});
  }

  runtime::CancellationToken ended;
  (void)runtime::spawn(co_await asio::this_coro::executor,
                       close_when_cancelled(ws, registration.token, ended));
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await read_bounded(*ws, buffer);
    if (registration.token.is_cancelled()) break;
    if (n > kMaxAudioMessage || ec == websocket::error::message_too_big) {
      if (auto held = lines.fault.pass()) {
        web_log()->warn("Web audio frame of more than {} bytes is malformed, closing{}",
                        kMaxAudioMessage, sonvex_log::held_back(*held));
      }
      break;
    }
    if (ec) {
      if (!is_ordinary_end(ec)) {
        if (auto held = lines.fault.pass()) {
          web_log()->warn("WebSocket error: {}{}", ec.message(), sonvex_log::held_back(*held));
        }
      }
      break;
    }
    if (!ws->got_binary()) continue;
    if (!app->current.is_current_client(registration.id)) break;
    if (n % 4 != 0) {
      if (auto held = lines.fault.pass()) {
        web_log()->warn("Web audio frame of {} bytes is malformed, closing{}", n,
                        sonvex_log::held_back(*held));
      }
      break;
    }
    const auto data = buffer.cdata();
    auto pcm =
        f32_frame_to_pcm16(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    auto sent =
        app->frames.try_send(session::WebAudioFrame{registration.id, std::move(pcm), 48000, 1, 2});
    if (sent.status == runtime::TrySend::Closed) break;  // the adapter has ended
  }
  const bool cancelled = registration.token.is_cancelled();
  ended.cancel();

  if (app->current.unregister_client(registration.id)) {
    const auto remaining = decrement_to_zero(*app->client_count);
    app->events->web_client_count(remaining);
    if (auto held = lines.ended.pass()) {
      web_log()->info("Web client disconnected (remaining: {}){}", remaining,
                      sonvex_log::held_back(*held));
    }
    if (remaining == 0) app->events->device_disconnected();
  } else if (auto held = lines.ended.pass()) {
    web_log()->info("Replaced Web client closed{}", sonvex_log::held_back(*held));
  }
  // The Close frame of a cancelled session is the closer's; otherwise the connection
  // just ends.
  if (!cancelled) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }
  places.permit.release();
  places.connection.release();
}

}  // namespace

asio::awaitable<void> accept_websocket(std::shared_ptr<TlsStream> stream, const Request& req,
                                       SessionPlaces places, std::shared_ptr<WebAppState> app) {
  auto ws = std::make_shared<WsStream>(std::move(*stream));
  // A browser answers a Close at once; one that does not must not keep the session
  // (and the frames queue it feeds) alive through a server stop.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kWsHandshakeTimeout;
  limits.idle_timeout = kWsIdleTimeout;
  limits.keep_alive_pings = true;
  ws->set_option(limits);
  // Nothing larger is accepted: a message that declares more than one byte over the
  // limit fails at its header, and of one byte over no more is read (read_bounded).
  ws->read_message_max(kMaxAudioMessage + 1);
  auto [ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // ends without a log; the permit goes back
  const auto ex = co_await asio::this_coro::executor;
  (void)runtime::spawn(ex, ws_session(std::move(ws), std::move(places), std::move(app)));
}

}  // namespace sonvex_core::transport::web::detail
