// The HTTPS service's listeners: accepts counted against the open connections and the
// TLS handshakes, in total and per source, the hand-over of finished TLS streams to the
// HTTP side, and the start and stop of the service.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "sonvex-core/platform/cloexec.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/timeout.hpp"
#include "sonvex-core/transport/detail/web_service.hpp"
#include "sonvex-core/transport/net_bind.hpp"
#include "sonvex-core/transport/web.hpp"
#include "sonvex-core/transport/web_certificate.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::transport::web {
namespace {

using namespace detail;

constexpr std::size_t kHandshakePermits = 32;
constexpr std::size_t kHandshakePermitsPerSource = 8;
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

std::string peer_text(const tcp::endpoint& peer) {
  return net_bind::format_addr(peer.address().to_string(), peer.port());
}

// The TLS stream lives on the heap from its handshake on: it is handed from task to
// task and never moved itself.
struct Accepted {
  std::shared_ptr<TlsStream> stream;
  tcp::endpoint peer;
  Admission::Place place;  // among the open connections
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
  Admission handshakes{kHandshakePermits, kHandshakePermitsPerSource};
  sonvex_log::Throttle accept_failed{1, std::chrono::seconds(1)};
  runtime::Sender<Accepted> streams_tx;
  runtime::Receiver<Accepted> streams_rx;
};

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> tls_handshake_task(std::shared_ptr<TlsStream> stream, tcp::endpoint peer,
                                         Admission::Place permit, Admission::Place place,
                                         std::shared_ptr<WebLines> lines,
                                         runtime::Sender<Accepted> out) {
  {
    // A peer that stalls the handshake has its socket cancelled at the deadline.
    StageDeadline deadline(stream);
    deadline.arm(kHandshakeTimeout);
    auto [ec] = co_await stream->async_handshake(ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    if (deadline.expired()) {
      if (auto held = lines->timed_out.pass()) {
        web_log()->debug("TLS handshake timed out for {}{}", peer_text(peer),
                         sonvex_log::held_back(*held));
      }
      co_return;
    }
    if (ec) {
      if (auto held = lines->timed_out.pass()) {
        web_log()->debug("TLS handshake failed: {}{}", ec.message(), sonvex_log::held_back(*held));
      }
      co_return;
    }
  }
  // An idle socket never gets this far: neither the end of the permit nor, later, the
  // eviction of the connection bars the peer.
  permit.settle();
  place.prove();
  // Held until the stream is handed over: finished streams count against the limit.
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  Accepted accepted{std::move(stream), peer, std::move(place)};
  (void)co_await out.send(std::move(accepted));
  permit.release();
}

// A newcomer took the connection's place before its set-up was done: its socket is shut and its
// operations cancelled, on its own strand.
Admission::Evict evict_on_strand(const std::shared_ptr<TlsStream>& stream) {
  return [ex = stream->get_executor(), weak = std::weak_ptr(stream)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        s->next_layer().cancel(ignored);
      }
    });
  };
}

// Logged at most once a second: anyone can make it repeat.
void log_refusal(WebAppState& app, const tcp::endpoint& peer, std::string_view what,
                 Admission::Refusal refusal) {
  auto held = app.lines->refused.pass();
  if (!held) return;
  web_log()->warn("{} limit{} reached; rejecting {}{}", what,
                  refusal == Admission::Refusal::SourceFull ? " for one address" : "",
                  peer_text(peer), sonvex_log::held_back(*held));
}

asio::awaitable<void> accept_connections(std::shared_ptr<TlsListener> listener,
                                         std::shared_ptr<WebAppState> app) {
  const auto io = listener->acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(
        asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (co_await is_cancelled()) co_return;
    if (ec) {
      if (auto held = listener->accept_failed.pass()) {
        web_log()->warn("TCP accept error: {}{}", ec.message(), sonvex_log::held_back(*held));
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptErrorPause);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Asio accepts without SOCK_CLOEXEC; mark the connection before anything else.
    (void)platform::set_cloexec(socket.native_handle());
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    if (ignored) continue;  // the peer is already gone
    auto stream = std::make_shared<TlsStream>(std::move(socket), *listener->tls);
    // Refused connections are closed without a word.
    auto place = app->open_connections.try_admit(peer.address(), evict_on_strand(stream));
    if (!place) {
      stream->next_layer().close(ignored);
      log_refusal(*app, peer, "Web connection", place.error());
      continue;
    }
    auto permit = listener->handshakes.try_admit(peer.address(), evict_on_strand(stream));
    if (!permit) {
      stream->next_layer().close(ignored);
      log_refusal(*app, peer, "TLS handshake", permit.error());
      continue;
    }
    const auto ex = stream->get_executor();
    (void)runtime::spawn(
        ex, tls_handshake_task(std::move(stream), peer, std::move(*permit), std::move(*place),
                               app->lines, listener->streams_tx));
  }
}

asio::awaitable<void> serve_streams(std::shared_ptr<TlsListener> listener,
                                    std::shared_ptr<WebAppState> app,
                                    std::shared_ptr<runtime::TaskGroup> connections) {
  while (auto accepted = co_await listener->streams_rx.receive()) {
    const auto ex = accepted->stream->get_executor();
    connections->spawn(ex, http_connection(std::move(accepted->stream), accepted->peer,
                                           std::move(accepted->place), app));
  }
}

// Serves one listener until the shutdown token is cancelled; then accepts nothing more
// and ends once its open HTTP connections have (upgraded ones run on their own).
asio::awaitable<void> serve(std::shared_ptr<TlsListener> listener, std::shared_ptr<WebAppState> app,
                            runtime::CancellationToken shutdown) {
  auto connections = std::make_shared<runtime::TaskGroup>();
  (void)co_await runtime::unless_cancelled(
      shutdown, runtime::first_of(accept_connections(listener, app),
                                  serve_streams(listener, app, connections)));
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

}  // namespace

// The timer belongs to the deadline alone; its wait holds only the flags, so a wait
// that the runtime drops at its shutdown never destroys the timer it belongs to.
struct StageDeadline::State {
  struct Flags {
    std::shared_ptr<TlsStream> stream;
    std::uint64_t stage = 0;  // a wait of an earlier stage finds it moved on
    bool armed = false;
    bool expired = false;
  };
  explicit State(std::shared_ptr<TlsStream> s)
      : timer(s->get_executor()), flags(std::make_shared<Flags>(Flags{std::move(s)})) {}
  asio::steady_timer timer;
  std::shared_ptr<Flags> flags;
};

StageDeadline::StageDeadline(std::shared_ptr<TlsStream> stream)
    : state_(std::make_unique<State>(std::move(stream))) {}

StageDeadline::~StageDeadline() { disarm(); }

void StageDeadline::arm(std::chrono::steady_clock::duration limit) {
  auto flags = state_->flags;
  flags->armed = true;
  flags->expired = false;
  const auto stage = ++flags->stage;
  state_->timer.expires_after(limit);
  state_->timer.async_wait([flags, stage](const boost::system::error_code& ec) {
    if (ec || !flags->armed || flags->stage != stage) return;
    flags->expired = true;
    boost::system::error_code ignored;
    flags->stream->next_layer().cancel(ignored);
  });
}

void StageDeadline::disarm() {
  state_->flags->armed = false;
  state_->timer.cancel();
}

bool StageDeadline::expired() const { return state_->flags->expired; }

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
  web_log()->info("Web server listening on https://{}",
                  net_bind::format_addr(setup.bind_address, setup.port));

  handle.shutdown.with_lock([&](runtime::CancellationToken& t) { t = shutdown; });
  handle.running->store(true, std::memory_order_release);
  auto main_task = runtime::spawn(
      ex, serve_main(std::move(main), app, shutdown, handle.running, handle.client_count));
  handle.main_task.with_lock([&](runtime::TaskHandle& t) { t = main_task.handle(); });

  if (setup.bind_address == "0.0.0.0") {
    auto v6 = net_bind::bind_ipv6_any_listener(ex, setup.port);
    if (!v6) {
      web_log()->warn("IPv6 web listener not started: {}{}", v6.error().message,
                      net_bind::ipv6_bind_hint(v6.error()));
    } else {
      auto companion = std::make_shared<TlsListener>(std::move(*v6), *tls);
      web_log()->info("Web server listening on https://[::]:{} (IPv6)", setup.port);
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