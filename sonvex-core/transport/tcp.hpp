#pragma once
// The phone's TCP connection: the listener that admits at most 64 connections, the
// set-up of each (greeting, first control frame, hand-over of the audio pipeline to
// the newest phone), its control loop, its three companion tasks (control writer,
// ping every 500 ms, statistics every 1 s) and the forced disconnection of the
// active phone.
//
//   auto task = runtime::spawn(rt.executor(), tcp::run_server(ctx, "0.0.0.0", 8554, ready_tx));
//   ... ctx.session.cancel();   // the listener cuts the active phone off and drains
//
// A connection and its companions share one strand; the listener runs on its own.
// Two tokens govern a connection: the session token (a server stop) ends its set-up
// and its loop; its own token (a newer phone took over, or disconnect_active_client)
// stops it from acting on shared state. Locks, in this order: hand-over lock, active
// client slot, reservation (its write lock is taken inside the slot's lock, so a
// connection that ends can never free a newer phone's pipeline).
//
// Log target: sonvex_core::transport::tcp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/plugins/message_bus.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/runtime/async_mutex.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/server/audio_pipeline.hpp"
#include "sonvex-core/server/event_sink.hpp"
#include "sonvex-core/server/live_audio_state.hpp"
#include "sonvex-core/transport/active_client.hpp"
#include "sonvex-core/transport/io_error.hpp"
#include "sonvex-core/transport/net_bind.hpp"
#include "sonvex-core/transport/reservation.hpp"
#include "sonvex-protocol/codec.hpp"

namespace sonvex_core::transport::tcp {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxClients = 64;
inline constexpr std::size_t kControlChannelCapacity = 100;

// Answered once by a server task: success once its socket is bound, else the bind
// error's text.
using ReadySender = runtime::OneshotSender<std::expected<void, std::string>>;

// What the listener hands every connection; the shared objects belong to the server
// state and are shared by reference counting.
struct ServerContext {
  asio::any_io_executor executor;  // the runtime's; every connection gets a strand on it
  std::shared_ptr<server::ServerEventSink> events;
  server::AudioSender audio;
  std::shared_ptr<server::LiveAudioState> live;
  std::shared_ptr<ActiveClientSlot> active_client;
  std::shared_ptr<runtime::AsyncMutex> handover;
  std::shared_ptr<AudioReservation> reservation;
  std::shared_ptr<plugins::PluginHost> plugins;
  runtime::CancellationToken session;
  config::ConnectionMode mode = config::ConnectionMode::Wifi;
};

// Owns the TCP port for a session: binds (with the IPv6 companion for "0.0.0.0"),
// answers `ready`, accepts until the session token is cancelled, then disconnects
// the active phone, gives the connections 250 ms and aborts the rest. Ends with the
// bind error when the main bind fails ("[Server] TCP server error: {}").
[[nodiscard]] asio::awaitable<std::expected<void, net_bind::BindError>> run_server(
    ServerContext context, std::string bind_address, std::uint16_t port, ReadySender ready);

// One accepted connection from greeting to clean-up. An error is what the listener
// logs as "Client {} error: {}"; a server stop during the set-up ends it quietly.
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> handle_connection(
    ServerContext context, asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer);

// Reads one whole control frame and decodes it. No deadline of its own. The socket
// must stay open until the read completes.
[[nodiscard]] asio::awaitable<std::expected<sonvex_protocol::MessageWrapper, IoError>> read_frame(
    std::shared_ptr<asio::ip::tcp::socket> socket);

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
[[nodiscard]] asio::awaitable<void> ping_task(ControlSender control);

// Every second (the first at once): a StatsMessage to the phone (dropped when the
// channel is full or closed), audio_metrics to the front end, and in Wi-Fi mode at
// most one udp_audio_warning. Runs until aborted.
[[nodiscard]] asio::awaitable<void> stats_task(std::shared_ptr<server::LiveAudioState> live,
                                               std::shared_ptr<server::ServerEventSink> events,
                                               ControlSender control, config::ConnectionMode mode,
                                               bool is_tcp_transport);

// Cuts the active phone off: empties the slot, cancels the connection's token, shuts
// its socket down and writes Free into the reservation (also when no phone was
// active), all under the slot's lock.
void disconnect_active_client(ActiveClientSlot& slot, AudioReservation& reservation);

// Whether the connection still owns the slot: its token not cancelled and the slot
// holding its connection id.
[[nodiscard]] bool still_active(ActiveClientSlot& slot, const runtime::CancellationToken& token,
                                std::uint64_t connection_id);

// "android" and "ios" exactly; anything else, or no ConnectMessage, is Unknown.
[[nodiscard]] server::ClientPlatform platform_from_connect(
    const std::optional<sonvex_protocol::ConnectMessage>& connect);
// The phone announced "tcp" (any letter case) as its audio road.
[[nodiscard]] bool is_tcp_transport(const std::optional<sonvex_protocol::ConnectMessage>& connect);

// A plugin message from the phone as a bus message; a non-zero error code without
// a text gets the result code's name.
[[nodiscard]] plugins::BusMessage bus_message_from_phone(const sonvex_protocol::PluginMessage& m);

}  // namespace sonvex_core::transport::tcp
