#pragma once
// What every audio transport applies to each received packet, in this order:
// the shape check (is_valid_audio_packet), the admission against the one phone
// that owns the audio pipeline (AudioReservation::accept_packet), and, for an
// admitted packet, the receiver's accounting of bitrate, loss and jitter
// (ReceiveStats::update), then the queueing into the audio channel.
//
// None of them allocates; all run once per packet.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <variant>

#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-protocol/framing.hpp"
#include "sonvex-protocol/messages.hpp"

// Kept a declaration so that code without sockets (the audio thread, the jitter
// buffer) does not parse Asio; from() and to_address() need the whole type.
namespace boost::asio::ip {
class address;
}  // namespace boost::asio::ip

namespace sonvex_core::session {

using Packet = sonvex_protocol::AudioPacketMessageOrdered;

// Packets in a forward-error-correction group, and the largest FEC payload.
inline constexpr std::size_t kFecGroupPackets = sonvex_protocol::kFecGroupSize;
using sonvex_protocol::kMaxFecBytes;

// True when the packet's shape is acceptable: an audio payload of 1 to 65536
// bytes, 1 or 2 channels at 8000 to 192000 Hz, at most kMaxFecBytes of FEC data
// with no lengths or exactly kFecGroupPackets lengths of 1 to kMaxFecBytes, and
// for PCM a known sample format (2, 3, 4 or 6) with whole frames in the payload
// and in every FEC length. Opus packets are not looked into.
[[nodiscard]] bool is_valid_audio_packet(const Packet& packet) noexcept;

// The bytes a packet counts for: its payload, its FEC data and 4 per FEC length,
// saturating. Also the jitter buffer's measure of a packet's size.
[[nodiscard]] std::uint64_t packet_byte_count(const Packet& packet) noexcept;

// An IP address without a port: phones send UDP from any port, so only the
// address must match the TCP connection. IPv4 and IPv4-mapped IPv6 are different
// addresses, and an IPv6 scope id plays no part.
class PeerAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  PeerAddress() = default;  // 0.0.0.0
  [[nodiscard]] static PeerAddress v4(const std::array<std::uint8_t, 4>& bytes) noexcept;
  [[nodiscard]] static PeerAddress v6(const std::array<std::uint8_t, 16>& bytes) noexcept;
  [[nodiscard]] static PeerAddress from(const boost::asio::ip::address& address) noexcept;

  [[nodiscard]] Family family() const noexcept { return family_; }
  // 4 bytes for V4, 16 for V6.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;
  [[nodiscard]] boost::asio::ip::address to_address() const;

  bool operator==(const PeerAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};  // unused bytes stay 0, so == compares the address
};

// Which peer and which stream may feed the audio pipeline; one per server state,
// Free at creation.
//
// The generation tells streams apart downstream: a hand-over writes a fresh one
// (1 after Free, else the previous plus 1, 1 again after the largest value),
// accept_packet returns it with every admitted packet, and the new-stream
// marker and the receive statistics go by it.
//
// Thread: any. The reader-writer lock inside is held only for a copy or a single
// write, never across a wait; it ranks as LockRank::Reservation, innermost of the
// phone's locks. Its writers go through PipelineOwnership, which takes it inside
// the active-client slot's lock.
class AudioReservation {
 public:
  struct Free {
    bool operator==(const Free&) const = default;
  };
  // A TCP connection reserved the pipeline; the first claiming packet from its
  // address makes it Active.
  struct Reserved {
    PeerAddress peer;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;  // of the TCP connection, for display; admission ignores it
    bool operator==(const Reserved&) const = default;
  };
  // The stream with this session id from this address owns the pipeline.
  struct Active {
    PeerAddress peer;
    std::uint64_t session_id = 0;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;  // of the TCP connection, for display; admission ignores it
    bool operator==(const Active&) const = default;
  };
  using State = std::variant<Free, Reserved, Active>;

  AudioReservation() = default;
  AudioReservation(const AudioReservation&) = delete;
  AudioReservation& operator=(const AudioReservation&) = delete;

  // A copy taken under the read lock.
  [[nodiscard]] State state() const;
  // Real-time: one atomic load, kept in step by every writer under the write lock.
  [[nodiscard]] bool is_free() const noexcept { return free_.load(std::memory_order_acquire); }

  // The hand-over of a new phone: writes Active for session_id when the phone
  // named its stream, else Reserved, with a fresh generation, which it returns
  // for the new-stream marker.
  // `port` is the TCP connection's, kept only to be shown.
  std::uint64_t hand_over(const PeerAddress& peer, std::optional<std::uint64_t> session_id,
                          std::uint16_t port = 0);
  // Writes Free: the active phone left, or the server stops.
  void release();

  // The generation when the packet may enter the pipeline, else nothing (drop
  // it). Active admits its own address and session id; Reserved is claimed, and
  // becomes Active for the packet's session id, by a packet from its address with
  // sequence number 0 to 4 and FEC sequence number 0 or less. Takes the read
  // lock; the write lock only for a claim, which looks again under it.
  [[nodiscard]] std::optional<std::uint64_t> accept_packet(const PeerAddress& peer,
                                                           const Packet& packet);

 private:
  mutable std::shared_mutex mutex_;
  State state_;                   // guarded by mutex_
  std::atomic<bool> free_{true};  // whether state_ is Free; written under mutex_
};

// One receiver's accounting of its admitted packets (each TCP connection has
// one, the UDP receiver one for its whole life). Created zeroed; restarts when a
// packet of another generation arrives.
// Thread: the owning receiver's task only; it is not locked.
struct ReceiveStats {
  bool sequence_seen = false;
  std::int64_t highest_sequence = 0;
  bool transit_seen = false;
  std::int64_t last_transit_ms = 0;  // arrival minus the packet's timestamp
  std::uint64_t stream = 0;          // the generation these belong to; 0 before the first packet
  std::uint64_t window = 0;          // bit k: the packet k below the highest was received
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  double jitter_ms = 0.0;
  std::uint64_t bitrate_window_start_ms = 0;  // since the epoch
  std::uint64_t bitrate_window_bytes = 0;

  // Accounts one admitted packet and writes the results into live: sample rate
  // and channel count of every packet; the bitrate once a window of at least
  // 1000 ms is over; loss (percent) and jitter (RFC 3550, gain 1/16; first
  // written with the second packet) from packets without FEC data only. A
  // duplicate, or a packet more than 63 below the highest, counts for the bitrate
  // alone. now_ms is the arrival time in ms since the epoch.
  void update(LiveAudioState& live, std::uint64_t generation, const Packet& packet,
              std::uint64_t byte_count, std::uint64_t now_ms) noexcept;
  // The same with the system clock's now.
  void update(LiveAudioState& live, std::uint64_t generation, const Packet& packet,
              std::uint64_t byte_count) noexcept;
};

}  // namespace sonvex_core::session
