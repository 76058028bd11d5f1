#include "sonvex-audio/dsp/band_suppressor.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex_audio::dsp {
namespace {

constexpr float kFeatureScale = 0.1f;
// The network's gains take a few dB off the speech itself at full intensity
// (most where noise shares its bands); each gain's odds g / (1 - g) are raised
// by 1 + (odds - 1) g: a gain near 1 comes closer to 1, one near 0 (a pause,
// noise alone) stays nearly where it was. The odds rise from kGainOdds to
// kSpeechOdds as the network opens the bands of 1 to 5.5 kHz (kVoicedBands), as
// it does for speech and not for a low rumble, whose own bands a higher lift
// would open. Smoothing the gains over time or across bands, or holding their
// peaks, cost speech level and STOI: the network's gains are timely; what they
// miss is quiet speech they take for noise.
constexpr float kGainOdds = 7.0f;
constexpr float kSpeechOdds = 16.0f;
constexpr std::array<std::size_t, 2> kVoicedBands = {8, 20};
// The mean network gain over kVoicedBands at which the lift starts and is whole.
constexpr float kOpenFrom = 0.15f, kOpenAt = 0.4f;

float kept(float g, float odds) {
  const float k = 1.0f + (odds - 1.0f) * g;
  return k * g / (1.0f + (k - 1.0f) * g);
}

bool has_shape(const sonvex_infer::Model& m, bool input, std::size_t i, std::uint64_t n) {
  const auto& ids = input ? m.inputs() : m.outputs();
  return i < ids.size() && m.slots()[ids[i]].numel == n;
}

}  // namespace

BandSuppressor::BandSuppressor(const sonvex_infer::Model& model) : session_(model) {
  fits_ = model.inputs().size() == 2 && model.outputs().size() == 2 &&
          has_shape(model, true, 0, kFeatures) && has_shape(model, true, 1, kState) &&
          has_shape(model, false, 0, kBands) && has_shape(model, false, 1, kState);
  gains_.fill(1.0f);
  // One run on the zeroed inputs grows the session's scratch now, so that no
  // frame allocates; its outputs are dropped.
  if (fits_) {
    const std::array<std::span<const float>, 2> inputs = {features_, state_};
    (void)session_.run(inputs);
  }
}

bool BandSuppressor::run_network() {
  const std::array<std::span<const float>, 2> inputs = {features_, state_};
  if (!session_.run(inputs)) return false;
  auto g = session_.output(0);
  auto h = session_.output(1);
  if (!g || !h) return false;
  const auto finite = [](float v) { return std::isfinite(v); };
  if (!std::all_of(g->begin(), g->end(), finite) || !std::all_of(h->begin(), h->end(), finite)) {
    return false;
  }
  std::copy(g->begin(), g->end(), gains_.begin());
  std::copy(h->begin(), h->end(), state_.begin());
  return true;
}

void BandSuppressor::process_frame(std::span<const float, kFrameSamples> in,
                                   std::span<float, kFrameSamples> out) {
  const auto dry = stft_.previous_hop();
  std::array<float, kFrameSamples> late{};
  std::copy(dry.begin(), dry.end(), late.begin());
  stft_.analyse(in);
  auto spectrum = stft_.spectrum();

  std::array<float, kBands> energy{};
  for (std::size_t b = 0; b + 1 < kBands; ++b) {
    const std::size_t lo = kCentres[b], hi = kCentres[b + 1];
    for (std::size_t k = lo; k <= hi; ++k) {
      const float p = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
      const float t = static_cast<float>(k - lo) / static_cast<float>(hi - lo);
      // A centre bin is wholly its own band's: the share of the band before is 0.
      if (k != lo || b == 0) energy[b] += (1.0f - t) * p;
      if (k != lo) energy[b + 1] += t * p;
    }
  }
  for (std::size_t b = 0; b < kBands; ++b) {
    const float e = std::log(energy[b] + 1.0f) * kFeatureScale;
    features_[b] = e;
    features_[kBands + b] = e - previous_log_energy_[b];
    previous_log_energy_[b] = e;
  }

  if (!fits_ || !run_network()) {
    if (fits_) {
      state_.fill(0.0f);
      gains_.fill(1.0f);
    }
    stft_.skip();
    std::copy(late.begin(), late.end(), out.begin());
    return;
  }
  std::array<float, kBands> gain{};
  float open = 0.0f;
  for (std::size_t b = kVoicedBands[0]; b < kVoicedBands[1]; ++b) open += gains_[b];
  open /= static_cast<float>(kVoicedBands[1] - kVoicedBands[0]);
  const float speech = std::clamp((open - kOpenFrom) / (kOpenAt - kOpenFrom), 0.0f, 1.0f);
  const float odds = kGainOdds + (kSpeechOdds - kGainOdds) * speech;
  for (std::size_t b = 0; b < kBands; ++b) gain[b] = kept(gains_[b], odds);
  for (std::size_t b = 0; b + 1 < kBands; ++b) {
    const std::size_t lo = kCentres[b], hi = kCentres[b + 1];
    for (std::size_t k = lo; k <= hi; ++k) {
      const float t = static_cast<float>(k - lo) / static_cast<float>(hi - lo);
      bin_gain_[k] = (1.0f - t) * gain[b] + t * gain[b + 1];
    }
  }
  for (std::size_t k = 0; k < HopStft::kBins; ++k) {
    spectrum[k].r *= bin_gain_[k];
    spectrum[k].i *= bin_gain_[k];
  }
  stft_.synthesise(out);
}

}  // namespace sonvex_audio::dsp
