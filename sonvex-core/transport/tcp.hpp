#pragma once
// The phone's TCP listener: it admits at most 64 connections, 8 of them from one source
// (admission.hpp), runs each as a task of its own and, at a server stop, cuts the
// active phone off and drains.
//
//   auto task = runtime::spawn(rt.executor(), tcp::run_server(ctx, "0.0.0.0", 8554, ready_tx));
//   ... ctx.session.cancel();   // the listener cuts the active phone off and drains
//
// The connections themselves are private to the transport
// (detail/tcp_connection.hpp), so this header needs no socket types.
//
// Log target: sonvex_core::transport::tcp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/session/audio_input.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/session/pipeline_ownership.hpp"
#include "sonvex-core/transport/admission.hpp"
#include "sonvex-core/transport/bind_error.hpp"

namespace sonvex_core::plugins {
class PluginHost;
}  // namespace sonvex_core::plugins

namespace sonvex_core::transport::tcp {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxClients = 64;
// A phone needs one connection, two while it reconnects; USB phones all arrive from
// 127.0.0.1, each through its own bridge.
inline constexpr std::size_t kMaxClientsPerSource = 8;

// Answered once by a server task: success once its socket is bound, else the bind
// error's text.
using ReadySender = runtime::OneshotSender<std::expected<void, std::string>>;

// How long a phone's set-up and each later frame may take. The product keeps these
// defaults; tests of a phone that is given up shorten them.
struct ConnectionDeadlines {
  std::chrono::milliseconds greeting{5000};      // reading the greeting; writing the reply
  std::chrono::milliseconds first_frame{10000};  // the first control frame after the reply
  std::chrono::milliseconds frame{10000};        // each later control frame
};

// What the listener hands every connection; the shared objects belong to the server
// state and are shared by reference counting.
struct ServerContext {
  asio::any_io_executor executor;  // the runtime's; every connection gets a strand on it
  std::shared_ptr<session::ServerEventSink> events;
  session::AudioSender audio;
  std::shared_ptr<session::LiveAudioState> live;
  // The hand-over, the active phone and the reservation.
  std::shared_ptr<session::PipelineOwnership> ownership;
  std::shared_ptr<plugins::PluginHost> plugins;
  runtime::CancellationToken session;
  config::ConnectionMode mode = config::ConnectionMode::Wifi;
  ConnectionDeadlines deadlines;
  AdmissionTimes admission;
};

// Owns the TCP port for a session: binds (with the IPv6 companion for "0.0.0.0"),
// answers `ready`, accepts until the session token is cancelled, then disconnects
// the active phone, gives the connections 250 ms and aborts the rest. Ends with the
// bind error when the main bind fails ("[Server] TCP server error: {}").
[[nodiscard]] asio::awaitable<std::expected<void, net_bind::BindError>> run_server(
    ServerContext context, std::string bind_address, std::uint16_t port, ReadySender ready);

}  // namespace sonvex_core::transport::tcp
