#pragma once
// One phone connection of the TCP listener, private to the transport: the set-up
// (greeting, first control frame, hand-over of the audio pipeline to the newest
// phone), its control loop and its three companion tasks (control writer, ping every
// 500 ms, statistics every 1 s).
//
// A connection and its companions share one strand; the listener runs on its own.
// Two tokens govern a connection: the session token (a server stop) ends its set-up
// and its loop; its own token (a newer phone took over, or the server disconnected it)
// stops it from acting on shared state. The hand-over, the active client and the
// reservation are reached only through session::PipelineOwnership, which keeps their
// lock order.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/timeout.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/client_platform.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/transport/admission.hpp"
#include "sonvex-core/transport/io_error.hpp"
#include "sonvex-core/transport/tcp.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::transport::tcp {

inline constexpr std::size_t kControlChannelCapacity = 100;

// One accepted connection from greeting to clean-up. An error is what the listener
// logs as "Client {} error: {}"; a server stop during the set-up ends it quietly. The
// connection's place is settled once the greeting and the first control frame are in.
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> handle_connection(
    ServerContext context, std::shared_ptr<asio::ip::tcp::socket> socket,
    asio::ip::tcp::endpoint peer, Admission::Place& admitted);

// Reads one whole control frame and decodes it. No deadline of its own. The socket
// must stay open until the read completes.
[[nodiscard]] asio::awaitable<std::expected<sonvex_protocol::MessageWrapper, IoError>> read_frame(
    std::shared_ptr<asio::ip::tcp::socket> socket);

// The control frames after the first, each read whole within a deadline. Reads ahead
// into one buffer, so a frame usually costs one read and no allocation of its own. The
// deadline costs no timer operation and no second coroutine per frame: one timer per
// reader sleeps until the deadline of the read in progress (each read only moves it on)
// and cuts that read when it passes. Cancelling the reading coroutine cuts it too.
// Thread: the connection's strand, one read at a time; the only reader of the socket.
// Owns: the read-ahead buffer and the timer, whose wait ends with the reader.
class FrameReader {
 public:
  using Frame = std::expected<sonvex_protocol::MessageWrapper, IoError>;

  // Each frame gets limit from the moment next() is called.
  FrameReader(std::shared_ptr<asio::ip::tcp::socket> socket, asio::any_io_executor strand,
              std::chrono::steady_clock::duration limit);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame or the reader's error (as read_frame reports it), or TimedOut when
  // the frame has not arrived whole within the limit.
  [[nodiscard]] asio::awaitable<std::expected<Frame, runtime::TimedOut>> next();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The only writer of a connection's socket: one frame per message, each written
// whole within 10 s. Ends when the channel is closed and drained, or with a warning
// on an oversized message, a write failure or a write time-out. However it ends
// (aborted included), it closes its channel and shuts the socket's sending side
// down; the read side stays. The connection keeps a reference to the receiver so
// that it can close the channel itself at its end.
using ControlReceiver = runtime::Receiver<sonvex_protocol::MessageWrapper>;
[[nodiscard]] asio::awaitable<void> control_writer(std::shared_ptr<asio::ip::tcp::socket> socket,
                                                   std::shared_ptr<ControlReceiver> messages);

// Sends a ping every 500 ms (the first at once), waiting for room; ends when the
// control channel closes.
[[nodiscard]] asio::awaitable<void> ping_task(session::ControlSender control);

// Every second (the first at once): a StatsMessage to the phone (dropped when the
// channel is full or closed), audio_metrics to the front end, and in Wi-Fi mode at
// most one udp_audio_warning. Runs until aborted.
[[nodiscard]] asio::awaitable<void> stats_task(std::shared_ptr<session::LiveAudioState> live,
                                               std::shared_ptr<session::ServerEventSink> events,
                                               session::ControlSender control,
                                               config::ConnectionMode mode, bool is_tcp_transport);

// now minus the pong's stamp (the phone's echo of one of our pings); none when that is
// negative (stamped in the future) or does not fit.
[[nodiscard]] std::optional<std::int64_t> round_trip_ms(std::uint64_t now_ms,
                                                        std::int64_t stamp_ms);

// "android" and "ios" exactly; anything else, or no ConnectMessage, is Unknown.
[[nodiscard]] session::ClientPlatform platform_from_connect(
    const std::optional<sonvex_protocol::ConnectMessage>& connect);
// The phone announced "tcp" (any letter case) as its audio road.
[[nodiscard]] bool is_tcp_transport(const std::optional<sonvex_protocol::ConnectMessage>& connect);

}  // namespace sonvex_core::transport::tcp
