#pragma once
// The UDP audio receiver of a session: one audio packet per datagram on the TCP port
// plus one, checked, admitted against the same reservation as TCP audio, counted, and
// offered to the audio channel without waiting (dropped when it is full). It never
// sends anything; control travels over the phone's TCP connection.
//
// Log target: sonvex_core::transport::udp (the final error line:
// sonvex_core::server::service).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/session/audio_input.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/session/pipeline_ownership.hpp"
#include "sonvex-core/transport/bind_error.hpp"
#include "sonvex-core/transport/datagram.hpp"

namespace sonvex_core::transport::udp {

namespace asio = boost::asio;

struct ServerContext {
  session::AudioSender audio;
  std::shared_ptr<session::LiveAudioState> live;
  std::shared_ptr<session::PipelineOwnership> ownership;  // admits the packets
  runtime::CancellationToken session;
};

using ReadySender = runtime::OneshotSender<std::expected<void, std::string>>;

// Binds (with the IPv6 companion for "0.0.0.0"), answers `ready`, and receives until
// the session token is cancelled ("UDP Server cancelled") or the audio channel
// closes (silently). Ends with the bind error when the main bind fails.
[[nodiscard]] asio::awaitable<std::expected<void, net_bind::BindError>> run_server(
    ServerContext context, std::string bind_address, std::uint16_t port, ReadySender ready);

}  // namespace sonvex_core::transport::udp
