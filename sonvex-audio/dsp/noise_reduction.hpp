#pragma once
// The "NoiseReduction" stage: picks the engine named by nsType and runs it per
// channel.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sonvex-audio/dsp/band_suppressor.hpp"
#include "sonvex-audio/dsp/noise_subtractor.hpp"
#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/silvane.hpp"
#include "sonvex-infer/models/model_source.hpp"

namespace sonvex_audio::dsp {

// Where the neural engines take their models from; tests hand in other blobs.
struct NoiseModels {
  sonvex_infer::models::ModelSource silvane{"silvane6"};
  sonvex_infer::models::ModelSource bands{"band_suppressor"};
};

// "Speexdsp": spectral subtraction; with two or more channels the block is split
// into its first two channels by sample pairs, and both pass the one subtractor
// in turn, so they share one noise estimate. "RNNoise": the band suppressor, one
// per channel. "Silvane": the neural mask model, built on the first block that
// needs it (the right channel's on the first stereo block); a model that fails
// its contract is logged once and the RNNoise engine serves from then on. An
// nsType that names no engine leaves the block unchanged.
// The neural engines' processed signal is one hop (480 samples) late; at partial
// intensity the dry signal is delayed to match, and at intensity 0 the input
// passes undelayed while the engine still runs.
// Thread: the audio thread only.
// Owns: the engines and the channel-split scratch, sized by prepare().
class NoiseReduction {
 public:
  explicit NoiseReduction(std::size_t max_block_samples, NoiseModels models = {});

  // Sizes the split scratch for blocks of up to max_block_samples. Allocates.
  void prepare(std::size_t max_block_samples);
  // Builds every engine for up to `channels` channels and runs a silent frame through
  // each, so that a later switch to any of them builds and allocates nothing on the
  // audio thread. Allocates and logs; call before the stream.
  void prepare_engines(std::size_t channels);

  // engine: none while the stage is off. A change of engine (or on or off) is not
  // abrupt: the next kPrimeBlocks blocks are still the old engine's while the new one
  // runs alongside to fill its delay line and settle, and the kFadeBlocks after them
  // fade from the old engine's output to the new one's (60 ms in all at 10 ms blocks).
  // intensity_percent: nsIntensity, clamped to [0, 100] by the engines.
  // Real-time: in place; allocates only for a block larger than prepared and
  // while building a Silvane model (its first block, unless prepare_engines ran),
  // and logs only then and on a failed model run.
  void process(std::span<float> block, std::size_t channels, std::optional<NsEngine> engine,
               float intensity_percent);

  [[nodiscard]] const SpectralSubtractor& spectral_subtractor() const noexcept { return spectral_; }
  [[nodiscard]] const std::optional<SilvaneModel>& silvane_left() const noexcept {
    return silvane_left_;
  }
  [[nodiscard]] const std::optional<SilvaneModel>& silvane_right() const noexcept {
    return silvane_right_;
  }
  [[nodiscard]] bool silvane_failed() const noexcept { return silvane_failed_; }

 private:
  // Splits by pairs, runs fn(left, right), interleaves back. Returns false (and
  // does nothing) for fewer than two channels or samples.
  static constexpr std::size_t kPrimeBlocks = 4;
  static constexpr std::size_t kFadeBlocks = 2;
  enum class Phase : std::uint8_t { Steady, Priming, Fading };
  void run(std::span<float> block, std::size_t channels, std::optional<NsEngine> engine,
           float intensity_percent);

  template <typename Fn>
  bool split_pairs(std::span<float> block, std::size_t channels, Fn&& fn);
  void run_spectral(std::span<float> block, std::size_t channels, float intensity_percent);
  void run_rnnoise(std::span<float> block, std::size_t channels, float intensity_percent);
  void run_silvane(std::span<float> block, std::size_t channels, float intensity_percent);
  static void rnnoise_channel(std::span<float> samples, BandSuppressor& suppressor, float k);

  NoiseModels models_;
  SpectralSubtractor spectral_;
  BandSuppressor rnnoise_left_;
  BandSuppressor rnnoise_right_;
  std::optional<SilvaneModel> silvane_left_;
  std::optional<SilvaneModel> silvane_right_;
  bool silvane_failed_ = false;
  std::vector<float> left_;
  std::vector<float> right_;
  std::optional<NsEngine> current_;  // the engine the output comes from
  std::optional<NsEngine> target_;   // while not Steady: the engine taking over
  Phase phase_ = Phase::Steady;
  std::size_t switch_blocks_ = 0;  // blocks since the switch began
  bool started_ = false;           // the first block takes its engine at once
  std::vector<float> incoming_;    // the new engine's block while switching
};

}  // namespace sonvex_audio::dsp
