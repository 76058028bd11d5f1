/*
 * Receives audio datagrams on a main socket and, where one could be bound, a companion IPv6
 * socket, and queues the accepted packets for the audio pipeline. run_server binds, reports
 * through ready how that went, and then runs one receive loop per socket until the session is
 * cancelled or a loop ends. Each loop parses, decodes and validates a datagram, asks the shared
 * ownership for the stream's generation, and sends the packet on with it. Both loops share one
 * Receiver.
 */
#include "sonvex-core/transport/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "sonvex-audio/thread/realtime_priority.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/transport/net_bind.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-protocol/codec.hpp"

namespace sonvex_core::transport::udp {
namespace {

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::udp");
  return logger;
}
// A failed bind is logged under the server service's name, not under this module's.
const auto& service_log() {
  static const auto logger = sonvex_log::get("sonvex_core::server::service");
  return logger;
}

// The largest datagram the receive buffers take.
constexpr std::size_t kReceiveBufferBytes = 65'535;

// What the receive loops of both sockets share; touched only on the receiver's strand.
struct Receiver {
  ServerContext ctx;
  session::ReceiveStats stats;
};

// Returns only when the audio channel has closed.
asio::awaitable<void> receive_loop(std::shared_ptr<Receiver> r,
                                   std::shared_ptr<asio::ip::udp::socket> socket) {
  // Each loop has its own buffer, as both can have a receive pending at once. The length field of
  // UDP has 16 bits, so no datagram is cut off at this size.
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  for (;;) {
    asio::ip::udp::endpoint peer;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), peer,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A cancelled receive arrives as an error too. Only the cancellation state tells it from a
      // socket error, after which the loop goes on receiving.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      log()->warn("UDP recv error: {}", ec.message());
      continue;
    }
    // Inside the loop because a coroutine is not tied to a thread and may resume on another one
    // after each receive.
    sonvex_audio::thread::raise_thread_priority_once(sonvex_audio::thread::ThreadRole::Network,
                                                     "sonvex-worker");
    auto payload = parse_datagram(std::span<const std::uint8_t>(buffer.data(), n));
    if (!payload) continue;
    auto message = sonvex_protocol::MessageWrapper::decode(*payload);
    if (!message) {
      log()->debug("Failed to decode UDP payload from {}: {}",
                   net_bind::format_addr(peer.address().to_string(), peer.port()), message.error());
      continue;
    }
    if (!message->audio_packet || !session::is_valid_audio_packet(*message->audio_packet)) continue;
    auto& packet = *message->audio_packet;
    // Comes before the timestamps and figures, so a packet that is refused leaves no trace in the
    // live state.
    const auto generation =
        r->ctx.ownership->accept_packet(session::PeerAddress::from(peer.address()), packet);
    if (!generation) continue;
    const auto now = session::unix_now_ms();
    r->ctx.live->last_udp_packet_ms.store(now);
    r->ctx.live->last_audio_packet_ms.store(now);
    // Has to run before the packet is moved into the channel. A packet that is then dropped is
    // therefore still counted as received.
    r->stats.update(*r->ctx.live, *generation, packet, payload->size(), now);
    // UDP never makes the phone wait: a full channel drops the packet.
    auto sent = r->ctx.audio.try_send(session::AudioPacketInput{std::move(packet), *generation});
    if (sent.status == runtime::TrySend::Closed) co_return;
    if (sent.status == runtime::TrySend::Full)
      r->ctx.live->drops->add(session::DropReason::ChannelFull);
  }
}

// Both sockets' loops; ends when the first of them does.
asio::awaitable<void> receive_loops(std::shared_ptr<Receiver> r,
                                    std::shared_ptr<asio::ip::udp::socket> main,
                                    std::shared_ptr<asio::ip::udp::socket> companion) {
  (void)co_await runtime::first_of(receive_loop(r, std::move(main)),
                                   receive_loop(r, std::move(companion)));
}

}  // namespace

asio::awaitable<std::expected<void, net_bind::BindError>> run_server(ServerContext ctx,
                                                                     std::string bind_address,
                                                                     std::uint16_t port,
                                                                     ReadySender ready) {
  const auto ex = co_await asio::this_coro::executor;
  auto bound = net_bind::bind_udp(ex, bind_address, port);
  if (!bound) {
    // The message is copied here because the error itself is moved out by the return below.
    ready.send(std::unexpected(bound.error().message));
    service_log()->error("[Server] UDP server error: {}", bound.error());
    co_return std::unexpected(std::move(bound.error()));
  }
  auto main = std::make_shared<asio::ip::udp::socket>(std::move(*bound));
  // Asked of the socket, since port 0 lets the system choose; the companion needs the number
  // really bound.
  const std::uint16_t bound_port = main->local_endpoint().port();

  auto companion = net_bind::bind_companion<asio::ip::udp::socket>(
      bind_address, bound_port, [&](std::uint16_t p) { return net_bind::bind_ipv6_any_udp(ex, p); },
      *log(), "UDP Audio Server", "UDP socket");
  // Sent only after the companion has been tried, so whoever waits finds all sockets there will
  // be. A missing companion is no failure.
  ready.send({});
  log()->info("UDP Audio Server listening on {}", bound_port);

  auto receiver = std::make_shared<Receiver>(Receiver{ctx, {}});
  auto loops = companion ? receive_loops(receiver, main, companion) : receive_loop(receiver, main);
  // False means that the session was cancelled. If the loops end by themselves because the audio
  // channel closed, nothing is logged, and the result is success either way.
  if (!co_await runtime::unless_cancelled(ctx.session, std::move(loops))) {
    log()->info("UDP Server cancelled");
  }
  boost::system::error_code ignored;
  main->close(ignored);
  if (companion) companion->close(ignored);
  co_return std::expected<void, net_bind::BindError>{};
}

}  // namespace sonvex_core::transport::udp
