#pragma once
// The "Silvane" engine on one channel: per 480-sample hop the model masks the
// spectrum of the 960-sample frame that the hop completes, and the masked frames
// are overlap-added, so the cleaned signal is one hop behind its input. The dry
// part of a partial-intensity mix is delayed by the same hop (an undelayed dry
// would comb-filter against the wet signal); at intensity 0 the input passes
// undelayed, though the model still runs and its states advance.
#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sonvex-audio/dsp/hop_stft.hpp"
#include "sonvex-infer/model.hpp"
#include "sonvex-infer/session.hpp"

namespace sonvex_audio::dsp {

// Thread: the audio thread only. Owns: its Session, transforms and buffers;
// borrows the model (parsed once per process), which outlives it.
class SilvaneModel {
 public:
  static constexpr std::size_t kInputs = 5;
  static constexpr std::size_t kOutputs = 5;
  static constexpr std::array<std::size_t, 4> kStateSizes = {7368, 1440, 800, 4608};
  static constexpr std::size_t kSpectrumValues = 2 * HopStft::kBins;

  // Refuses a model without 5 inputs and 5 outputs:
  // "silvane6 model contract mismatch: 4 in / 5 out". Allocates.
  [[nodiscard]] static std::expected<SilvaneModel, std::string> init(
      const sonvex_infer::Model& model);

  // Samples of one channel, in place, in hops of 480 (a shorter rest passes
  // unchanged). intensity_percent is clamped to [0, 100]. A hop whose run fails
  // or whose output is not finite is logged and passes unprocessed (the input
  // of the time the output belongs to); after a non-finite output the states
  // start again from zero. Real-time: no allocation once the first hop has run.
  void process(std::span<float> samples, float intensity_percent);

  [[nodiscard]] std::span<const float> state(std::size_t i) const noexcept { return states_[i]; }
  // The recurrent states back to zero, as a fresh model's. Real-time.
  void clear_states() noexcept;

 private:
  explicit SilvaneModel(const sonvex_infer::Model& model);
  void run_hop(std::span<float, HopStft::kHop> hop, float k);

  sonvex_infer::Session session_;
  HopStft stft_;
  std::array<float, kSpectrumValues> spectrum_in_{};
  std::array<std::vector<float>, 4> states_;
  std::array<float, HopStft::kHop> dry_{};
  std::array<float, HopStft::kHop> wet_{};
};

}  // namespace sonvex_audio::dsp
