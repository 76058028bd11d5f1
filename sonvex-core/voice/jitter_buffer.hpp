#pragma once
// Puts one audio stream back in sequence order before decoding, and rebuilds a
// lost packet from the stream's XOR parity packets.
#include <cstdint>
#include <map>
#include <memory_resource>
#include <optional>

#include "sonvex-core/session/audio_input.hpp"
#include "sonvex-core/session/drop_counts.hpp"
#include "sonvex-core/session/reservation.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::voice {

using Packet = sonvex_protocol::AudioPacketMessageOrdered;

// Audio length of a packet in microseconds, as the start-up hold counts it: from
// the Opus TOC byte (RFC 6716) or the PCM frame count; 7000 when it cannot be
// told.
[[nodiscard]] std::int64_t packet_duration_us(const Packet& packet) noexcept;

// Admits the packets of the current stream, holds back its first 100 ms,
// releases them strictly by sequence number, waits for a missing one until
// a packet 5 or more beyond it is pending and then gives it up, and rebuilds one
// lost packet per FEC group from the group's parity packet.
//
// A refusal logs nothing; each is counted by its reason in the DropCounts given to
// count_drops_into() (none: not counted). Memory stays bounded however the peer behaves: at
// most 128 pending packets, all within 127 after the next to release, 4 MiB
// queued, 10 parity packets, 2 groups and 64 released packets kept for recovery
// (4 MiB with the groups' parity sums).
//
// Usage, per audio channel message:
//   marker:  buffer.reset(admission, session_id, generation);
//   packet:  buffer.push(std::move(packet), generation);
//            while (auto next = buffer.pop()) decode(*next);
//
// Thread: the audio thread only; nothing is shared or locked.
// Owns: its packets, in map nodes from a pool of its own and with released packets'
// buffers reused for the recovery history (kept from stream to stream), so a stream
// allocates nothing, from its first packet on, while its packets fit kSpareHistoryBytes.
class JitterBuffer {
 public:
  static constexpr std::int64_t kHoldUs = 100'000;
  static constexpr std::size_t kMaxPending = 128;
  static constexpr std::int32_t kMaxAhead = 127;  // sequence numbers after the next to release
  static constexpr std::uint64_t kMaxQueuedBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxFecPackets = 10;
  static constexpr std::size_t kMaxGroups = 2;
  static constexpr std::size_t kMaxHistory = 64;
  // The payload room of each history packet made in advance: 20 ms of 16-bit stereo PCM.
  static constexpr std::size_t kSpareHistoryBytes = 4096;
  static constexpr std::int32_t kGiveUpAfter = 5;  // pending sequence numbers beyond a gap

  // group_size: packets per FEC group, 1 to 64 (the audio thread uses 12);
  // anything else throws std::invalid_argument. Admits nothing until reset.
  explicit JitterBuffer(std::int32_t group_size = 12);
  // The maps' nodes live in the buffer's own pool.
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Starts a new stream (a new-stream marker): clears everything, then admits by
  // admission, session_id and generation. A stream that begins Reserved tells
  // parity packets by their numbers, one that begins Active by a non-empty
  // fec_buffer.
  // Real-time: no allocation (the packets' storage goes back to the pool).
  void reset(session::Admission admission, std::uint64_t session_id, std::uint64_t generation);
  // Where refusals and given-up packets are counted; null: nowhere. Real-time.
  void count_drops_into(session::DropCounts* drops) noexcept { drops_ = drops; }
  // Drops every packet and starts the hold again; the admission stays. Real-time.
  void clear();

  // Offers one packet with the generation the audio channel carried with it.
  // Packets of another generation, refused by the admission, late, too far ahead
  // or over a limit are dropped.
  // Real-time: no allocation once the pool holds a stream's worth of nodes.
  void push(Packet packet, std::uint64_t generation);
  // The next packet to decode, or nothing; call it until it returns nothing. A
  // rebuilt packet has fec_sequence_number -1. Real-time: a rebuilt packet's payload
  // is the only allocation.
  [[nodiscard]] std::optional<Packet> pop();

  [[nodiscard]] session::Admission admission() const noexcept { return admission_; }
  [[nodiscard]] std::uint64_t session_id() const noexcept { return session_id_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::int32_t next_sequence() const noexcept { return next_sequence_; }
  [[nodiscard]] bool is_started() const noexcept { return started_; }
  [[nodiscard]] bool is_prebuffered() const noexcept { return prebuffered_; }
  [[nodiscard]] std::size_t pending_count() const noexcept { return pending_.size(); }
  [[nodiscard]] std::size_t fec_packet_count() const noexcept { return fec_packets_.size(); }
  [[nodiscard]] std::size_t history_count() const noexcept { return history_.size(); }
  [[nodiscard]] std::size_t group_count() const noexcept { return groups_.size(); }
  // Sizes (packet_byte_count) of the pending and parity packets.
  [[nodiscard]] std::uint64_t queued_bytes() const noexcept { return queued_bytes_; }

 private:
  // What a rebuilt packet takes from the packets around it.
  struct StreamParams {
    std::int32_t sample_rate = 0;
    std::int32_t channel_count = 0;
    std::int32_t audio_format = 0;
    std::int32_t codec = 0;
    std::int64_t timestamp = 0;
    std::uint64_t session_id = 0;
  };
  // The XOR of the payloads released so far in one group.
  struct FecGroup {
    sonvex_protocol::Bytes xor_sum;
    std::uint64_t members = 0;  // bit k: sequence number start + k is folded in
    StreamParams params;
  };

  [[nodiscard]] bool is_fec_packet(const Packet& packet) const noexcept;
  [[nodiscard]] std::int32_t group_end(std::int32_t start) const noexcept;
  void push_fec(Packet packet);
  void push_plain(Packet packet);
  [[nodiscard]] bool hold_is_over() const noexcept;
  [[nodiscard]] std::optional<Packet> recover(std::int32_t v) const;
  using PacketMap = std::pmr::map<std::int32_t, Packet>;
  using GroupMap = std::pmr::map<std::int32_t, FecGroup>;

  [[nodiscard]] Packet release(PacketMap::iterator it);
  void absorb_into_group(std::int32_t start, const Packet& packet);
  void add_history(std::int32_t sequence, const Packet& packet);
  void erase_history(PacketMap::iterator it);
  void erase_group(GroupMap::iterator it);
  void trim();
  void drop(session::DropReason reason) noexcept {
    if (drops_) drops_->add(reason);
  }

  std::int32_t group_size_;
  session::Admission admission_ = session::Admission::Free;
  std::uint64_t session_id_ = 0;
  std::uint64_t generation_ = 0;
  bool fec_by_sequence_ = false;
  std::pmr::unsynchronized_pool_resource pool_;  // before the maps that use it
  PacketMap pending_{&pool_};                    // plain packets by sequence number
  PacketMap fec_packets_{&pool_};                // parity packets by group start
  PacketMap history_{&pool_};                    // released packets by sequence number
  GroupMap groups_{&pool_};                      // by group start
  // Packets whose buffers the history reuses (those dropped from it, also by a new
  // stream); made at construction, so even a stream's first packets need no new memory.
  std::vector<Packet> spare_history_;
  sonvex_protocol::Bytes spare_xor_sum_;  // the last dropped group's
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t kept_bytes_ = 0;  // history packet sizes plus the groups' xor_sum lengths
  std::int32_t next_sequence_ = 0;
  bool started_ = false;
  bool prebuffered_ = false;
  session::DropCounts* drops_ = nullptr;
};

}  // namespace sonvex_core::voice
