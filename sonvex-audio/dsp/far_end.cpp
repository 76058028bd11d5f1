/*
 * Keeps samples in a circular buffer described by the oldest index and a count, so the write
 * position is derived from both. push() makes room before it copies, and both push() and pop()
 * split a transfer in two where it crosses the end of the buffer.
 */
#include "sonvex-audio/dsp/far_end.hpp"

#include <algorithm>

namespace sonvex_audio::dsp {

FarEndQueue::FarEndQueue() : ring_(kCapacity, 0.0f) {}

void FarEndQueue::push(std::span<const float> samples) noexcept {
  if (samples.size() >= kCapacity) {
    samples = samples.last(kCapacity);
    head_ = 0;
    size_ = 0;
  } else if (size_ + samples.size() > kCapacity) {
    // With 95,500 samples held and 1,000 arriving, drop is 500.
    std::size_t drop = size_ + samples.size() - kCapacity;
    head_ = (head_ + drop) % kCapacity;
    size_ -= drop;
  }
  std::size_t tail = (head_ + size_) % kCapacity;
  std::size_t first = std::min(samples.size(), kCapacity - tail);
  std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
  // Copies nothing when the samples fit before the end.
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
  size_ += samples.size();
}

std::size_t FarEndQueue::pop(std::span<float> out) noexcept {
  std::size_t n = std::min(out.size(), size_);
  std::size_t first = std::min(n, kCapacity - head_);
  auto head = ring_.begin() + static_cast<std::ptrdiff_t>(head_);
  std::copy_n(head, first, out.begin());
  std::copy_n(ring_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % kCapacity;
  size_ -= n;
  return n;
}

void FarEndQueue::clear() noexcept {
  head_ = 0;
  size_ = 0;
}

}  // namespace sonvex_audio::dsp
