#pragma once
// What the voice's path dropped or refused, counted per reason for as long as the
// server state lives, so a choppy voice can be told from a quiet one: the stats line,
// the front ends' metrics and the streaming status show the counts.
//
// Thread: any; each count is one relaxed atomic, added to on the audio, output and
// network threads without a lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sonvex_core::session {

enum class DropReason : std::uint8_t {
  ChannelFull,        // a UDP datagram found the audio channel full
  NotThisStream,      // the jitter buffer: another stream's, or refused by its admission
  Late,               // the jitter buffer: behind the next to play (or a second copy)
  TooFarAhead,        // the jitter buffer: more than 127 after the next to play
  BufferFull,         // the jitter buffer: 128 packets pending
  OverMemory,         // the jitter buffer: over its 4 MiB
  NotRebuilt,         // a missing packet given up, not rebuilt from the parity packet
  Undecodable,        // the decoder refused the packet
  UnderrunAtCeiling,  // the output ran dry with its latency already at the most allowed
  OutputFull,         // a block the output could not take: its queue full, or it gone
};
inline constexpr std::size_t kDropReasonCount = 10;

// The names the stats line, the front ends and the status answer use.
[[nodiscard]] constexpr std::string_view drop_reason_name(DropReason reason) noexcept {
  switch (reason) {
    case DropReason::ChannelFull:
      return "channel_full";
    case DropReason::NotThisStream:
      return "not_this_stream";
    case DropReason::Late:
      return "late";
    case DropReason::TooFarAhead:
      return "too_far_ahead";
    case DropReason::BufferFull:
      return "buffer_full";
    case DropReason::OverMemory:
      return "over_memory";
    case DropReason::NotRebuilt:
      return "not_rebuilt";
    case DropReason::Undecodable:
      return "undecodable";
    case DropReason::UnderrunAtCeiling:
      return "underrun_at_ceiling";
    case DropReason::OutputFull:
      return "output_full";
  }
  return "unknown";
}

// A copy of the counts at one moment.
struct DropTotals {
  std::array<std::uint64_t, kDropReasonCount> counts{};
  [[nodiscard]] std::uint64_t operator[](DropReason r) const noexcept {
    return counts[static_cast<std::size_t>(r)];
  }
  [[nodiscard]] std::uint64_t total() const noexcept {
    std::uint64_t sum = 0;
    for (auto c : counts) sum += c;
    return sum;
  }
  bool operator==(const DropTotals&) const = default;
};

class DropCounts {
 public:
  // Real-time: one relaxed atomic add.
  void add(DropReason reason, std::uint64_t n = 1) noexcept {
    counts_[static_cast<std::size_t>(reason)].fetch_add(n, std::memory_order_relaxed);
  }
  // For a count another object keeps (the output engine's underruns). Real-time.
  void set(DropReason reason, std::uint64_t n) noexcept {
    counts_[static_cast<std::size_t>(reason)].store(n, std::memory_order_relaxed);
  }
  [[nodiscard]] DropTotals totals() const noexcept {
    DropTotals t;
    for (std::size_t i = 0; i < kDropReasonCount; ++i)
      t.counts[i] = counts_[i].load(std::memory_order_relaxed);
    return t;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kDropReasonCount> counts_{};
};

}  // namespace sonvex_core::session
