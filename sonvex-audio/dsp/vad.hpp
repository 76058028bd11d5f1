#pragma once
// The "VAD" stage: a voice-activity gate that opens while a block's level is at
// or above a threshold and closes slowly otherwise.
#include <span>

namespace sonvex_audio::dsp {

// The gate moves once per block: 10 % of the way when opening, 2 % when closing,
// so from closed it takes 7 loud blocks to pass 0.5 and from open 35 quiet ones.
// Owns: one float; it carries over between blocks and streams.
class VadGate {
 public:
  static constexpr float kOpenRate = 0.1f;
  static constexpr float kCloseRate = 0.02f;
  // Level of an all-zero or empty block, in dBFS.
  static constexpr float kSilenceDb = -100.0f;

  // Real-time: measures the whole block, moves the gate, scales every sample.
  void process(std::span<float> block, float threshold_db) noexcept;

  [[nodiscard]] float gate() const noexcept { return gate_; }

 private:
  float gate_ = 1.0f;
};

// 20 log10(rms) of the block, or kSilenceDb when rms is at most 1e-10.
[[nodiscard]] float block_level_db(std::span<const float> block) noexcept;

}  // namespace sonvex_audio::dsp
