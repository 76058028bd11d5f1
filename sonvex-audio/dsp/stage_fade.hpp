#pragma once
// Level changes a user makes while a voice streams, spread over one block so that none
// of them is a jump the listener hears as a click: a stage switched on or off blends
// from the block it was given to its output (or back), and a new gain moves there
// sample by sample.
#include <cstddef>
#include <span>

namespace sonvex_audio::dsp {

// processed becomes dry × (1 − w) + processed × w, w rising linearly over the block's
// frames when turning_on, falling when not. Both hold the same interleaved frames.
// Real-time: in place, no allocation.
void crossfade_stage(std::span<float> processed, std::span<const float> dry, std::size_t channels,
                     bool turning_on) noexcept;

// Multiplies the block by a factor moving linearly from `from` to `to` over its frames,
// reaching `to` at the last one. Real-time: in place, no allocation.
void ramp_gain(std::span<float> block, std::size_t channels, float from, float to) noexcept;

}  // namespace sonvex_audio::dsp
