#pragma once
// Signal measurements for audio tests: tones, levels and glitches, measured by
// property rather than by sample.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sonvex_audio::engine::testing {

// `frames` frames of a sine, the same on every channel.
[[nodiscard]] std::vector<float> sine(double freq_hz, double amplitude, std::uint32_t rate_hz,
                                      std::size_t frames, std::size_t channels = 1,
                                      double phase = 0.0);
// Every `channels`-th sample starting at `channel`.
[[nodiscard]] std::vector<float> channel_of(std::span<const float> interleaved,
                                            std::size_t channels, std::size_t channel);
[[nodiscard]] double rms(std::span<const float> x);
// Amplitude of the component at freq_hz (Goertzel; 0.5 for a 0.5-amplitude sine).
[[nodiscard]] double tone_amplitude(std::span<const float> x, std::uint32_t rate_hz,
                                    double freq_hz);
// Largest |x[i+1] - 2 x[i] + x[i-1]|: a sine's is small, a gap or jump's is not.
[[nodiscard]] double max_second_difference(std::span<const float> x);
[[nodiscard]] double to_db(double ratio);

}  // namespace sonvex_audio::engine::testing
