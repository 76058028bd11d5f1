/*
 * Judges each received packet in stages: its shape, its right to enter the pipeline, and its
 * effect on the loss, jitter and bitrate figures. Admission works on a copy of the reservation
 * state taken under the read lock, and takes the write lock only when a packet may claim a
 * reserved pipeline. The generation returned for an admitted packet is what ReceiveStats::update
 * compares to know when to start its figures afresh. Values from the network are clamped or
 * saturated before they can wrap.
 */
#include "sonvex-core/session/reservation.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <limits>
#include <mutex>

#include "sonvex-core/runtime/lock_rank.hpp"

namespace sonvex_core::session {
namespace {

constexpr std::int32_t kOpusCodec = 1;
constexpr std::size_t kMaxPayloadBytes = 65536;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with the room left above b finds the overflow before the addition could wrap.
  return a > kU64Max - b ? kU64Max : a + b;
}

// Bytes per PCM sample of an audio format, 0 for an unknown format.
std::size_t pcm_bytes_per_sample(std::int32_t audio_format) {
  switch (audio_format) {
    case 2:
      return 2;
    case 3:
      return 1;
    case 4:
      return 4;
    case 6:
      return 3;
    default:
      return 0;
  }
}

// A claim may only open a stream: its first packets, never FEC data.
bool claims_reservation(const Packet& packet) {
  return packet.sequence_number >= 0 && packet.sequence_number <= 4 &&
         packet.fec_sequence_number <= 0;
}

// Free has no generation field and yields 0, so numbering restarts after a release: 1, 2, 3,
// release, 1. The value 0 is never handed out, because ReceiveStats uses it to mean that no packet
// has come yet.
std::uint64_t next_generation(const AudioReservation::State& state) {
  const std::uint64_t current = std::visit(
      [](const auto& s) -> std::uint64_t {
        if constexpr (requires { s.generation; }) {
          return s.generation;
        } else {
          return 0;
        }
      },
      state);
  return current == kU64Max ? 1 : current + 1;
}

std::optional<std::uint64_t> accept_active(const AudioReservation::Active& active,
                                           const PeerAddress& peer, const Packet& packet) {
  if (active.peer == peer && active.session_id == packet.session_id) return active.generation;
  return std::nullopt;
}

// Bitrate in bits per second over a window; the product can pass 64 bits only
// for absurd byte counts, which the 128-bit intermediate takes.
std::uint32_t bitrate_bps(std::uint64_t bytes, std::uint64_t elapsed_ms) {
  __extension__ using U128 = unsigned __int128;
  // Bytes times 8 bits times 1000 ms, divided by the window: 20,000 bytes over 1000 ms give
  // 160,000. The window must not be 0, and update() calls this only from 1000 ms on.
  const U128 bits = U128(bytes) * 8000u / elapsed_ms;
  return bits > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(bits);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // The sign of b tells which end was passed: subtracting a negative number can only overflow
    // upwards. For example, 1000 minus the smallest value gives the largest.
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

bool is_valid_audio_packet(const Packet& packet) noexcept {
  if (!packet.audio_packet) return false;
  const auto& audio = *packet.audio_packet;
  if (audio.channel_count != 1 && audio.channel_count != 2) return false;
  if (audio.sample_rate < 8000 || audio.sample_rate > 192000) return false;
  if (audio.buffer.empty() || audio.buffer.size() > kMaxPayloadBytes) return false;
  if (packet.fec_buffer.size() > kMaxFecBytes) return false;

  const bool opus = audio.codec == kOpusCodec;
  // The channel count is already known to be 1 or 2 here. Three-byte stereo samples make frames of
  // 6 bytes, so a payload of 6 passes and one of 9, with 3 left over, fails.
  const std::size_t frame_bytes =
      opus ? 0 : pcm_bytes_per_sample(audio.audio_format) * std::size_t(audio.channel_count);
  // An unknown format gives a frame size of 0 and must be refused here, before the remainders
  // below divide by it.
  if (!opus && frame_bytes == 0) return false;

  const auto& lengths = packet.fec_packet_lengths;
  if (packet.fec_buffer.empty()) {
    if (!lengths.empty()) return false;
  } else if (!lengths.empty()) {
    if (lengths.size() != kFecGroupPackets) return false;
    for (const std::uint32_t length : lengths) {
      if (length < 1 || length > kMaxFecBytes) return false;
      if (!opus && length % frame_bytes != 0) return false;
    }
  }
  // For Opus frame_bytes is 0, so testing opus first is also what keeps the remainder from
  // dividing by zero.
  return opus || audio.buffer.size() % frame_bytes == 0;
}

std::uint64_t packet_byte_count(const Packet& packet) noexcept {
  std::uint64_t total = packet.audio_packet ? packet.audio_packet->buffer.size() : 0;
  total = saturating_add(total, packet.fec_buffer.size());
  const std::uint64_t lengths = packet.fec_packet_lengths.size();
  // The count is tested before it is multiplied, so the product cannot wrap. Twelve lengths add 48
  // bytes.
  total = saturating_add(total, lengths > kU64Max / 4 ? kU64Max : lengths * 4);
  return total;
}

PeerAddress PeerAddress::v4(const std::array<std::uint8_t, 4>& bytes) noexcept {
  PeerAddress out;
  out.family_ = Family::V4;
  std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
  return out;
}

PeerAddress PeerAddress::v6(const std::array<std::uint8_t, 16>& bytes) noexcept {
  PeerAddress out;
  out.family_ = Family::V6;
  out.bytes_ = bytes;
  return out;
}

PeerAddress PeerAddress::from(const boost::asio::ip::address& address) noexcept {
  if (address.is_v6()) return v6(address.to_v6().to_bytes());
  return v4(address.to_v4().to_bytes());
}

std::span<const std::uint8_t> PeerAddress::bytes() const noexcept {
  // The span points into this object and must not outlive it.
  return {bytes_.data(), family_ == Family::V4 ? 4u : 16u};
}

// The scope id was not kept, so an IPv6 address that had one comes back without it.
boost::asio::ip::address PeerAddress::to_address() const {
  if (family_ == Family::V6) return boost::asio::ip::address_v6(bytes_);
  return boost::asio::ip::address_v4({bytes_[0], bytes_[1], bytes_[2], bytes_[3]});
}

AudioReservation::State AudioReservation::state() const {
  // The guard stands before the lock, here and in the writers, so a wrong lock order is caught
  // before the thread can block on the mutex.
  runtime::RankGuard ranked(runtime::LockRank::Reservation);
  std::shared_lock lock(mutex_);
  return state_;
}

std::uint64_t AudioReservation::hand_over(const PeerAddress& peer,
                                          std::optional<std::uint64_t> session_id,
                                          std::uint16_t port) {
  runtime::RankGuard ranked(runtime::LockRank::Reservation);
  std::unique_lock lock(mutex_);
  // This must be read before state_ is overwritten, since the new number is built on the old one.
  const std::uint64_t generation = next_generation(state_);
  if (session_id) {
    state_ = Active{peer, *session_id, generation, port};
  } else {
    state_ = Reserved{peer, generation, port};
  }
  free_.store(false, std::memory_order_release);
  return generation;
}

// This frees the pipeline whoever holds it, so the caller must first make sure that the holder is
// the one leaving.
void AudioReservation::release() {
  runtime::RankGuard ranked(runtime::LockRank::Reservation);
  std::unique_lock lock(mutex_);
  state_ = Free{};
  free_.store(true, std::memory_order_release);
}

std::optional<std::uint64_t> AudioReservation::accept_packet(const PeerAddress& peer,
                                                             const Packet& packet) {
  // Packets of a running stream are settled on this copy. One that races with a hand-over may
  // still be admitted, but it carries the older generation.
  const State seen = state();
  if (const auto* active = std::get_if<Active>(&seen)) return accept_active(*active, peer, packet);
  const auto* reserved = std::get_if<Reserved>(&seen);
  if (reserved == nullptr || reserved->peer != peer || !claims_reservation(packet)) {
    return std::nullopt;
  }

  // Another packet or a newer hand-over may have come in between.
  runtime::RankGuard ranked(runtime::LockRank::Reservation);
  std::unique_lock lock(mutex_);
  // Two early packets may both have seen Reserved. If session 42 claimed first, a second packet of
  // session 42 gets the same generation, while one of session 43 is refused.
  if (const auto* active = std::get_if<Active>(&state_)) {
    return accept_active(*active, peer, packet);
  }
  const auto* current = std::get_if<Reserved>(&state_);
  if (current == nullptr || current->peer != peer) return std::nullopt;
  const std::uint64_t generation = current->generation;
  // The generation stays that of the hand-over, so it still matches the marker queued then. The
  // new value is built from current before the assignment destroys what current points to.
  state_ = Active{peer, packet.session_id, generation, current->port};
  return generation;
}

void ReceiveStats::update(LiveAudioState& live, std::uint64_t generation, const Packet& packet,
                          std::uint64_t byte_count, std::uint64_t now_ms) noexcept {
  // The highest sequence and last transit time keep their old values, because the two cleared
  // flags stop them from being read. The figures in live also stay until new ones are written.
  if (generation != stream) {
    sequence_seen = false;
    transit_seen = false;
    stream = generation;
    window = 0;
    received = 0;
    lost = 0;
    jitter_ms = 0.0;
    bitrate_window_start_ms = now_ms;
    bitrate_window_bytes = 0;
  }

  if (packet.audio_packet) {
    // A negative rate or channel count would turn into a huge unsigned number, so it is stored as
    // 0.
    live.sample_rate_hz.store(std::uint32_t(std::max(packet.audio_packet->sample_rate, 0)));
    live.channel_count.store(std::uint32_t(std::max(packet.audio_packet->channel_count, 0)));
  }

  bitrate_window_bytes = saturating_add(bitrate_window_bytes, byte_count);
  // If the clock steps back, say from 10,000 to 9,990, this gives 0 instead of a wrapped, enormous
  // window.
  const std::uint64_t elapsed_ms =
      now_ms > bitrate_window_start_ms ? now_ms - bitrate_window_start_ms : 0;
  // The packet that closes a window counts in it, and the rate is taken over the real length: 1000
  // bytes over 2000 ms give 4000.
  if (elapsed_ms >= 1000) {
    live.bitrate_bps.store(bitrate_bps(bitrate_window_bytes, elapsed_ms));
    bitrate_window_start_ms = now_ms;
    bitrate_window_bytes = 0;
  }

  // Packets with FEC data are parity, not part of the sequence.
  if (!packet.fec_buffer.empty()) return;
  const std::int64_t sequence = packet.sequence_number;
  if (!sequence_seen) {
    window = 1;
    highest_sequence = sequence;
    sequence_seen = true;
  } else if (sequence > highest_sequence) {
    const std::int64_t gap = sequence - highest_sequence;
    // Going from 2 to 5 is a gap of 3, with packets 3 and 4 missing, so 2 are added.
    lost = saturating_add(lost, std::uint64_t(gap - 1));
    // Shifting a 64-bit value by 64 or more is undefined, so a longer jump starts a window holding
    // just the new packet.
    window = gap < 64 ? (window << gap) | 1u : 1u;
    highest_sequence = sequence;
  } else {
    const std::int64_t distance = highest_sequence - sequence;
    // The window remembers 64 packets, distances 0 to 63. Beyond that, a late packet cannot be
    // told from a duplicate.
    if (distance > 63) return;
    const std::uint64_t bit = std::uint64_t{1} << distance;
    if ((window & bit) != 0) return;  // duplicate
    window |= bit;
    // A packet older than the first one received was never counted as lost: with 10 first and then
    // 9, lost stays 0.
    if (lost > 0) --lost;  // a late packet fills its gap
  }

  ++received;
  // At least one packet has been received here, so the divisor is not 0. With 2 lost and 3
  // received the result is 40.
  live.packet_loss_percent.store(double(lost) * 100.0 / (double(lost) + double(received)));

  // The phone's timestamp is outside input; saturate rather than overflow.
  const std::int64_t transit_ms =
      saturating_sub(static_cast<std::int64_t>(std::min<std::uint64_t>(
                         now_ms, std::uint64_t(std::numeric_limits<std::int64_t>::max()))),
                     packet.timestamp);
  if (transit_seen) {
    // Two signed 64-bit times can lie further apart than a signed value holds, so the larger minus
    // the smaller is taken in unsigned arithmetic, which gives the exact distance.
    const std::uint64_t d = transit_ms >= last_transit_ms
                                ? std::uint64_t(transit_ms) - std::uint64_t(last_transit_ms)
                                : std::uint64_t(last_transit_ms) - std::uint64_t(transit_ms);
    jitter_ms += (double(d) - jitter_ms) * 0.0625;
    live.jitter_ms.store(jitter_ms);
  }
  last_transit_ms = transit_ms;
  transit_seen = true;
}

void ReceiveStats::update(LiveAudioState& live, std::uint64_t generation, const Packet& packet,
                          std::uint64_t byte_count) noexcept {
  update(live, generation, packet, byte_count, unix_now_ms());
}

}  // namespace sonvex_core::session
