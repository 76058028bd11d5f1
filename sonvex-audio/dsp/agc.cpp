#include "sonvex-audio/dsp/agc.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex_audio::dsp {
namespace {

// Below this envelope the input counts as silence and the gain relaxes to 1.
constexpr float kSilentEnvelope = 0.005f;
constexpr float kTrackRate = 0.005f;
constexpr float kRelaxRate = 0.002f;

}  // namespace

AgcParams AgcParams::from(float agc_attack, float agc_decay, float agc_target) noexcept {
  return {.attack = agc_attack / 1000.0f,
          .decay = agc_decay / 10000.0f,
          .target = agc_target / 32767.0f};
}

// Each update x += c * (y - x) is computed as x * (1 - c) + y * c: the same
// value to within float rounding, but only a multiply and an add lie on the
// sample-to-sample dependency chain, which is what bounds this loop.
void Agc::process(std::span<float> samples, const AgcParams& params) noexcept {
  const float attack = params.attack;
  const float decay = params.decay;
  const float keep_attack = 1.0f - attack;
  const float keep_decay = 1.0f - decay;
  const float target = params.target;
  float envelope = envelope_;
  float gain = gain_;
  for (float& x : samples) {
    float a = std::fabs(x);
    bool rising = envelope < a;
    envelope = envelope * (rising ? keep_attack : keep_decay) + a * (rising ? attack : decay);
    float desired = 1.0f;
    float rate = kRelaxRate;
    if (envelope > kSilentEnvelope) {
      desired = std::min(kMaxGain, std::max(kMinGain, target / envelope));
      rate = kTrackRate;
    }
    gain = gain * (1.0f - rate) + desired * rate;
    x = x * gain;
  }
  envelope_ = envelope;
  gain_ = gain;
}

}  // namespace sonvex_audio::dsp
