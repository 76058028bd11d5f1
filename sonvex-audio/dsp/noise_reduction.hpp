#pragma once
// The "NoiseReduction" stage: picks the engine named by nsType and runs it per
// channel.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "sonvex-audio/dsp/noise_subtractor.hpp"
#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_audio::dsp {

// "Speexdsp": spectral subtraction; with two or more channels the block is split
// into its first two channels by sample pairs, and both pass the one subtractor
// in turn, so they share one noise estimate. "RNNoise" and "Silvane" leave the
// block unchanged until their models are available; no engine (an nsType that
// names none) leaves it unchanged too.
// Thread: the audio thread only.
// Owns: the engines and the channel-split scratch, sized by prepare().
class NoiseReduction {
 public:
  explicit NoiseReduction(std::size_t max_block_samples);

  // Sizes the split scratch for blocks of up to max_block_samples. Allocates.
  void prepare(std::size_t max_block_samples);

  // intensity_percent: nsIntensity, clamped to [0, 100] by the engines.
  // Real-time: in place; allocates only for a block larger than prepared.
  void process(std::span<float> block, std::size_t channels, std::optional<NsEngine> engine,
               float intensity_percent);

  [[nodiscard]] const SpectralSubtractor& spectral_subtractor() const noexcept { return spectral_; }

 private:
  void run_spectral(std::span<float> block, std::size_t channels, float intensity_percent);

  SpectralSubtractor spectral_;
  std::vector<float> left_;
  std::vector<float> right_;
};

}  // namespace sonvex_audio::dsp
