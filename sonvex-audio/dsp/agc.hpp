#pragma once
// The "AGC" stage: automatic gain control that steers a sample-by-sample gain
// towards the level at which the input's envelope would reach a target.
#include <span>

#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_audio::dsp {

// Per-block values derived from the settings.
struct AgcParams {
  float attack = 0.05f;                // envelope rise per sample (agcAttack / 1000)
  float decay = 0.005f;                // envelope fall per sample (agcDecay / 10000)
  float target = 16000.0f / 32767.0f;  // envelope aim, full-scale fraction (agcTarget / 32767)

  [[nodiscard]] static AgcParams from(float agc_attack, float agc_decay, float agc_target) noexcept;
};

// The envelope follows the input, not the output, and the gain stays within
// [0.1, 5.0] while there is signal; on near-silence it drifts back to 1.0. The
// samples are not limited here.
// Owns: nothing beyond two floats; state carries over between blocks and
// streams.
class Agc {
 public:
  static constexpr float kMinGain = 0.1f;
  static constexpr float kMaxGain = 5.0f;

  // Real-time: in place, all samples in interleaved order with one state.
  void process(std::span<float> samples, const AgcParams& params) noexcept;

  [[nodiscard]] float envelope() const noexcept { return envelope_; }
  [[nodiscard]] float gain() const noexcept { return gain_; }

 private:
  float envelope_ = 0.0f;
  float gain_ = 1.0f;
};

}  // namespace sonvex_audio::dsp
