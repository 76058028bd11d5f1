// The HTTP side of the service: the four routes with their origin gate, the
// refusals of "/ws" upgrades, the deadlines of requests and answers, and the shutdown
// of idle connections.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/transport/detail/web_service.hpp"
#include "sonvex-core/transport/net_bind.hpp"
#include "sonvex-core/transport/web_assets.hpp"
#include "sonvex-core/transport/web_origin.hpp"

namespace sonvex_core::transport::web::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Response = http::response<http::string_body>;

Response text_response(const Request& req, http::status status, std::string body,
                       std::string_view type = "text/plain; charset=utf-8") {
  Response res{status, req.version()};
  if (!type.empty()) res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response route(const Request& req, std::string_view path, const WebAppState& app) {
  if (path == "/")
    return text_response(req, http::status::ok, std::string(index_page()),
                         "text/html; charset=utf-8");
  if (path == "/alpine.min.js") {
    return text_response(req, http::status::ok, std::string(alpine_js()), "application/javascript");
  }
  // "/connection-check": the page's own origin, as the page states it.
  const auto header = req.find("x-sonvex-origin");
  if (header == req.end() || !is_visible_header_text(header->value()) ||
      !is_allowed_origin(std::string_view(header->value()), app.allowed_origins)) {
    return text_response(req, http::status::forbidden, "Invalid origin");
  }
  return text_response(req, http::status::ok, "Ready");
}

// Writes the response within its deadline; a HEAD request gets its header alone.
asio::awaitable<boost::system::error_code> write_response(TlsStream& stream,
                                                          StageDeadline& deadline, Response res,
                                                          bool head) {
  deadline.arm(kWriteDeadline);
  boost::system::error_code ec;
  if (head) {
    http::response<http::empty_body> header{std::move(res.base())};
    std::tie(ec, std::ignore) =
        co_await http::async_write(stream, header, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, std::ignore) =
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }
  deadline.disarm();
  co_return ec;
}

asio::awaitable<void> wait_for(runtime::CancellationToken token) { co_await token.cancelled(); }

// Cancels the stream's pending I/O when the service shuts down, unless disarmed
// first; runs on the connection's strand.
asio::awaitable<void> cancel_on_shutdown(std::shared_ptr<TlsStream> stream,
                                         runtime::CancellationToken shutdown,
                                         runtime::CancellationToken disarmed) {
  (void)co_await runtime::first_of(wait_for(shutdown), wait_for(disarmed));
  if (!disarmed.is_cancelled()) {
    boost::system::error_code ignored;
    stream->next_layer().cancel(ignored);
  }
}

enum class Upgrade { NotUpgraded, Upgraded };

// The "/ws" route: the upgrade's own checks, the origin, a connection permit, then the
// session in its own task.
asio::awaitable<Upgrade> ws_upgrade(std::shared_ptr<TlsStream> stream, const tcp::endpoint& peer,
                                    Request& req, Admission::Place& place, StageDeadline& deadline,
                                    std::shared_ptr<WebAppState> app,
                                    runtime::CancellationToken disarm) {
  std::optional<Response> refusal;
  if (req.method() != http::verb::get) {
    refusal = text_response(req, http::status::method_not_allowed, "", "");
    refusal->set(http::field::allow, "GET");
  } else if (!websocket::is_upgrade(req) || req[http::field::sec_websocket_key].empty()) {
    refusal = text_response(req, http::status::bad_request, "Invalid WebSocket upgrade request");
  } else if (req[http::field::sec_websocket_version] != "13") {
    refusal = text_response(req, http::status::upgrade_required, "Unsupported WebSocket version");
    refusal->set(http::field::sec_websocket_version, "13");
  }
  std::optional<std::string_view> origin;
  if (const auto h = req.find(http::field::origin);
      h != req.end() && is_visible_header_text(h->value())) {
    origin = h->value();
  }
  std::optional<Admission::Place> permit;
  if (!refusal && !is_allowed_origin(origin, app->allowed_origins)) {
    refusal = text_response(req, http::status::forbidden, "Invalid origin");
  }
  if (!refusal) {
    // Per source too: one peer must not hold every session and turn browsers away.
    auto admitted = app->connection_permits.try_admit(peer.address());
    if (admitted) {
      permit = std::move(*admitted);
    } else {
      refusal =
          text_response(req, http::status::service_unavailable, "Too many WebSocket connections");
    }
  }
  if (refusal) {
    (void)co_await write_response(*stream, deadline, std::move(*refusal), false);
    co_return Upgrade::NotUpgraded;
  }

  disarm.cancel();
  deadline.disarm();  // the session keeps time itself
  place.settle();     // a session is never evicted for a newcomer
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  SessionPlaces places{std::move(*permit), std::move(place)};
  co_await accept_websocket(std::move(stream), req, std::move(places), std::move(app));
  co_return Upgrade::Upgraded;
}

bool is_malformed_request(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_value).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

asio::awaitable<void> http_connection(std::shared_ptr<TlsStream> stream, tcp::endpoint peer,
                                      Admission::Place place, std::shared_ptr<WebAppState> app) {
  runtime::CancellationToken disarm;
  const auto ex = co_await asio::this_coro::executor;
  (void)runtime::spawn(ex, cancel_on_shutdown(stream, app->shutdown, disarm));
  StageDeadline deadline(stream);
  beast::flat_buffer buffer;
  while (!app->shutdown.is_cancelled()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    // The whole request, and the idle time before it, within one deadline: a peer that
    // sends nothing or trickles its header does not keep its place.
    deadline.arm(kRequestDeadline);
    auto [ec, n] =
        co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    if (deadline.expired()) {
      if (auto held = app->lines->timed_out.pass()) {
        web_log()->debug("HTTP request timed out for {}{}",
                         net_bind::format_addr(peer.address().to_string(), peer.port()),
                         sonvex_log::held_back(*held));
      }
      break;
    }
    // A request the parser refuses (control bytes in a header, say) gets a 400; the
    // rest (end_of_stream, stream_truncated when a browser leaves without
    // close_notify, the shutdown's cancellation) are ordinary ends.
    if (ec && is_malformed_request(ec)) {
      Request bad;
      bad.version(11);
      bad.keep_alive(false);
      auto refusal = text_response(bad, http::status::bad_request, "Bad Request");
      (void)co_await write_response(*stream, deadline, std::move(refusal), false);
    }
    if (ec) break;
    auto req = parser.release();
    const std::string_view target = req.target();
    const auto path = target.substr(0, target.find('?'));
    if (path == "/ws") {
      if (co_await ws_upgrade(stream, peer, req, place, deadline, app, disarm) ==
          Upgrade::Upgraded) {
        co_return;
      }
      if (!req.keep_alive()) break;
      continue;
    }
    const bool known = path == "/" || path == "/alpine.min.js" || path == "/connection-check";
    const bool head = req.method() == http::verb::head;
    Response res;
    if (!known) {
      res = text_response(req, http::status::not_found, "", "");
    } else if (req.method() != http::verb::get && !head) {
      res = text_response(req, http::status::method_not_allowed, "", "");
      res.set(http::field::allow, "GET,HEAD");
    } else {
      res = route(req, path, *app);
    }
    const bool keep_alive = res.keep_alive();
    if (co_await write_response(*stream, deadline, std::move(res), head)) break;
    if (!keep_alive) break;
  }
  disarm.cancel();
  boost::system::error_code ignored;
  stream->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream->next_layer().close(ignored);
}

}  // namespace sonvex_core::transport::web::detail
