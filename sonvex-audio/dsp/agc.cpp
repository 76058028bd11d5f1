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

void Agc::process(std::span<float> samples, const AgcParams& params) noexcept {
  float envelope = envelope_;
  float gain = gain_;
  for (float& x : samples) {
    float a = std::fabs(x);
    float c = envelope < a ? params.attack : params.decay;
    envelope = envelope + c * (a - envelope);
    float desired = 1.0f;
    float rate = kRelaxRate;
    if (envelope > kSilentEnvelope) {
      desired = std::min(kMaxGain, std::max(kMinGain, params.target / envelope));
      rate = kTrackRate;
    }
    gain = gain + (desired - gain) * rate;
    x = x * gain;
  }
  envelope_ = envelope;
  gain_ = gain;
}

}  // namespace sonvex_audio::dsp
