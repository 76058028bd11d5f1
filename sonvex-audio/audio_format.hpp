#pragma once
// The pipeline's one audio format: after decoding, everything (chain, output, speaker
// capture, browser audio) runs at 48 kHz in blocks of 10 ms. A frame is one sample per
// channel; a block of interleaved stereo holds 2 × kBlockFrames samples.
#include <cstddef>
#include <cstdint>
#include <span>

namespace sonvex_audio {

inline constexpr std::uint32_t kPipelineRateHz = 48000;
inline constexpr std::size_t kBlockFrames = 480;  // 10 ms at kPipelineRateHz

// Root mean square of the samples, summed in double precision; 0 for none. The one
// level measure of the voice before and after the chain.
[[nodiscard]] float rms(std::span<const float> samples) noexcept;

}  // namespace sonvex_audio
