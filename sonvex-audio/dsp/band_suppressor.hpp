#pragma once
// The "RNNoise" engine's suppressor: per 480-sample frame (samples in the 16-bit
// range) it measures the energy of 32 overlapping bands of the 960-sample frame
// that the hop completes, a small recurrent network turns the log energies and
// their change into one gain per band, and the gains, interpolated over the
// bins, scale the spectrum before overlap-add. The output is one hop behind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sonvex-audio/dsp/hop_stft.hpp"
#include "sonvex-infer/model.hpp"
#include "sonvex-infer/session.hpp"

namespace sonvex_audio::dsp {

// Thread: one thread at a time. Owns: its Session, transforms and buffers;
// borrows the model, which outlives it.
class BandSuppressor {
 public:
  static constexpr std::size_t kFrameSamples = HopStft::kHop;
  static constexpr std::size_t kBands = 32;
  static constexpr std::size_t kFeatures = 2 * kBands;
  // The network's recurrent state: its GRU's, then its band floors.
  static constexpr std::size_t kState = 128;
  // Band centres in bins; a bin between two centres belongs to both, linearly.
  static constexpr std::array<std::uint16_t, kBands> kCentres = {
      0,  2,  4,  6,   8,   11,  14,  17,  21,  25,  30,  36,  42,  48,  56,  65,
      74, 85, 97, 110, 126, 142, 162, 183, 207, 234, 264, 298, 336, 379, 426, 480};

  // Creates the state. A model of another contract leaves the signal as it is
  // (one hop late, like the processed signal).
  explicit BandSuppressor(const sonvex_infer::Model& model);

  // One frame in, the finished frame of one hop earlier out. A failed or
  // non-finite run passes that frame unprocessed and restarts the network state.
  // Real-time: no allocation once the first frame has run.
  void process_frame(std::span<const float, kFrameSamples> in, std::span<float, kFrameSamples> out);

  // The frame the next output belongs to (the last one handed in).
  [[nodiscard]] std::span<const float, kFrameSamples> previous_frame() const noexcept {
    return stft_.previous_hop();
  }
  [[nodiscard]] std::span<const float> gains() const noexcept { return gains_; }

 private:
  bool run_network();

  sonvex_infer::Session session_;
  bool fits_ = false;
  HopStft stft_;
  std::array<float, kFeatures> features_{};
  std::array<float, kBands> previous_log_energy_{};
  std::array<float, kBands> gains_{};
  std::array<float, kState> state_{};
  std::array<float, HopStft::kBins> bin_gain_{};
};

}  // namespace sonvex_audio::dsp
