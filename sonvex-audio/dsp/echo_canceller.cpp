/*
 * Removes speaker echo from the microphone block, hop by hop, with the far-end signal as
 * reference. process averages the channels to mono, turns the previous and current hop of each
 * signal into a spectrum, has the runner mask the echo, and adds the resynthesised frame to an
 * overlap buffer whose finished half is the output. The runner holds what carries over between
 * hops; prepare builds it on demand and a failure drops it. Cleaned samples collect in result_ and
 * reach the block after the last hop, so a failed call leaves the block unchanged.
 */
#include "sonvex-audio/dsp/echo_canceller.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sonvex-audio/dsp/echo_filter.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_audio::dsp {
namespace {

auto& logger() {
  static auto log = sonvex_log::get("sonvex_audio::dsp");
  return log;
}

}  // namespace

// The masker and everything one hop needs, sized once. The embedded model runs
// as the fused filter of its graph; any other model runs through a session.
struct EchoCanceller::Runner {
  // A null model selects the fused filter, any other a session, and mask tells the two apart by
  // filter. inputs holds spans into this object's own arrays and state vectors, so the runner must
  // stay at one address and the states must keep their size.
  explicit Runner(const sonvex_infer::Model* model)
      : window(sqrt_hann_window()), forward(false), inverse(true) {
    if (model == nullptr) {
      filter.emplace();
      return;
    }
    session.emplace(*model);
    for (std::size_t i = 0; i < kAecStates.size(); ++i)
      states[i].assign(kAecStates[i].values, 0.0f);
    inputs[0] = mic_spectrum;
    inputs[1] = far_spectrum;
    for (std::size_t i = 0; i < kAecStates.size(); ++i) inputs[2 + i] = states[i];
  }

  // far_hop and frame may keep old samples, because each processed hop overwrites them before
  // reading them.
  void clear() noexcept {
    for (auto& s : states) std::fill(s.begin(), s.end(), 0.0f);
    if (filter) filter->reset();
    mic_spectrum.fill(0.0f);
    far_spectrum.fill(0.0f);
    masked.fill(0.0f);
    mic_prev.fill(0.0f);
    far_prev.fill(0.0f);
    ola_out.fill(0.0f);
    ola_weight.fill(0.0f);
  }

  // The masked spectrum of this hop into masked; the error's text on failure.
  [[nodiscard]] std::optional<std::string> mask() {
    if (filter) {
      filter->process(mic_spectrum, far_spectrum, masked);
      return std::nullopt;
    }
    if (auto ran = session->run(inputs); !ran) return ran.error().text();
    if (auto read = session->read_output_into(0, masked); !read) return read.error().text();
    // inputs already points at the states, so overwriting them after the run feeds them to the
    // next hop. The table names the output for each: mic_enc_tfa comes from output 4, but
    // deep_enc_tfa after it from output 6.
    for (std::size_t i = 0; i < kAecStates.size(); ++i) {
      if (auto read = session->read_output_into(kAecStates[i].refreshed_from, states[i]); !read) {
        return read.error().text();
      }
    }
    return std::nullopt;
  }

  std::optional<EchoFilter> filter;
  std::optional<sonvex_infer::Session> session;
  StftWindow window;
  ComplexFft forward;
  ComplexFft inverse;
  StftWork work{};
  std::array<float, kPlanarSpectrum> mic_spectrum{};
  std::array<float, kPlanarSpectrum> far_spectrum{};
  std::array<float, kPlanarSpectrum> masked{};
  std::array<std::vector<float>, kAecStates.size()> states;
  std::array<std::span<const float>, kAecInputs> inputs;
  std::array<float, kStftHop> mic_prev{};
  std::array<float, kStftHop> far_prev{};
  std::array<float, kStftHop> far_hop{};
  std::array<float, kStftFrame> frame{};
  std::array<float, kStftFrame> synthesis{};
  std::array<float, kStftFrame> ola_out{};
  std::array<float, kStftFrame> ola_weight{};
};

EchoCanceller::EchoCanceller(std::size_t max_block_samples,
                             sonvex_infer::models::ModelSource source)
    : source_(std::move(source)) {
  mono_.reserve(max_block_samples);
  result_.reserve(max_block_samples);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::replace_model(sonvex_infer::models::ModelSource source) {
  source_ = std::move(source);
  runner_.reset();
}

void EchoCanceller::reset() noexcept {
  if (runner_) runner_->clear();
}

// Destroys the runner, so references to it are dead afterwards; process returns at once with this
// result.
std::optional<AecStatusReason> EchoCanceller::fail(std::string_view why) {
  logger()->error("[DSP] AEC inference failed: {}", why);
  runner_.reset();
  return AecStatusReason::InferenceFailed;
}

// The runner is set only once the input and output counts match, so a mismatch leaves it null and
// the next call checks again. A source named like the default one gets the fused filter.
std::optional<AecStatusReason> EchoCanceller::prepare() {
  if (!runner_) {
    const sonvex_infer::Model& model = source_.model();
    if (model.inputs().size() != kAecInputs || model.outputs().size() != kAecOutputs) {
      logger()->error("[DSP] Failed to initialize AEC7 model: {}",
                      fmt::format("aec7 model contract mismatch: {} in / {} out",
                                  model.inputs().size(), model.outputs().size()));
      return AecStatusReason::ModelLoadFailed;
    }
    // The embedded blob is the graph the fused filter computes.
    runner_ =
        std::make_unique<Runner>(source_.name() == default_source().name() ? nullptr : &model);
    logger()->info("[DSP] AEC7 native model ready (embedded, no ONNX Runtime)");
  }
  return std::nullopt;
}

std::optional<AecStatusReason> EchoCanceller::process(std::span<float> block, std::size_t channels,
                                                      FarEndQueue& far_end) {
  if (!runner_) {
    if (auto reason = prepare()) return reason;
  }
  Runner& r = *runner_;

  // The mono signal: the block itself, or the mean of each sample frame.
  std::span<const float> mono = block;
  if (channels >= 2) {
    // An incomplete last frame is neither read nor written; 960 samples in two channels give 480
    // mono samples.
    const std::size_t frames = block.size() / channels;
    mono_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += block[f * channels + c];
      mono_[f] = sum / static_cast<float>(channels);
    }
    mono = mono_;
  }
  if (mono.size() % kStftHop != 0) {
    return fail(fmt::format("invalid AEC input length: {}, expected a multiple of {}", mono.size(),
                            kStftHop));
  }

  result_.resize(mono.size());
  for (std::size_t at = 0; at < mono.size(); at += kStftHop) {
    const auto hop = mono.subspan(at, kStftHop);
    float* out = result_.data() + at;
    // With less than a hop of reference queued, the microphone hop passes through unchanged,
    // nothing is popped, and the runner's history stays as the last processed hop left it.
    if (far_end.size() < kStftHop) {
      std::copy(hop.begin(), hop.end(), out);
      continue;
    }
    const std::size_t far_len = far_end.pop(r.far_hop);
    if (far_len != kStftHop) {
      return fail(fmt::format("invalid AEC frame lengths: mic={}, far={}, expected={}", kStftHop,
                              far_len, kStftHop));
    }

    // mic_prev must go into the frame before the current hop replaces it. The far end then reuses
    // frame and work, so the microphone spectrum has to be finished first.
    std::copy(r.mic_prev.begin(), r.mic_prev.end(), r.frame.begin());
    std::copy(hop.begin(), hop.end(), r.frame.begin() + kStftHop);
    std::copy(hop.begin(), hop.end(), r.mic_prev.begin());
    stft_frame(r.frame, r.mic_spectrum, r.work, r.window, r.forward);
    std::copy(r.far_prev.begin(), r.far_prev.end(), r.frame.begin());
    std::copy(r.far_hop.begin(), r.far_hop.end(), r.frame.begin() + kStftHop);
    r.far_prev = r.far_hop;
    stft_frame(r.frame, r.far_spectrum, r.work, r.window, r.forward);

    if (auto failed = r.mask()) return fail(*failed);
    // A non-finite mask would reach the microphone as noise or silence for good.
    if (!std::all_of(r.masked.begin(), r.masked.end(), [](float v) { return std::isfinite(v); })) {
      return fail("non-finite AEC output");
    }
    istft_frame(r.masked, r.synthesis, r.work, r.window, r.inverse);

    for (std::size_t i = 0; i < kStftFrame; ++i) {
      r.ola_out[i] += r.synthesis[i];
      // The same window goes into analysis and synthesis, so its square is the weight to divide
      // out.
      r.ola_weight[i] += r.window[i] * r.window[i];
    }
    // Only the first half is complete, since the next frame still adds to the second; the output
    // therefore runs one hop late. Right after a reset one frame alone contributes: a sum of 0.1
    // at weight 0.25 gives 0.4. Weights near zero skip the division.
    for (std::size_t i = 0; i < kStftHop; ++i) {
      out[i] = r.ola_weight[i] > 1e-6f ? r.ola_out[i] / r.ola_weight[i] : r.ola_out[i];
    }
    std::copy(r.ola_out.begin() + kStftHop, r.ola_out.end(), r.ola_out.begin());
    std::fill(r.ola_out.begin() + kStftHop, r.ola_out.end(), 0.0f);
    std::copy(r.ola_weight.begin() + kStftHop, r.ola_weight.end(), r.ola_weight.begin());
    std::fill(r.ola_weight.begin() + kStftHop, r.ola_weight.end(), 0.0f);
  }

  if (channels < 2) {
    std::copy(result_.begin(), result_.end(), block.begin());
  } else {
    for (std::size_t f = 0; f < result_.size(); ++f) {
      std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(f * channels), channels, result_[f]);
    }
  }
  return std::nullopt;
}

}  // namespace sonvex_audio::dsp
