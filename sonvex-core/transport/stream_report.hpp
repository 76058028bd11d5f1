#pragma once
// What the statistics task reports each second, as pure functions of the live audio
// state, so the numbers can be checked without a connection.
#include <cstdint>

#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::transport::tcp {

// The allowance added to the round-trip time: 5 ms over USB, 30 ms otherwise.
[[nodiscard]] std::int64_t buffer_duration_ms(config::ConnectionMode mode) noexcept;

struct StreamReport {
  sonvex_protocol::StatsMessage to_phone;
  session::AudioMetrics to_front_end;
};

// The buffer figure is the allowance plus what underruns added to the output stream's
// latency. rtt_ms and latency_ms limited to 0 .. 2^31 - 1; packet_loss as a fraction
// (percent / 100, limited to 0 .. 1); the metrics keep the percentage.
[[nodiscard]] StreamReport build_stream_report(const session::LiveAudioState& live,
                                               config::ConnectionMode mode) noexcept;

// The UDP warning is due: Wi-Fi, not yet warned, the phone did not announce TCP, not
// muted, connected for more than 10 s, and no audio from any road since.
[[nodiscard]] bool udp_warning_due(const session::LiveAudioState& live, config::ConnectionMode mode,
                                   bool is_tcp_transport, bool warned,
                                   std::uint64_t now_ms) noexcept;

}  // namespace sonvex_core::transport::tcp
