#pragma once
// The voice blocks the audio thread hands to the output thread while the voice lane is
// shut (monitoring, a converter, a sound effect, mute, an underrun): a fixed ring of
// samples with a ring of block sizes beside it, written by one thread and read by one,
// without a lock. The samples of a block go in before its size, so a size the reader
// sees always has its samples behind it.
//
//   writer: if (!blocks.push(block, channels)) /* full: the block is lost */;
//   reader: while (auto channels = blocks.pop(scratch)) play(scratch, *channels);
//
// Thread: push() on one writer thread, pop() on one reader thread.
// Owns: both rings (sized once, at construction).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sonvex-audio/engine/sample_ring.hpp"

namespace sonvex_core::voice {

class HandedBlocks {
 public:
  // One second of stereo at 48 kHz, in at most kMaxBlocks blocks.
  static constexpr std::size_t kSamples = 96000;
  static constexpr std::size_t kMaxBlocks = 256;

  explicit HandedBlocks(std::size_t samples = kSamples);

  // Real-time: copies the block in; false (nothing queued) when it does not fit.
  bool push(std::span<const float> samples, std::uint64_t channels) noexcept;
  // The oldest block into `out` (resized to it) and its channel count; none when empty.
  std::optional<std::uint64_t> pop(std::vector<float>& out);
  [[nodiscard]] bool empty() const noexcept;

 private:
  struct Size {
    std::uint32_t samples = 0;
    std::uint32_t channels = 0;
  };

  sonvex_audio::engine::RingProducer samples_in_;
  sonvex_audio::engine::RingConsumer samples_out_;
  std::size_t capacity_;
  std::array<Size, kMaxBlocks> sizes_{};
  alignas(64) std::atomic<std::size_t> pushed_{0};  // the writer's
  alignas(64) std::atomic<std::size_t> popped_{0};  // the reader's
};

}  // namespace sonvex_core::voice
