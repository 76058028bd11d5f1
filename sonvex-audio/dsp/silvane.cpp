/*
 * Runs a recurrent model over one channel hop by hop and mixes its result with a delayed dry
 * signal. process() cuts the samples into full hops; run_hop() turns each into a spectrum, runs
 * the session, keeps the returned states for the next hop and synthesises the wet signal. The
 * states and the transform's history carry over between calls, so hops must arrive in stream
 * order. After analyse(), a hop ends in either synthesise() or skip(), whichever way the model run
 * went.
 */
#include "sonvex-audio/dsp/silvane.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sonvex-audio/dsp/noise_subtractor.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_audio::dsp {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = sonvex_log::get("sonvex_audio::dsp");
  return logger;
}

}  // namespace

std::expected<SilvaneModel, std::string> SilvaneModel::init(const sonvex_infer::Model& model) {
  // The counts are checked before construction because the constructor already runs the session
  // with five inputs.
  if (model.inputs().size() != kInputs || model.outputs().size() != kOutputs) {
    return std::unexpected(fmt::format("silvane6 model contract mismatch: {} in / {} out",
                                       model.inputs().size(), model.outputs().size()));
  }
  return SilvaneModel(model);
}

SilvaneModel::SilvaneModel(const sonvex_infer::Model& model) : session_(model) {
  // The sizes have to fit the model's state tensors, as these buffers are fed to it and then
  // overwritten from its outputs.
  for (std::size_t i = 0; i < states_.size(); ++i) states_[i].assign(kStateSizes[i], 0.0f);
  // One run on the zeroed inputs grows the session's scratch now, so that no
  // hop allocates; its outputs are dropped.
  const std::array<std::span<const float>, kInputs> inputs = {spectrum_in_, states_[0], states_[1],
                                                              states_[2], states_[3]};
  (void)session_.run(inputs);
}

void SilvaneModel::clear_states() noexcept {
  for (auto& s : states_) std::fill(s.begin(), s.end(), 0.0f);
}

void SilvaneModel::process(std::span<float> samples, float intensity_percent) {
  const float k = intensity_fraction(intensity_percent);
  constexpr std::size_t kHop = HopStft::kHop;
  std::size_t at = 0;
  // 1000 samples give hops at 0 and 480; the last 40 do not fill a hop and are left alone.
  for (; at + kHop <= samples.size(); at += kHop) {
    run_hop(std::span<float, kHop>(samples.data() + at, kHop), k);
  }
  // A shorter rest is its own wet signal: mixed with itself it stays as it is.
}

void SilvaneModel::run_hop(std::span<float, HopStft::kHop> hop, float k) {
  const auto previous = stft_.previous_hop();
  // Copied before analyse() takes in the new hop: the wet signal is one hop late, so its dry
  // partner is the hop before this one.
  std::copy(previous.begin(), previous.end(), dry_.begin());
  stft_.analyse(hop);
  const auto spectrum = stft_.spectrum();
  for (std::size_t b = 0; b < HopStft::kBins; ++b) {
    // Real and imaginary parts are interleaved: bin 3 fills slots 6 and 7.
    spectrum_in_[2 * b] = spectrum[b].r;
    spectrum_in_[2 * b + 1] = spectrum[b].i;
  }

  const std::array<std::span<const float>, kInputs> inputs = {spectrum_in_, states_[0], states_[1],
                                                              states_[2], states_[3]};
  bool wet_ready = false;
  // The size is tested before the values are used, so the copy below stays inside the output.
  // Until all checks pass, neither the spectrum nor the states are overwritten with model output.
  if (auto ran = session_.run(inputs); !ran) {
    log()->error("Silvane inference failed: {}", ran.error().text());
  } else if (auto out = session_.output(0); !out) {
    log()->error("Silvane output read failed: {}", out.error().text());
  } else if (out->size() != kSpectrumValues) {
    log()->error("Silvane output read failed: {}", sonvex_infer::InferError::bad_output(0).text());
  } else if (!std::all_of(out->begin(), out->end(), [](float v) { return std::isfinite(v); })) {
    // One bad hop must not poison the states and silence the rest of the stream.
    log()->error("Silvane inference failed: {}", "non-finite model output");
    clear_states();
  } else {
    for (std::size_t b = 0; b < HopStft::kBins; ++b) {
      // The spectrum is a view into stft_, so these writes change what synthesise() transforms.
      spectrum[b].r = (*out)[2 * b];
      spectrum[b].i = (*out)[2 * b + 1];
    }
    for (std::size_t i = 0; i < states_.size(); ++i) {
      // Output 0 is the spectrum, so state i is read from output i + 1.
      if (auto read = session_.read_output_into(i + 1, states_[i]); !read) {
        log()->error("Silvane cache readback failed: {}", read.error().text());
      }
    }
    stft_.synthesise(wet_);
    wet_ready = true;
  }
  if (!wet_ready) {
    stft_.skip();
    wet_ = dry_;  // unprocessed, at the time the output belongs to
  }

  if (k <= 0.0f) return;  // the input passes undelayed
  // With k = 0.25, a dry 0.8 and a wet 0.4 give 0.6 + 0.1 = 0.7. After a failed hop both are
  // equal, so the mix yields the dry signal whatever k is.
  for (std::size_t i = 0; i < HopStft::kHop; ++i) hop[i] = dry_[i] * (1.0f - k) + wet_[i] * k;
}

}  // namespace sonvex_audio::dsp
