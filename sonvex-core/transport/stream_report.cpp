/*
 * Computes the statistics for the phone and the front end, and decides whether a silent phone
 * deserves the UDP warning. It only reads the live state and keeps nothing between calls, so the
 * caller has to remember whether it has warned. Round-trip time, loss and jitter are loaded once
 * and used for both reports, which therefore agree with each other. The fields are separate
 * atomics, so a report is not a snapshot of a single instant.
 */
#include "sonvex-core/transport/stream_report.hpp"

#include <algorithm>
#include <limits>

namespace sonvex_core::transport::tcp {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kUdpWarningAfterMs = 10'000;

// The clamp comes before the narrowing cast: 3'000'000'000 becomes 2'147'483'647 and -1 becomes 0,
// where a bare cast could change the sign.
std::int32_t to_i32_clamped(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, kInt32Max));
}

}  // namespace

std::int64_t buffer_duration_ms(config::ConnectionMode mode) noexcept {
  return mode == config::ConnectionMode::Usb ? 5 : 30;
}

StreamReport build_stream_report(const session::LiveAudioState& live,
                                 config::ConnectionMode mode) noexcept {
  const std::int64_t rtt = live.rtt_ms.load();
  // The allowance, plus what the output had to add to ride out a busy PC.
  const std::int64_t buffer =
      buffer_duration_ms(mode) +
      std::clamp<std::int64_t>(live.added_latency_ms->load(std::memory_order_relaxed), 0,
                               kInt32Max);
  const double loss_percent = live.packet_loss_percent.load();
  const double jitter = live.jitter_ms.load();
  // The limit is tested before adding, because signed overflow is undefined. The buffer is
  // positive and at most 30 + 2^31 - 1, so the subtraction itself cannot overflow.
  const std::int64_t latency = rtt > std::numeric_limits<std::int64_t>::max() - buffer
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : rtt + buffer;

  StreamReport report;
  report.to_phone.rtt_ms = to_i32_clamped(rtt);
  report.to_phone.jitter_ms = static_cast<float>(jitter);
  // The phone reads this field as a fraction; the live state keeps a percentage.
  report.to_phone.packet_loss = static_cast<float>(std::clamp(loss_percent / 100.0, 0.0, 1.0));
  report.to_phone.latency_ms = to_i32_clamped(latency);

  auto& m = report.to_front_end;
  // Limited while still unsigned: a rate above 2^31 - 1 would turn negative in the signed field.
  m.bitrate = static_cast<std::int32_t>(
      std::min<std::uint32_t>(live.bitrate_bps.load(), static_cast<std::uint32_t>(kInt32Max)));
  m.sample_rate = static_cast<std::int32_t>(
      std::min<std::uint32_t>(live.sample_rate_hz.load(), static_cast<std::uint32_t>(kInt32Max)));
  m.latency_ms = latency;
  m.network_latency_ms = rtt;
  m.packet_loss_rate = loss_percent;
  m.jitter_ms = jitter;
  m.buffer_duration_ms = buffer;
  m.drops = live.drops->totals();
  return report;
}

bool udp_warning_due(const session::LiveAudioState& live, config::ConnectionMode mode,
                     bool is_tcp_transport, bool warned, std::uint64_t now_ms) noexcept {
  if (mode != config::ConnectionMode::Wifi || warned || is_tcp_transport || live.is_muted()) {
    return false;
  }
  const std::uint64_t connected = live.connection_time_ms.load();
  // Zero marks a phone that is not connected. Without this test the whole clock value would count
  // as waiting time.
  if (connected == 0) return false;
  if (live.last_udp_packet_ms.load() != 0 || live.last_audio_packet_ms.load() != 0) return false;
  // A clock behind the connection time counts as no time at all: 12'000 - 20'000 would otherwise
  // wrap to a huge unsigned number and trigger the warning.
  const std::uint64_t elapsed = now_ms > connected ? now_ms - connected : 0;
  return elapsed > kUdpWarningAfterMs;
}

}  // namespace sonvex_core::transport::tcp
