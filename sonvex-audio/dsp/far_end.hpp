#pragma once
// The far-end (speaker) reference waiting for the echo canceller: mono 48 kHz
// samples, the newest 2 s at most.
#include <cstddef>
#include <span>
#include <vector>

namespace sonvex_audio::dsp {

// A fixed ring of 96,000 samples; when a push would overflow it, the oldest
// samples give way.
// Thread: the audio thread only (it is filled before each block is processed).
// Owns: the ring, allocated in the constructor.
class FarEndQueue {
 public:
  static constexpr std::size_t kCapacity = 96'000;

  FarEndQueue();

  // Appends; at or beyond the capacity only the last kCapacity samples stay.
  // Real-time: no allocation.
  void push(std::span<const float> samples) noexcept;
  // Moves the oldest min(out.size(), size()) samples into out; returns how many.
  // Real-time: no allocation.
  std::size_t pop(std::span<float> out) noexcept;
  void clear() noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

 private:
  std::vector<float> ring_;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
};

}  // namespace sonvex_audio::dsp
