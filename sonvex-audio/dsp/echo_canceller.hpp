#pragma once
// The "AEC" stage: for every 10 ms hop the echo model gets the spectrum of the
// phone's signal and of what the speakers played at the same time, and masks
// the echo out; the cleaned mono signal is resynthesised by overlap-add.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/far_end.hpp"
#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/stft.hpp"
#include "sonvex-infer/model.hpp"
#include "sonvex-infer/models/model_source.hpp"
#include "sonvex-infer/session.hpp"

namespace sonvex_audio::dsp {

// The model's twelve recurrent states, in graph-input order (inputs 2 to 13).
struct AecStateSpec {
  const char* name;
  std::size_t values;
  std::size_t refreshed_from;  // the graph output that holds its next value
};
inline constexpr std::array<AecStateSpec, 12> kAecStates{{
    {"res_enc_conv", 135'680, 1},
    {"res_enc_tfa", 248, 2},
    {"mic_enc_conv", 135'680, 3},
    {"mic_enc_tfa", 248, 4},
    {"deep_enc_tfa", 336, 6},
    {"dec_conv", 13'440, 7},
    {"dec_tfa", 496, 8},
    {"inter", 7'680, 9},
    {"res_prev1", 320, 10},
    {"res_prev2", 320, 11},
    {"mic_prev1", 320, 12},
    {"mic_prev2", 320, 13},
}};
inline constexpr std::size_t kAecInputs = 14;
inline constexpr std::size_t kAecOutputs = 14;

// Thread: the audio thread only.
// Owns: the built runner with its buffers (allocated on the first block); shares
// the parsed model, which is parsed once per process. The embedded model runs as
// EchoFilter, the fused form of its graph; a handed-in one runs operator by
// operator through a session.
class EchoCanceller {
 public:
  // Sized for blocks of up to max_block_samples; the model is the embedded
  // aec7 unless a test hands in another.
  explicit EchoCanceller(std::size_t max_block_samples,
                         sonvex_infer::models::ModelSource source = default_source());
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // block: interleaved, whole 480-sample frames per channel. With reference the
  // block comes back as the cleaned mono signal on every channel. Returns the
  // reason when the stage failed (the block is then as it entered) and must stay
  // off until reset(); the failure is logged here.
  // Builds the runner now (allocates, logs once) instead of in the first block; the
  // reason when the model does not fit.
  std::optional<AecStatusReason> prepare();
  // Real-time: the first call builds the runner (allocates, logs once); later
  // calls allocate only for a block longer than any before.
  [[nodiscard]] std::optional<AecStatusReason> process(std::span<float> block, std::size_t channels,
                                                       FarEndQueue& far_end);

  // A new stream: zeroes the states, the overlap-add buffers and both previous
  // hops; the runner stays. Real-time: no allocation.
  void reset() noexcept;

  // Test seam: the next block builds from this source; drops a built runner.
  void replace_model(sonvex_infer::models::ModelSource source);

  [[nodiscard]] static sonvex_infer::models::ModelSource default_source() {
    return sonvex_infer::models::ModelSource("aec7");
  }

  [[nodiscard]] bool built() const noexcept { return runner_ != nullptr; }

 private:
  struct Runner;
  // Logs a failed block and drops the runner.
  [[nodiscard]] std::optional<AecStatusReason> fail(std::string_view why);

  sonvex_infer::models::ModelSource source_;
  std::unique_ptr<Runner> runner_;
  std::vector<float> mono_;
  std::vector<float> result_;
};

}  // namespace sonvex_audio::dsp
