/*
 * Passes whole sample blocks from one thread to another; each side advances its own running
 * counter last, which is what makes a block or a free slot visible to the other.
 */
#include "sonvex-core/voice/handed_blocks.hpp"

#include <limits>

namespace sonvex_core::voice {

HandedBlocks::HandedBlocks(std::size_t samples) : capacity_(samples) {
  auto [in, out] = sonvex_audio::engine::make_ring(samples);
  samples_in_ = std::move(in);
  samples_out_ = std::move(out);
}

bool HandedBlocks::push(std::span<const float> samples, std::uint64_t channels) noexcept {
  const std::size_t at = pushed_.load(std::memory_order_relaxed);
  // The counters are not reduced to array positions, so their difference is the number queued: 300
  // pushed and 44 popped make 256, which is full.
  if (at - popped_.load(std::memory_order_acquire) >= kMaxBlocks) return false;
  if (samples.size() > capacity_ - samples_in_.size() ||
      channels > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  (void)samples_in_.push(samples);
  sizes_[at % kMaxBlocks] =
      Size{static_cast<std::uint32_t>(samples.size()), static_cast<std::uint32_t>(channels)};
  // Pairs with the acquire load in pop(), so a reader that sees the new count also sees the size
  // entry.
  pushed_.store(at + 1, std::memory_order_release);
  return true;
}

std::optional<std::uint64_t> HandedBlocks::pop(std::vector<float>& out) {
  const std::size_t at = popped_.load(std::memory_order_relaxed);
  if (at == pushed_.load(std::memory_order_acquire)) return std::nullopt;
  const Size size = sizes_[at % kMaxBlocks];
  out.resize(size.samples);
  (void)samples_out_.pop(out);
  // Comes after the size was copied, since push() may reuse the slot from here on.
  popped_.store(at + 1, std::memory_order_release);
  return size.channels;
}

bool HandedBlocks::empty() const noexcept {
  return popped_.load(std::memory_order_relaxed) == pushed_.load(std::memory_order_acquire);
}

}  // namespace sonvex_core::voice
