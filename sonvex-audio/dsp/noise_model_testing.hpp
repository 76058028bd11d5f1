#pragma once
// Small stand-in blobs for the neural engines' tests, handed in through
// NoiseModels in place of the embedded models.
#include <cstddef>
#include <vector>

#include "sonvex-audio/dsp/noise_reduction.hpp"

namespace sonvex_audio::testing {

// The Silvane contract with a mask of exactly 1: output 0 copies input 0 and
// the states pass through.
[[nodiscard]] std::vector<std::byte> unit_mask_silvane_blob();
// Like the unit mask, but output 0 is input 0 times each bin's power divided by
// itself: a hop of digital silence gives 0 / 0, a non-finite output.
[[nodiscard]] std::vector<std::byte> silence_fails_silvane_blob();
// Four inputs and five outputs: not the Silvane contract.
[[nodiscard]] std::vector<std::byte> four_input_blob();

// NoiseModels with the Silvane blob replaced (the band model stays embedded).
[[nodiscard]] dsp::NoiseModels with_silvane_blob(const std::vector<std::byte>& blob);

}  // namespace sonvex_audio::testing
