/*
 * Runs the chosen noise engine over each block in place and fades between engines when the choice
 * changes. In the steady phase process hands the block straight to run, which picks the engine.
 * During a switch the new engine works on a copy of the input while the old one works on the block
 * itself, and the copy is then blended in. Stereo goes through split_pairs, whose two scratch
 * buffers are shared by the engines. The engines keep state between blocks, so blocks must arrive
 * in stream order.
 */
#include "sonvex-audio/dsp/noise_reduction.hpp"

#include <algorithm>

#include "sonvex-log/log.hpp"

namespace sonvex_audio::dsp {
namespace {

constexpr float kPcmScale = 32767.0f;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = sonvex_log::get("sonvex_audio::dsp");
  return logger;
}

}  // namespace

// models_ is declared before the two suppressors, so it is already filled when they ask it for
// their model; the parameter has been moved from by then.
NoiseReduction::NoiseReduction(std::size_t max_block_samples, NoiseModels models)
    : models_(std::move(models)),
      rnnoise_left_(models_.bands.model()),
      rnnoise_right_(models_.bands.model()) {
  prepare(max_block_samples);
}

void NoiseReduction::prepare(std::size_t max_block_samples) {
  // Rounds up, so 961 samples give 481 per channel. The buffers only grow: a smaller request later
  // leaves them as they are.
  std::size_t per_channel = (max_block_samples + 1) / 2;
  if (left_.size() < per_channel) left_.resize(per_channel);
  if (right_.size() < per_channel) right_.resize(per_channel);
  if (incoming_.capacity() < max_block_samples) incoming_.reserve(max_block_samples);
}

void NoiseReduction::prepare_engines(std::size_t channels) {
  channels = std::clamp<std::size_t>(channels, 1, 2);
  std::vector<float> silence(480 * channels, 0.0f);
  for (auto engine : {NsEngine::Speexdsp, NsEngine::Rnnoise, NsEngine::Silvane}) {
    for (std::size_t c = 1; c <= channels; ++c) {
      // Calls run and not process, so started_ and the switch state stay untouched and the first
      // real block still takes its engine at once. With c = 2 the 960 samples split into one full
      // frame of 480 per channel, which also reaches the right channel's model.
      run(std::span(silence).first(480 * c), c, engine, 100.0f);
    }
  }
  // The silence has made the models' first allocations; what it left in their recurrent
  // states would hold back how fast they take to a voice.
  if (silvane_left_) silvane_left_->clear_states();
  if (silvane_right_) silvane_right_->clear_states();
}

void NoiseReduction::process(std::span<float> block, std::size_t channels,
                             std::optional<NsEngine> engine, float intensity_percent) {
  if (!started_) {
    // Nothing played yet: nothing to fade from.
    started_ = true;
    current_ = engine;
  }
  if (phase_ == Phase::Steady && engine == current_) {
    run(block, channels, current_, intensity_percent);
    return;
  }
  // Also taken when the choice changes again during a switch: the count starts over towards the
  // newest engine, and current_ remains the one to fade from.
  if (phase_ == Phase::Steady || engine != target_) {
    target_ = engine;
    phase_ = Phase::Priming;
    switch_blocks_ = 0;
  }
  if (incoming_.capacity() < block.size()) prepare(block.size());
  // The copy must be taken before current_ rewrites the block, so that both engines hear the same
  // input. The new engine's result then waits in incoming_ for the fade.
  incoming_.assign(block.begin(), block.end());
  run(incoming_, channels, target_, intensity_percent);
  run(block, channels, current_, intensity_percent);
  // Counts the blocks of this switch from 0: blocks 0 to 3 prime and return with the old engine's
  // output, blocks 4 and 5 fade.
  const std::size_t k = switch_blocks_++;
  if (k < kPrimeBlocks) {
    if (k + 1 == kPrimeBlocks) phase_ = Phase::Fading;
    return;
  }
  // Fading: from the old engine's block to the new one's, sample frame by sample frame,
  // over kFadeBlocks blocks.
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = block.size() / ch;
  const std::size_t done = k - kPrimeBlocks;
  const float span = static_cast<float>(kFadeBlocks * std::max<std::size_t>(frames, 1));
  for (std::size_t f = 0; f < frames; ++f) {
    // With 480 frames the span is 960: the first fading block ends at 480 / 960 = 0.5, the second
    // goes on at 481 / 960 and ends at exactly 1. The last frame is thus the new engine's alone,
    // and the next steady block follows without a step.
    const float g = static_cast<float>(done * frames + f + 1) / span;
    for (std::size_t c = 0; c < ch; ++c) {
      float& x = block[f * ch + c];
      x += g * (incoming_[f * ch + c] - x);
    }
  }
  if (done + 1 == kFadeBlocks) {
    current_ = target_;
    phase_ = Phase::Steady;
  }
}

void NoiseReduction::run(std::span<float> block, std::size_t channels,
                         std::optional<NsEngine> engine, float intensity_percent) {
  if (!engine) return;
  switch (*engine) {
    case NsEngine::Speexdsp:
      run_spectral(block, channels, intensity_percent);
      return;
    case NsEngine::Rnnoise:
      run_rnnoise(block, channels, intensity_percent);
      return;
    case NsEngine::Silvane:
      run_silvane(block, channels, intensity_percent);
      return;
  }
}

template <typename Fn>
bool NoiseReduction::split_pairs(std::span<float> block, std::size_t channels, Fn&& fn) {
  if (channels < 2 || block.size() < 2) return false;
  // Pairs (2j, 2j + 1) for j below half the block; an odd last sample (never
  // produced by the chain) is left as it is.
  const std::size_t half = block.size() / 2;
  // Has to come before the spans are made, since a resize can move the data they point to.
  if (left_.size() < half) prepare(block.size());
  std::span<float> left(left_.data(), half);
  std::span<float> right(right_.data(), half);
  for (std::size_t j = 0; j < half; ++j) {
    left[j] = block[2 * j];
    right[j] = block[2 * j + 1];
  }
  fn(left, right);
  for (std::size_t j = 0; j < half; ++j) {
    block[2 * j] = left[j];
    block[2 * j + 1] = right[j];
  }
  return true;
}

void NoiseReduction::run_spectral(std::span<float> block, std::size_t channels,
                                  float intensity_percent) {
  const bool split = split_pairs(block, channels, [&](std::span<float> l, std::span<float> r) {
    spectral_.process(l, intensity_percent);
    spectral_.process(r, intensity_percent);
  });
  if (!split) spectral_.process(block, intensity_percent);
}

void NoiseReduction::rnnoise_channel(std::span<float> samples, BandSuppressor& suppressor,
                                     float k) {
  constexpr std::size_t kFrame = BandSuppressor::kFrameSamples;
  std::array<float, kFrame> in{};
  std::array<float, kFrame> denoised{};
  std::array<float, kFrame> dry{};
  // Whole frames only; a shorter rest passes unchanged (nothing is carried).
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    // Read before process_frame is given the new frame: the dry part must be the input of one
    // frame ago, to line up with the suppressor's late output. It is on the kPcmScale scale too,
    // so the mix below divides both parts.
    const auto previous = suppressor.previous_frame();
    std::copy(previous.begin(), previous.end(), dry.begin());
    for (std::size_t i = 0; i < kFrame; ++i) in[i] = samples[at + i] * kPcmScale;
    suppressor.process_frame(in, denoised);
    // Tested only after process_frame, so the suppressor has followed the signal when the
    // intensity is raised again.
    if (k <= 0.0f) continue;  // the input passes undelayed
    for (std::size_t i = 0; i < kFrame; ++i) {
      samples[at + i] = dry[i] / kPcmScale * (1.0f - k) + denoised[i] / kPcmScale * k;
    }
  }
}

void NoiseReduction::run_rnnoise(std::span<float> block, std::size_t channels,
                                 float intensity_percent) {
  if (block.empty()) return;
  const float k = intensity_fraction(intensity_percent);
  const bool split = split_pairs(block, channels, [&](std::span<float> l, std::span<float> r) {
    rnnoise_channel(l, rnnoise_left_, k);
    rnnoise_channel(r, rnnoise_right_, k);
  });
  // Mono uses the left suppressor, so its history carries on if the stream changes between mono
  // and stereo.
  if (!split) rnnoise_channel(block, rnnoise_left_, k);
}

void NoiseReduction::run_silvane(std::span<float> block, std::size_t channels,
                                 float intensity_percent) {
  // The flag is never cleared, so after one failure the later blocks go straight to the band
  // suppressor without another attempt or log line.
  if (silvane_failed_) {
    run_rnnoise(block, channels, intensity_percent);
    return;
  }
  if (!silvane_left_) {
    auto built = SilvaneModel::init(models_.silvane.model());
    if (!built) {
      log()->error("[DSP] Failed to initialize Silvane model: {}", built.error());
      silvane_failed_ = true;
      run_rnnoise(block, channels, intensity_percent);
      return;
    }
    silvane_left_.emplace(std::move(*built));
    log()->info("[DSP] Silvane native model ready (L, embedded)");
  }
  if (channels >= 2) {
    if (!silvane_right_) {
      auto built = SilvaneModel::init(models_.silvane.model());
      if (built) {
        silvane_right_.emplace(std::move(*built));
        log()->info("[DSP] Silvane native model ready (R, embedded)");
      } else {
        log()->error("[DSP] Failed to initialize Silvane model for R channel: {}", built.error());
      }
    }
    const bool split = split_pairs(block, channels, [&](std::span<float> l, std::span<float> r) {
      silvane_left_->process(l, intensity_percent);
      if (silvane_right_) silvane_right_->process(r, intensity_percent);
    });
    if (split) return;
  }
  // Reached by mono, and by a stereo block of fewer than two samples, which split_pairs refuses.
  silvane_left_->process(block, intensity_percent);
}

}  // namespace sonvex_audio::dsp
