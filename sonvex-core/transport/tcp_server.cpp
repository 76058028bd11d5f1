// The TCP listener: binding, admission of at most 64 connections (8 from one source),
// and the drain at a server stop.
#include "sonvex-core/transport/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "sonvex-core/platform/cloexec.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/transport/admission.hpp"
#include "sonvex-core/transport/detail/tcp_connection.hpp"
#include "sonvex-core/transport/net_bind.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-log/throttle.hpp"

namespace sonvex_core::transport::tcp {
namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::tcp");
  return logger;
}

// Anyone on the network can open connections as fast as they like, and have them
// refused or make them fail at once: refusals are logged at most once a second, the
// lines of admitted connections at one a second once a burst of twice the places has
// gone. Each line that passes counts those held back.
constexpr auto kLineInterval = std::chrono::seconds(1);
constexpr std::size_t kLineBurst = 2 * kMaxClients;

struct ConnectionLines {
  sonvex_log::Throttle connected{kLineBurst, kLineInterval};
  sonvex_log::Throttle error{kLineBurst, kLineInterval};
  sonvex_log::Throttle ended{kLineBurst, kLineInterval};
};

constexpr auto kDrainDeadline = std::chrono::milliseconds(250);
// After a failed accept (out of descriptors, say) the next one would fail at once.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  return net_bind::format_addr(peer.address().to_string(), peer.port());
}

// What the accept loops of one listener task share; touched only on its strand.
struct Listener {
  ServerContext ctx;
  runtime::TaskGroup connections;
  Admission admission;
  sonvex_log::Throttle refused{1, kLineInterval};
  sonvex_log::Throttle accept_failed{1, kLineInterval};
  // The connection's own lines, from "New client connected" to "disconnected".
  std::shared_ptr<ConnectionLines> lines = std::make_shared<ConnectionLines>();

  explicit Listener(ServerContext c)
      : ctx(std::move(c)),
        connections(
            [](const runtime::TaskError& e) { log()->warn("TCP client task failed: {}", e); }),
        admission(kMaxClients, kMaxClientsPerSource, ctx.admission) {}
};

asio::awaitable<void> client_task(ServerContext ctx, std::shared_ptr<asio::ip::tcp::socket> socket,
                                  asio::ip::tcp::endpoint peer, Admission::Place place,
                                  std::shared_ptr<ConnectionLines> lines) {
  auto result = co_await handle_connection(std::move(ctx), std::move(socket), peer, place);
  if (!result) {
    if (auto held = lines->error.pass()) {
      log()->warn("Client {} error: {}{}", peer_text(peer), result.error(),
                  sonvex_log::held_back(*held));
    }
  }
  if (auto held = lines->ended.pass()) {
    log()->info("Client {} disconnected{}", peer_text(peer), sonvex_log::held_back(*held));
  }
  place.release();
}

asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener,
                                  std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(listener->ctx.executor,
                                                        asio::as_tuple(asio::use_awaitable));
    if (co_await is_cancelled()) co_return;
    if (ec) {
      if (auto held = listener->accept_failed.pass()) {
        log()->warn("Failed to accept TCP connection: {}{}", ec.message(),
                    sonvex_log::held_back(*held));
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptErrorPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // Asio accepts without SOCK_CLOEXEC; mark the connection before anything else.
    (void)platform::set_cloexec(socket.native_handle());
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // the peer is already gone
    boost::system::error_code opt_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), opt_ec);
    if (opt_ec) log()->warn("Failed to set TCP_NODELAY on client socket: {}", opt_ec.message());
    auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    const auto strand = asio::make_strand(listener->ctx.executor);
    // Until its set-up is done, a newcomer may take the place once it is old enough.
    auto evict = [strand, weak = std::weak_ptr(shared)] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          s->cancel(ignored);
        }
      });
    };
    auto place = listener->admission.try_admit(peer.address(), std::move(evict));
    if (!place) {
      shared->close(opt_ec);
      if (auto held = listener->refused.pass()) {
        if (place.error() == Admission::Refusal::Full) {
          log()->warn("TCP client limit reached; rejecting {}{}", peer_text(peer),
                      sonvex_log::held_back(*held));
        } else {
          log()->warn("TCP client limit for one address reached; rejecting {}{}", peer_text(peer),
                      sonvex_log::held_back(*held));
        }
      }
      continue;
    }
    if (auto held = listener->lines->connected.pass()) {
      log()->info("New client connected: {}{}", peer_text(peer), sonvex_log::held_back(*held));
    }
    listener->connections.spawn(strand, client_task(listener->ctx, std::move(shared), peer,
                                                    std::move(*place), listener->lines));
  }
}

// Both listeners' loops; ends when the first of them does.
asio::awaitable<void> accept_loops(std::shared_ptr<Listener> listener,
                                   std::shared_ptr<asio::ip::tcp::acceptor> main,
                                   std::shared_ptr<asio::ip::tcp::acceptor> companion) {
  (void)co_await runtime::first_of(accept_loop(listener, std::move(main)),
                                   accept_loop(listener, std::move(companion)));
}

}  // namespace

asio::awaitable<std::expected<void, net_bind::BindError>> run_server(ServerContext ctx,
                                                                     std::string bind_address,
                                                                     std::uint16_t port,
                                                                     ReadySender ready) {
  const auto ex = co_await asio::this_coro::executor;
  auto bound = net_bind::bind_tcp(ex, bind_address, port);
  if (!bound) {
    ready.send(std::unexpected(bound.error().message));
    log()->error("[Server] TCP server error: {}", bound.error());
    co_return std::unexpected(std::move(bound.error()));
  }
  auto main = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
  const std::uint16_t bound_port = main->local_endpoint().port();

  auto companion = net_bind::bind_companion<asio::ip::tcp::acceptor>(
      bind_address, bound_port,
      [&](std::uint16_t p) { return net_bind::bind_ipv6_any_listener(ex, p); }, *log(),
      "TCP Control Server", "TCP listener");
  ready.send({});
  log()->info("TCP Control Server listening on {}",
              net_bind::format_addr(bind_address, bound_port));

  auto listener = std::make_shared<Listener>(ctx);
  auto loops = companion ? accept_loops(listener, main, companion) : accept_loop(listener, main);
  (void)co_await runtime::unless_cancelled(ctx.session, std::move(loops));

  log()->info("TCP Server cancelled");
  ctx.ownership->disconnect();
  // The connections watch the same token and normally end well within this.
  (void)co_await listener->connections.join_all_for(kDrainDeadline);
  boost::system::error_code ignored;
  main->close(ignored);
  if (companion) companion->close(ignored);
  co_return std::expected<void, net_bind::BindError>{};
}

}  // namespace sonvex_core::transport::tcp
