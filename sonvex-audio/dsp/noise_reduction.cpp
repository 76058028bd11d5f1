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

NoiseReduction::NoiseReduction(std::size_t max_block_samples, NoiseModels models)
    : models_(std::move(models)),
      rnnoise_left_(models_.bands.model()),
      rnnoise_right_(models_.bands.model()) {
  prepare(max_block_samples);
}

void NoiseReduction::prepare(std::size_t max_block_samples) {
  std::size_t per_channel = (max_block_samples + 1) / 2;
  if (left_.size() < per_channel) left_.resize(per_channel);
  if (right_.size() < per_channel) right_.resize(per_channel);
}

void NoiseReduction::process(std::span<float> block, std::size_t channels,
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
    const auto previous = suppressor.previous_frame();
    std::copy(previous.begin(), previous.end(), dry.begin());
    for (std::size_t i = 0; i < kFrame; ++i) in[i] = samples[at + i] * kPcmScale;
    suppressor.process_frame(in, denoised);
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
  if (!split) rnnoise_channel(block, rnnoise_left_, k);
}

void NoiseReduction::run_silvane(std::span<float> block, std::size_t channels,
                                 float intensity_percent) {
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
  silvane_left_->process(block, intensity_percent);
}

}  // namespace sonvex_audio::dsp
