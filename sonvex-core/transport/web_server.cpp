// The HTTPS service: TLS listeners with bounded handshakes, the four routes with
// their origin gate, and the WebSocket sessions of the browsers. The only file that
// sees Beast and Asio SSL.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <initializer_list>
#include <utility>

#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/semaphore.hpp"
#include "sonvex-core/runtime/timeout.hpp"
#include "sonvex-core/transport/net_bind.hpp"
#include "sonvex-core/transport/web.hpp"
#include "sonvex-core/transport/web_assets.hpp"
#include "sonvex-core/transport/web_certificate.hpp"
#include "sonvex-core/transport/web_client.hpp"
#include "sonvex-core/transport/web_origin.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::transport::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::web");
  return logger;
}

constexpr std::size_t kConnectionPermits = 8;
constexpr std::size_t kHandshakePermits = 32;
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxAudioMessage = 65536;
constexpr auto kWsHandshakeTimeout = std::chrono::seconds(2);
// The routes answer GETs; nothing a browser sends them needs a larger body.
constexpr std::size_t kRequestBodyLimit = 16 * 1024;

std::string peer_text(const tcp::endpoint& peer) {
  return net_bind::format_addr(peer.address().to_string(), peer.port());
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

// The TLS stream lives on the heap from its handshake on: it is handed from task to
// task and never moved itself.
struct Accepted {
  std::shared_ptr<TlsStream> stream;
  tcp::endpoint peer;
};

// One listening socket with its TLS configuration, its handshake permits and the
// queue of finished TLS streams waiting for the HTTP server.
struct TlsListener {
  TlsListener(tcp::acceptor a, std::shared_ptr<ssl::context> t)
      : acceptor(std::move(a)), tls(std::move(t)) {
    auto [tx, rx] = runtime::Channel<Accepted>::make(kHandshakePermits);
    streams_tx = std::move(tx);
    streams_rx = std::move(rx);
  }
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
  runtime::CountingSemaphore handshakes{kHandshakePermits};
  runtime::Sender<Accepted> streams_tx;
  runtime::Receiver<Accepted> streams_rx;
};

// --- TLS configuration ---------------------------------------------------------

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Only "http/1.1" is offered; a client that offers protocols but not this one is
// refused, one that offers none is served.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void*) {
  static const unsigned char kProtocols[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, kProtocols, sizeof kProtocols - 1, in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::expected<std::shared_ptr<ssl::context>, std::string> tls_config(const CertificatePair& pair) {
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(
        pair.certificate_pem.data(), static_cast<int>(pair.certificate_pem.size())));
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      chain.emplace_back(cert);
    }
    const unsigned long last = ERR_peek_last_error();
    // The end of the text reads as "no start line"; anything else is damage.
    if (last != 0 &&
        !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
      return std::unexpected(fmt::format("Failed to read certificate: {}", openssl_error()));
    }
    ERR_clear_error();
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
      return std::unexpected(fmt::format("Failed to read private key: {}", openssl_error()));
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX* native = ctx->native_handle();
  if (chain.empty()) return std::unexpected(std::string("TLS config error: no certificate"));
  if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
    return std::unexpected(fmt::format("TLS config error: {}", openssl_error()));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) {
      return std::unexpected(fmt::format("TLS config error: {}", openssl_error()));
    }
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(fmt::format("TLS config error: {}", openssl_error()));
  }
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

// --- listeners ---------------------------------------------------------------------

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> tls_handshake_task(tcp::socket socket, tcp::endpoint peer,
                                         runtime::CountingSemaphore::Permit permit,
                                         std::shared_ptr<ssl::context> tls,
                                         runtime::Sender<Accepted> out) {
  auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(*stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream->async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec == beast::error::timeout) {
    log()->debug("TLS handshake timed out for {}", peer_text(peer));
    co_return;
  }
  if (ec) {
    log()->debug("TLS handshake failed: {}", ec.message());
    co_return;
  }
  beast::get_lowest_layer(*stream).expires_never();
  // Held until the stream is handed over: finished streams count against the limit.
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  Accepted accepted{std::move(stream), peer};
  (void)co_await out.send(std::move(accepted));
  permit.release();
}

asio::awaitable<void> accept_connections(std::shared_ptr<TlsListener> listener) {
  const auto io = listener->acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(
        asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (co_await is_cancelled()) co_return;
    if (ec) {
      log()->warn("TCP accept error: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptErrorPause);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto permit = listener->handshakes.try_acquire();
    boost::system::error_code ignored;
    if (!permit) {
      socket.close(ignored);
      continue;
    }
    const auto peer = socket.remote_endpoint(ignored);
    if (ignored) continue;  // the peer is already gone
    const auto ex = socket.get_executor();
    (void)runtime::spawn(ex, tls_handshake_task(std::move(socket), peer, std::move(*permit),
                                                listener->tls, listener->streams_tx));
  }
}

// --- HTTP --------------------------------------------------------------------------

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

// Writes the response; a HEAD request gets its header alone.
asio::awaitable<boost::system::error_code> write_response(TlsStream& stream, Response res,
                                                          bool head) {
  if (head) {
    http::response<http::empty_body> header{std::move(res.base())};
    auto [ec, n] = co_await http::async_write(stream, header, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> wait_for(runtime::CancellationToken token) { co_await token.cancelled(); }

// Cancels the stream's pending I/O when the service shuts down, unless disarmed
// first; runs on the connection's strand.
asio::awaitable<void> cancel_on_shutdown(std::shared_ptr<TlsStream> stream,
                                         runtime::CancellationToken shutdown,
                                         runtime::CancellationToken disarmed) {
  (void)co_await runtime::first_of(wait_for(shutdown), wait_for(disarmed));
  if (!disarmed.is_cancelled()) beast::get_lowest_layer(*stream).socket().cancel();
}

asio::awaitable<void> ws_session(std::shared_ptr<WsStream> ws,
                                 runtime::CountingSemaphore::Permit permit,
                                 std::shared_ptr<WebAppState> app);

enum class Upgrade { NotUpgraded, Upgraded };

// The "/ws" route: the upgrade's own checks, the origin, a connection permit, then the
// session in its own task.
asio::awaitable<Upgrade> ws_upgrade(std::shared_ptr<TlsStream> stream, Request& req,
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
  std::optional<runtime::CountingSemaphore::Permit> permit;
  if (!refusal && !is_allowed_origin(origin, app->allowed_origins)) {
    refusal = text_response(req, http::status::forbidden, "Invalid origin");
  }
  if (!refusal) {
    permit = app->connection_permits.try_acquire();
    if (!permit) {
      refusal =
          text_response(req, http::status::service_unavailable, "Too many WebSocket connections");
    }
  }
  if (refusal) {
    (void)co_await write_response(*stream, std::move(*refusal), false);
    co_return Upgrade::NotUpgraded;
  }

  disarm.cancel();
  auto ws = std::make_shared<WsStream>(std::move(*stream));
  // A browser answers a Close at once; one that does not must not keep the session
  // (and the frames queue it feeds) alive through a server stop.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kWsHandshakeTimeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  auto [ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Upgrade::Upgraded;  // ends without a log; the permit goes back
  (void)runtime::spawn(co_await asio::this_coro::executor,
                       ws_session(std::move(ws), std::move(*permit), std::move(app)));
  co_return Upgrade::Upgraded;
}

bool is_malformed_request(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_value).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> http_connection(std::shared_ptr<TlsStream> stream,
                                      std::shared_ptr<WebAppState> app) {
  runtime::CancellationToken disarm;
  const auto ex = co_await asio::this_coro::executor;
  (void)runtime::spawn(ex, cancel_on_shutdown(stream, app->shutdown, disarm));
  beast::flat_buffer buffer;
  while (!app->shutdown.is_cancelled()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] =
        co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // A request the parser refuses (control bytes in a header, say) gets a 400; the
    // rest (end_of_stream, stream_truncated when a browser leaves without
    // close_notify, the shutdown's cancellation) are ordinary ends.
    if (ec && is_malformed_request(ec)) {
      Request bad;
      bad.version(11);
      bad.keep_alive(false);
      auto refusal = text_response(bad, http::status::bad_request, "Bad Request");
      (void)co_await write_response(*stream, std::move(refusal), false);
    }
    if (ec) break;
    auto req = parser.release();
    const std::string_view target = req.target();
    const auto path = target.substr(0, target.find('?'));
    if (path == "/ws") {
      if (co_await ws_upgrade(stream, req, app, disarm) == Upgrade::Upgraded) co_return;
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
    if (co_await write_response(*stream, std::move(res), head)) break;
    if (!keep_alive) break;
  }
  disarm.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*stream).close();
}

asio::awaitable<void> serve_streams(std::shared_ptr<TlsListener> listener,
                                    std::shared_ptr<WebAppState> app,
                                    std::shared_ptr<runtime::TaskGroup> connections) {
  while (auto accepted = co_await listener->streams_rx.receive()) {
    const auto ex = accepted->stream->get_executor();
    connections->spawn(ex, http_connection(std::move(accepted->stream), app));
  }
}

// Serves one listener until the shutdown token is cancelled; then accepts nothing more
// and ends once its open HTTP connections have (upgraded ones run on their own).
asio::awaitable<void> serve(std::shared_ptr<TlsListener> listener, std::shared_ptr<WebAppState> app,
                            runtime::CancellationToken shutdown) {
  auto connections = std::make_shared<runtime::TaskGroup>();
  (void)co_await runtime::unless_cancelled(
      shutdown,
      runtime::first_of(accept_connections(listener), serve_streams(listener, app, connections)));
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
  listener->streams_rx.close();
  co_await connections->join_all();
}

asio::awaitable<void> serve_main(std::shared_ptr<TlsListener> listener,
                                 std::shared_ptr<WebAppState> app,
                                 runtime::CancellationToken shutdown,
                                 std::shared_ptr<std::atomic<bool>> running,
                                 std::shared_ptr<std::atomic<std::uint64_t>> client_count) {
  co_await serve(std::move(listener), std::move(app), std::move(shutdown));
  running->store(false, std::memory_order_release);
  client_count->store(0, std::memory_order_release);
}

// --- WebSocket sessions ------------------------------------------------------------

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

asio::awaitable<void> ws_session(std::shared_ptr<WsStream> ws,
                                 runtime::CountingSemaphore::Permit permit,
                                 std::shared_ptr<WebAppState> app) {
  auto registration = app->current.register_client(app->shutdown);
  const auto count = registration.replaced
                         ? app->client_count->load(std::memory_order_acquire)
                         : app->client_count->fetch_add(1, std::memory_order_acq_rel) + 1;
  app->events->web_client_count(count);
  log()->info("Web client connected (total: {})", count);
  if (!registration.replaced && count == 1) {
    app->events->device_connected({"Web Browser", "browser", 0, session::ClientPlatform::Unknown});
  }

  runtime::CancellationToken ended;
  (void)runtime::spawn(co_await asio::this_coro::executor,
                       close_when_cancelled(ws, registration.token, ended));
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (registration.token.is_cancelled()) break;
    if (ec) {
      if (!is_ordinary_end(ec)) log()->warn("WebSocket error: {}", ec.message());
      break;
    }
    if (!ws->got_binary()) continue;
    if (!app->current.is_current_client(registration.id)) break;
    if (n > kMaxAudioMessage || n % 4 != 0) {
      log()->warn("Web audio frame of {} bytes is malformed, closing", n);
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
    log()->info("Web client disconnected (remaining: {})", remaining);
    if (remaining == 0) app->events->device_disconnected();
  } else {
    log()->info("Replaced Web client closed");
  }
  // The Close frame of a cancelled session is the closer's; otherwise the connection
  // just ends.
  if (!cancelled) beast::get_lowest_layer(*ws).close();
  permit.release();
}

}  // namespace

std::expected<void, std::string> launch(const asio::any_io_executor& ex, WebServerHandle& handle,
                                        WebServiceSetup setup) {
  runtime::CancellationToken shutdown;
  auto app = std::make_shared<WebAppState>();
  app->allowed_origins = std::move(setup.allowed_origins);
  app->events = std::move(setup.events);
  app->frames = std::move(setup.frames);
  app->client_count = handle.client_count;
  app->shutdown = shutdown;

  auto pair = load_or_create_certificate();
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto tls = tls_config(*pair);
  if (!tls) return std::unexpected(std::move(tls.error()));

  auto bound = net_bind::bind_tcp(ex, setup.bind_address, setup.port);
  if (!bound)
    return std::unexpected(fmt::format("Web server bind error: {}", bound.error().message));
  auto main = std::make_shared<TlsListener>(std::move(*bound), *tls);
  log()->info("Web server listening on https://{}",
              net_bind::format_addr(setup.bind_address, setup.port));

  handle.shutdown.with_lock([&](runtime::CancellationToken& t) { t = shutdown; });
  handle.running->store(true, std::memory_order_release);
  auto main_task = runtime::spawn(
      ex, serve_main(std::move(main), app, shutdown, handle.running, handle.client_count));
  handle.main_task.with_lock([&](runtime::TaskHandle& t) { t = main_task.handle(); });

  if (setup.bind_address == "0.0.0.0") {
    auto v6 = net_bind::bind_ipv6_any_listener(ex, setup.port);
    if (!v6) {
      log()->warn("IPv6 web listener not started: {}{}", v6.error().message,
                  net_bind::ipv6_bind_hint(v6.error()));
    } else {
      auto companion = std::make_shared<TlsListener>(std::move(*v6), *tls);
      log()->info("Web server listening on https://[::]:{} (IPv6)", setup.port);
      auto task = runtime::spawn(ex, serve(std::move(companion), app, shutdown));
      handle.companion_task.with_lock([&](runtime::TaskHandle& t) { t = task.handle(); });
    }
  }
  return {};
}

asio::awaitable<void> stop_web_server(std::shared_ptr<WebServerHandle> handle,
                                      std::chrono::steady_clock::duration limit) {
  handle->shutdown.with_lock([](runtime::CancellationToken& t) { t.cancel(); });
  for (auto* slot : {&handle->main_task, &handle->companion_task}) {
    auto task = slot->with_lock([](runtime::TaskHandle& t) { return std::exchange(t, {}); });
    if (!task) continue;
    auto waited = co_await runtime::with_timeout(limit, task.wait());
    if (!waited) {
      task.abort();
      (void)co_await task.wait();
    }
  }
  handle->running->store(false, std::memory_order_release);
  handle->client_count->store(0, std::memory_order_release);
}

}  // namespace sonvex_core::transport::web
