#pragma once
// Deterministic test signals for the processing chain.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonvex_audio::testing {

// Mono 48 kHz speech-like signal: voiced syllables (a gliding 90-220 Hz pitch
// with formant-weighted harmonics under a syllable envelope), fricative noise
// bursts, pauses, and a steady noise floor about 50 dB below the peaks. Peaks
// stay below 0.8. The same seed gives the same samples.
[[nodiscard]] std::vector<float> speech_like(std::size_t samples, std::uint32_t seed = 1);

// Peak * sin(2 pi f n / 48000) for n = 0 .. samples - 1.
[[nodiscard]] std::vector<float> sine(std::size_t samples, double frequency_hz, float peak);

// Uniform white noise in [-peak, peak].
[[nodiscard]] std::vector<float> white_noise(std::size_t samples, float peak,
                                             std::uint32_t seed = 1);

}  // namespace sonvex_audio::testing
