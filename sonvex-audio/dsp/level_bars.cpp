/*
 * Turns a block of samples into bar heights between 0 and 1. The edges are computed on the first
 * call and then reused. Each update scales them to the block's length, takes the RMS of each
 * segment that holds samples and merges it into the height already in the caller's row. That row
 * carries the falling heights, so the same one must be handed in every time.
 */
#include "sonvex-audio/dsp/level_bars.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex_audio::dsp {
namespace {

constexpr float kRangeDb = 60.0f;
constexpr float kFall = 0.85f;
constexpr float kDbPerNeper = 8.685889638f;  // 20 / ln(10)

std::array<float, kMeterBarCount + 1> compute_edges() noexcept {
  std::array<float, kMeterBarCount + 1> edges{};
  for (std::size_t i = 0; i < kMeterBarCount; ++i) {
    edges[i] = std::pow(static_cast<float>(i) * 0.015625f, 1.5f);
  }
  edges[kMeterBarCount] = 1.0f;
  return edges;
}

// With 960 samples edge 1 gives 0.001953125 * 960 = 1.875, so index 1. A large block size can
// round upwards as a float; the limit keeps the index inside the block.
std::size_t edge_index(float edge, float n, std::size_t limit) noexcept {
  float at = edge * n;
  if (!(at > 0.0f)) return 0;
  return std::min(static_cast<std::size_t>(at), limit);
}

}  // namespace

const std::array<float, kMeterBarCount + 1>& meter_edges() noexcept {
  static const std::array<float, kMeterBarCount + 1> edges = compute_edges();
  return edges;
}

void update_bars(MeterRow& row, std::span<const float> samples) noexcept {
  const std::size_t n = samples.size();
  if (n == 0) {
    row.fill(0.0f);
    return;
  }
  const auto& edges = meter_edges();
  const float nf = static_cast<float>(n);
  for (std::size_t i = 0; i < kMeterBarCount; ++i) {
    std::size_t start = edge_index(edges[i], nf, n);
    std::size_t end = edge_index(edges[i + 1], nf, n);
    if (start >= end) {
      row[i] *= kFall;
      continue;
    }
    double sum = 0.0;
    for (std::size_t j = start; j < end; ++j) sum += static_cast<double>(samples[j]) * samples[j];
    float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(end - start)));
    // 20 log10(rms) through the natural logarithm, which is several times
    // cheaper here; the two differ by float rounding only.
    float db = rms > 1e-10f ? kDbPerNeper * std::log(rms) + kRangeDb : -40.0f;
    float v = std::clamp(db / kRangeDb, 0.0f, 1.0f);
    // A bar at 1.0 that meets a level of 0.5 goes to 0.075 + 0.85 = 0.925.
    row[i] = v > row[i] ? v : 0.15f * v + kFall * row[i];
  }
}

}  // namespace sonvex_audio::dsp
