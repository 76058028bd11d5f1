#pragma once
// Level bars: 64 bars over consecutive time segments of a block, each its RMS on
// a 60 dB scale (0 dBFS is 1.0, -30 dBFS 0.5, -60 dBFS and below 0.0), rising at
// once and falling by 15 % of the gap per update.
#include <array>
#include <cstddef>
#include <span>

namespace sonvex_audio::dsp {

inline constexpr std::size_t kMeterBarCount = 64;
using MeterRow = std::array<float, kMeterBarCount>;

// The two rows the front ends draw: the voice as it arrives and as it leaves the
// chain.
struct MeterBars {
  MeterRow raw_bars{};
  MeterRow processed_bars{};
  bool operator==(const MeterBars&) const = default;
};

// Segment edges as fractions of a block: (i / 64)^1.5 for i < 64, then 1.0, so
// the segments grow from the start towards the end of the block. Computed once
// per process.
[[nodiscard]] const std::array<float, kMeterBarCount + 1>& meter_edges() noexcept;

// Updates a row from interleaved samples (channels mix within a segment). An
// empty block sets every bar to 0; an empty segment decays its bar by 15 %.
// Real-time: no allocation.
void update_bars(MeterRow& row, std::span<const float> samples) noexcept;

}  // namespace sonvex_audio::dsp
