// One phone connection: greeting, first frame, hand-over, control loop, clean-up.
#include "sonvex-core/transport/detail/tcp_connection.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "sonvex-audio/thread/realtime_priority.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/runtime/async_mutex.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/runtime/timeout.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-core/transport/detail/socket_io.hpp"
#include "sonvex-core/transport/net_bind.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-protocol/handshake.hpp"

namespace sonvex_core::transport::tcp {
namespace {

using runtime::unless_cancelled;
using sonvex_protocol::MessageWrapper;

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::tcp");
  return logger;
}

// Limits the wait for a place in the audio channel. The hand-over turn is held during that wait,
// so this also bounds how long it delays the next phone.
constexpr auto kReservationDeadline = std::chrono::seconds(5);
// A fixed figure for the device information, not a measured latency.
constexpr std::uint32_t kNominalLatencyMs = 12;

// Process-wide and never reset, so an id is never reused, not even across sessions.
std::atomic<std::uint64_t> next_connection_id{1};

// The switch lists each platform without a default label, so a compiler can point out a platform
// added later.
std::string_view platform_title(session::ClientPlatform platform) {
  switch (platform) {
    case session::ClientPlatform::Android:
      return "Android";
    case session::ClientPlatform::Ios:
      return "Ios";
    case session::ClientPlatform::Unknown:
      break;
  }
  return "Unknown";
}

std::string device_name(session::ClientPlatform platform) {
  switch (platform) {
    case session::ClientPlatform::Android:
      return "Sonvex Android";
    case session::ClientPlatform::Ios:
      return "Sonvex iOS";
    case session::ClientPlatform::Unknown:
      break;
  }
  return "Sonvex Mobile";
}

// Everything one connection works with after its first frame; shared by its loop
// and companions, touched only on the connection's strand (the atomics and locked
// objects it refers to excepted).
struct Connection {
  ServerContext ctx;
  std::shared_ptr<asio::ip::tcp::socket> socket;
  asio::ip::tcp::endpoint peer;
  session::PeerAddress peer_ip;
  // Zero until handle_connection assigns one; the counter starts at 1, so zero never belongs to a
  // real connection.
  std::uint64_t id = 0;
  // A copy goes to the ownership object in ActiveClient, and the loop and the message handling
  // check this one to learn that the connection has to end.
  runtime::CancellationToken token;
  session::ControlSender control;
  std::shared_ptr<ControlReceiver> control_rx;
  session::SocketHandle handle;
  session::ReceiveStats stats;
};

// The synchronous part of a connection's end; runs exactly once, also when the task
// is aborted and unwinds.
class ConnectionEnd {
 public:
  explicit ConnectionEnd(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  ~ConnectionEnd() { run(); }

  // Moving c_ out first makes a second call return at once, so the explicit call at the end of
  // handle_connection and the destructor do not announce the disconnect twice.
  void run() noexcept {
    if (!c_) return;
    auto c = std::move(c_);
    // Statistics are cleared and the disconnect announced only if release answers true for this
    // id. The steps after the block concern this connection's own channel and handle and run
    // either way.
    if (c->ctx.ownership->release(c->id)) {
      c->ctx.live->clear_connection_stats();
      c->ctx.events->device_disconnected();
      c->ctx.plugins->dispatch_event(sonvex_plugin::events::DeviceDisconnected{});
      // A mute the phone set leaves with it; the user's own stays.
      if (c->ctx.live->end_phone_mute()) {
        c->ctx.events->mute_state_changed(false);
        c->ctx.plugins->dispatch_event(sonvex_plugin::events::MuteChanged{false});
      }
    }
    c->control_rx->close();
    settings::clear_phone_control_sender(*c->ctx.plugins->phone_sender(), c->control);
    c->handle.release();
  }

 private:
  std::shared_ptr<Connection> c_;
};

// Waits for a place in a full channel: none when the connection's token is cancelled
// first or the channel closes (its receiver ended).
template <class T>
asio::awaitable<std::optional<runtime::Permit<T>>> wait_for_place(runtime::CancellationToken token,
                                                                  runtime::Sender<T> channel) {
  // Two layers of result: the outer one is empty when the token was cancelled first, the inner one
  // when the channel closed. The channel is taken by value so that the coroutine keeps its own
  // sender while suspended.
  auto place = co_await unless_cancelled(token, channel.reserve());
  if (!place || !*place) co_return std::nullopt;
  co_return std::move(**place);
}

// The parts present in a message are handled in the order below, and a co_return in one part skips
// the rest. Connection and message are taken by value, because the references into them must
// survive the suspensions.
asio::awaitable<void> handle_message(std::shared_ptr<Connection> c, MessageWrapper message) {
  auto& ctx = c->ctx;
  if (message.audio_packet) {
    auto& packet = *message.audio_packet;
    if (!session::is_valid_audio_packet(packet)) co_return;
    // The generation obtained here stays with the packet, through the statistics and into the
    // audio channel. Without one the packet is dropped before it counts as received audio.
    const auto generation = ctx.ownership->accept_packet(c->peer_ip, packet);
    if (!generation) co_return;
    // Stored before any wait for room, so a full audio channel does not make the phone look silent
    // to udp_warning_due.
    ctx.live->last_audio_packet_ms.store(session::unix_now_ms());
    c->stats.update(*ctx.live, *generation, packet, session::packet_byte_count(packet));
    // TCP audio waits for room (the phone's sending slows down), never drops. While
    // streaming there is room, and the place is taken without a race against the token.
    auto free = ctx.audio.try_reserve();
    // Only a full channel leads to the waiting path. Any other error leaves the permit empty, and
    // the check below ends the handling.
    auto permit = free ? std::optional(std::move(*free)) : std::nullopt;
    if (!free && free.error() == runtime::TrySend::Full) {
      permit = co_await wait_for_place(c->token, ctx.audio);
    }
    if (!permit || c->token.is_cancelled()) co_return;  // or the audio thread has ended
    // The packet is moved away here, so everything that reads it, such as the statistics above,
    // has to come earlier.
    permit->send(session::AudioPacketInput{std::move(packet), *generation});
  }
  if (message.ping) {
    // The phone's timestamp goes back unchanged, so it can work out the round trip on its own
    // clock.
    MessageWrapper pong;
    pong.pong.emplace().timestamp = message.ping->timestamp;
    auto free = c->control.try_reserve();
    auto permit = free ? std::optional(std::move(*free)) : std::nullopt;
    if (!free && free.error() == runtime::TrySend::Full) {
      permit = co_await wait_for_place(c->token, c->control);
    }
    if (!permit || c->token.is_cancelled()) co_return;  // or the writer has ended
    ctx.ownership->if_active(c->token, c->id, [&] { permit->send(std::move(pong)); });
  }
  if (message.pong) {
    // The pong carries a timestamp to measure from. An implausible one gives no value, and the
    // stored figure then stays as it was.
    const auto rtt = round_trip_ms(session::unix_now_ms(), message.pong->timestamp);
    if (rtt && !c->token.is_cancelled()) {
      ctx.ownership->if_active(c->token, c->id, [&] {
        const auto stored = ctx.live->rtt_ms.load();
        // The first sample is taken as it is, later ones are averaged half and half with the
        // stored value: 40 stored and 60 measured give 50. This smooths single outliers, and older
        // samples fade by half each time.
        ctx.live->rtt_ms.store(stored > 0 ? std::llround(double(stored) * 0.5 + double(*rtt) * 0.5)
                                          : *rtt);
      });
    }
  }
  if (message.mute) {
    // A mute message without the flag counts as unmuted.
    const bool muted = message.mute->is_muted.value_or(false);
    if (config::mute_sync_enabled() && ctx.ownership->is_active(c->token, c->id)) {
      log()->info("Received mute state: {}", muted);
      // The state changes before the event sink and the plugins hear of it, so one that reads the
      // live state in response finds the new value.
      ctx.live->set_phone_muted(muted);
      ctx.events->mute_state_changed(muted);
      ctx.plugins->dispatch_event(sonvex_plugin::events::MuteChanged{muted});
    }
  }
  if (message.plugin_message && ctx.ownership->is_active(c->token, c->id)) {
    ctx.plugins->bus()->publish(sonvex_plugin::BusMessage::from_wire(*message.plugin_message));
  }
}

// Reads and handles one frame at a time until the token is cancelled, a read fails or a frame
// misses its deadline. Only the cancelled case ends without an error.
asio::awaitable<std::expected<void, IoError>> frame_loop(std::shared_ptr<Connection> c) {
  FrameReader reader(c->socket, co_await asio::this_coro::executor, c->ctx.deadlines.frame);
  for (;;) {
    auto frame = co_await reader.next();
    // The outer result is empty when the deadline passed, while the inner one carries a read
    // error. They are tested in this order because the inner one exists only if the outer does.
    if (!frame) co_return std::unexpected(IoError::timed_out("control frame read timed out"));
    if (!*frame) co_return std::unexpected(std::move(frame->error()));
    // A frame that arrives after the cancellation is discarded unhandled.
    if (c->token.is_cancelled()) co_return std::expected<void, IoError>{};
    // Called for each frame because a coroutine on a strand may resume on a different worker
    // thread after every wait.
    sonvex_audio::thread::raise_thread_priority_once(sonvex_audio::thread::ThreadRole::Network,
                                                     "sonvex-worker");
    // The next frame is not read until this one is handled. A wait for audio room therefore stops
    // the reading, and TCP flow control slows the phone down.
    co_await handle_message(c, std::move(**frame));
  }
}

}  // namespace

// None for a value that cannot be a round trip. With now at 1000, a stamp of 940 gives 60, and a
// stamp of 1001 lies in the future and gives none.
std::optional<std::int64_t> round_trip_ms(std::uint64_t now_ms, std::int64_t stamp_ms) {
  if (now_ms > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  std::int64_t rtt = 0;
  // The stamp comes from the peer and may be any 64-bit number. Subtracting a very negative one
  // would overflow, which the builtin reports instead of running into undefined behaviour.
  if (__builtin_sub_overflow(std::int64_t(now_ms), stamp_ms, &rtt) || rtt < 0) return std::nullopt;
  return rtt;
}

// The comparison is exact and case-sensitive: "android" is recognised, "Android" is Unknown. A
// missing connect message is not an error.
session::ClientPlatform platform_from_connect(
    const std::optional<sonvex_protocol::ConnectMessage>& connect) {
  if (!connect) return session::ClientPlatform::Unknown;
  if (connect->platform == "android") return session::ClientPlatform::Android;
  if (connect->platform == "ios") return session::ClientPlatform::Ios;
  return session::ClientPlatform::Unknown;
}

bool is_tcp_transport(const std::optional<sonvex_protocol::ConnectMessage>& connect) {
  // The length is checked first because std::equal takes its length from the first range alone and
  // would read past "tcp" for a longer text.
  if (!connect || connect->transport.size() != 3) return false;
  // Setting bit 0x20 turns an ASCII capital into its small letter, so "TCP" and "Tcp" match as
  // well.
  return std::equal(connect->transport.begin(), connect->transport.end(), "tcp",
                    [](char a, char b) { return (a | 0x20) == b; });
}

// Takes a phone through greeting, reply, first frame, hand-over and control loop. The three set-up
// steps share one pattern of nested results: the outer is empty when the session was cancelled,
// the middle when the deadline passed, and the inner holds the read or write outcome. A session
// stop ends the connection as a success; the other two are returned as errors.
asio::awaitable<std::expected<void, IoError>> handle_connection(
    ServerContext ctx, std::shared_ptr<asio::ip::tcp::socket> socket, asio::ip::tcp::endpoint peer,
    Admission::Place& admitted) {
  using Result = std::expected<void, IoError>;
  const auto session = ctx.session;

  sonvex_protocol::HandshakeBytes greeting{};
  auto read = co_await unless_cancelled(
      session, runtime::with_timeout(ctx.deadlines.greeting, detail::read_exact(socket, greeting)));
  if (!read) co_return Result{};
  if (!*read) co_return std::unexpected(IoError::timed_out("handshake read timed out"));
  if (!**read) co_return std::unexpected(std::move((*read)->error()));
  if (greeting != sonvex_protocol::kGreeting) {
    co_return std::unexpected(IoError::invalid_data("Invalid handshake from client"));
  }

  auto wrote = co_await unless_cancelled(
      session, runtime::with_timeout(ctx.deadlines.greeting,
                                     detail::write_all(socket, sonvex_protocol::kGreetingReply)));
  if (!wrote) co_return Result{};
  if (!*wrote) co_return std::unexpected(IoError::timed_out("handshake write timed out"));
  if (!**wrote) co_return std::unexpected(std::move((*wrote)->error()));

  // Read before the hand-over, so a client that greets and then stays silent cannot push out the
  // active phone.
  auto first = co_await unless_cancelled(
      session, runtime::with_timeout(ctx.deadlines.first_frame, read_frame(socket)));
  if (!first) co_return Result{};
  if (!*first) co_return std::unexpected(IoError::timed_out("initial control frame timed out"));
  if (!**first) co_return std::unexpected(std::move((*first)->error()));
  MessageWrapper first_frame = std::move(***first);
  // A phone past its set-up keeps its place, whoever comes.
  admitted.settle();

  const auto platform = platform_from_connect(first_frame.connect);
  const bool tcp_audio = is_tcp_transport(first_frame.connect);
  // Stays empty when the first frame has no connect message, and hand_over is then given no stream
  // id to expect.
  std::optional<std::uint64_t> expected_stream;
  if (first_frame.connect) expected_stream = first_frame.connect->session_id;

  auto c = std::make_shared<Connection>();
  c->ctx = ctx;
  c->socket = socket;
  c->peer = peer;
  c->peer_ip = session::PeerAddress::from(peer.address());
  // Relaxed order is enough, since only the uniqueness of the number matters and no other data is
  // published through it.
  c->id = next_connection_id.fetch_add(1, std::memory_order_relaxed);
  auto control = runtime::Channel<MessageWrapper>::make(kControlChannelCapacity);
  c->control = std::move(control.first);
  c->control_rx = std::make_shared<ControlReceiver>(std::move(control.second));
  c->handle = session::SocketHandle(socket->native_handle());

  {
    // Concurrent phones hand over one after the other; the later one wins.
    auto turn = co_await ctx.ownership->wait_for_turn();
    // The audio place is secured before anything changes hands. When this fails, the function
    // returns without having replaced the active phone, and there is nothing to clean up.
    auto place = co_await unless_cancelled(
        session, runtime::with_timeout(kReservationDeadline, ctx.audio.reserve()));
    if (!place) co_return Result{};
    if (!*place)
      co_return std::unexpected(IoError::timed_out("audio pipeline reservation timed out"));
    if (!**place) {
      co_return std::unexpected(IoError{IoErrorKind::Os, "audio pipeline stopped",
                                        std::make_error_code(std::errc::broken_pipe)});
    }
    // The turn and the reserved place both move into the hand-over. The callback registers this
    // connection's control sender for the settings, the counterpart of the clearing in
    // ConnectionEnd::run.
    ctx.ownership->hand_over(
        std::move(turn), session::ActiveClient{c->control, c->token, c->handle, c->id, platform},
        c->peer_ip, expected_stream, std::move(***place),
        [&] { settings::set_phone_control_sender(*ctx.plugins->phone_sender(), c->control); },
        peer.port());
  }
  // Created directly after the hand-over, so every later way out, including an abort while
  // suspended, undoes it. Declared before the companions, it is destroyed after them.
  ConnectionEnd end(c);

  const auto peer_text = net_bind::format_addr(peer.address().to_string(), peer.port());
  log()->info("Handshake successful with {} ({})", peer_text, platform_title(platform));
  const session::DeviceInfo info{device_name(platform), peer.address().to_string(),
                                 kNominalLatencyMs, platform};
  // Another phone may have taken over by now, and its times must not be overwritten. Zeroing both
  // packet times restarts the silence that udp_warning_due measures, counted from the connection
  // time stored here.
  if (ctx.ownership->is_active(c->token, c->id)) {
    ctx.live->connection_time_ms.store(session::unix_now_ms());
    ctx.live->last_audio_packet_ms.store(0);
    ctx.live->last_udp_packet_ms.store(0);
    ctx.events->device_connected(info);
    ctx.plugins->dispatch_event(sonvex_plugin::events::DeviceConnected{
        std::string(config::to_string(ctx.mode)), info.name});
  }

  // Handled before the companions start, so a pong it causes waits in the control channel until
  // control_writer runs.
  co_await handle_message(c, std::move(first_frame));

  // The companions run on the connection's own executor. They therefore never run at the same time
  // as the loop and can share the connection's data without a lock.
  const auto strand = co_await asio::this_coro::executor;
  runtime::TaskGroup companions;
  companions.spawn(strand, control_writer(socket, c->control_rx));
  companions.spawn(strand, ping_task(c->control));
  companions.spawn(strand, stats_task(ctx.live, ctx.events, c->control, ctx.mode, tcp_audio));

  // Races the loop against the session token, so a server stop ends a connection that is waiting
  // in a read. That case counts as success.
  auto looped = co_await unless_cancelled(session, frame_loop(c));
  Result result = looped ? std::move(*looped) : Result{};

  // No ping or statistics message may leave once the clean-up has begun.
  companions.abort_all();
  // The abort only asks the tasks to stop; the join waits until they have. Only then may end.run()
  // close the receiver that control_writer works with.
  co_await companions.join_all();
  // Called here rather than left to the destructor, so the clean-up is complete before the result
  // is handed to the caller.
  end.run();
  co_return result;
}

}  // namespace sonvex_core::transport::tcp
