/*
 * Converts interleaved float audio between sample rates, and maps blocks between channel counts.
 * Resampler gathers input into full chunks; for each one it sizes the output from CubicConverter's
 * frame count, then has the converter interpolate into it. The converter carries two things from
 * chunk to chunk, a fractional read position and the last three input frames, so both must advance
 * together. map_channels is independent of both classes and keeps no state.
 */
#include "sonvex-audio/engine/resampler.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

namespace sonvex_audio::engine {

namespace {
// Frames of history the 4-point kernel needs before the chunk.
constexpr std::size_t kHistoryFrames = 3;
}  // namespace

std::expected<CubicConverter, ResamplerError> CubicConverter::create(std::uint32_t from_rate_hz,
                                                                     std::uint32_t to_rate_hz,
                                                                     std::size_t channels) {
  // Zero rates must be turned away here, because both reduced steps are later used as divisors.
  if (from_rate_hz == 0 || to_rate_hz == 0) return std::unexpected(ResamplerError::InvalidRate);
  if (channels == 0) return std::unexpected(ResamplerError::InvalidChannels);
  // 48000 to 44100 has gcd 300, so a frame is 147 units long and outputs lie 160 units apart.
  // Steps fit in 32 bits, so the 64-bit products with the chunk length can't overflow.
  const std::uint64_t g = std::gcd(from_rate_hz, to_rate_hz);
  return CubicConverter(to_rate_hz / g, from_rate_hz / g, channels);
}

CubicConverter::CubicConverter(std::uint64_t input_step, std::uint64_t output_step,
                               std::size_t channels)
    : input_step_(input_step),
      output_step_(output_step),
      channels_(channels),
      // The first output sits on history frame 1, so frames 0..3 surround it.
      position_(input_step),
      window_((kHistoryFrames + kChunkFrames) * channels, 0.0f) {}

std::expected<void, ResamplerError> CubicConverter::reset(std::uint32_t from_rate_hz,
                                                          std::uint32_t to_rate_hz,
                                                          std::size_t channels) {
  if (from_rate_hz == 0 || to_rate_hz == 0) return std::unexpected(ResamplerError::InvalidRate);
  if (channels == 0) return std::unexpected(ResamplerError::InvalidChannels);
  const std::uint64_t g = std::gcd(from_rate_hz, to_rate_hz);
  input_step_ = to_rate_hz / g;
  output_step_ = from_rate_hz / g;
  channels_ = channels;
  position_ = input_step_;
  // Zeroing the window clears the old stream's history, so the new one starts from silence.
  window_.assign((kHistoryFrames + kChunkFrames) * channels, 0.0f);
  return {};
}

std::size_t CubicConverter::frames_next_chunk() const {
  // Outputs are produced while their left neighbour frame index is at most kChunkFrames,
  // i.e. while position < (kChunkFrames + 1) frames.
  const std::uint64_t end = (kChunkFrames + 1) * input_step_;
  // With a steep rate reduction the next output can lie beyond this chunk. Returning 0 also keeps
  // the unsigned subtraction below from wrapping.
  if (position_ >= end) return 0;
  // Rounds up, since an output exactly at position_ counts. For 48000 to 44100 at the start:
  // (70707 - 147 + 159) / 160 = 441.
  return static_cast<std::size_t>((end - position_ + output_step_ - 1) / output_step_);
}

// position_ never drops below input_step_, so the rounded-up quotient already covers a chunk; the
// extra frame is headroom. 48000 to 44100 gives 442.
std::size_t CubicConverter::max_frames_per_chunk() const {
  return static_cast<std::size_t>((kChunkFrames * input_step_ + output_step_ - 1) / output_step_) +
         1;
}

std::size_t CubicConverter::process_chunk(std::span<const float> chunk, std::span<float> out) {
  const std::size_t ch = channels_;
  assert(chunk.size() == kChunkFrames * ch);
  std::copy(chunk.begin(), chunk.end(), window_.begin() + kHistoryFrames * ch);

  const std::size_t n = frames_next_chunk();
  assert(out.size() >= n * ch);
  const float inv_step = 1.0f / static_cast<float>(input_step_);
  const float* w = window_.data();
  float* o = out.data();
  std::uint64_t p = position_;
  for (std::size_t k = 0; k < n; ++k, p += output_step_) {
    // The second output at 48000 to 44100 has p = 307, so i = 2 and t = 13/147, and it blends
    // window frames 1 to 4.
    const std::size_t i = static_cast<std::size_t>(p / input_step_);
    const float t = static_cast<float>(p % input_step_) * inv_step;
    // Lagrange weights of the points at -1, 0, 1, 2 for 0 <= t < 1.
    const float tp1 = t + 1.0f;
    const float tm1 = t - 1.0f;
    const float tm2 = t - 2.0f;
    // The four weights sum to 1. At t = 0 they are 0, 1, 0, 0, so an output that falls on an input
    // frame copies it exactly.
    const float c0 = -(t * tm1 * tm2) * (1.0f / 6.0f);
    const float c1 = (tp1 * tm1 * tm2) * 0.5f;
    const float c2 = -(tp1 * t * tm2) * 0.5f;
    const float c3 = (tp1 * t * tm1) * (1.0f / 6.0f);
    // i runs from 1 to kChunkFrames, so the four frames read stay inside the window, the last
    // being kHistoryFrames + kChunkFrames - 1.
    const float* f = w + (i - 1) * ch;
    for (std::size_t c = 0; c < ch; ++c) {
      o[c] = c0 * f[c] + c1 * f[ch + c] + c2 * f[2 * ch + c] + c3 * f[3 * ch + c];
    }
    o += ch;
  }
  // Rebases the position to the window's next start. The loop ends with p at or past (kChunkFrames
  // + 1) frames, so the result is at least input_step_, which keeps i - 1 valid next time.
  position_ = p - kChunkFrames * input_step_;
  std::copy(window_.end() - static_cast<std::ptrdiff_t>(kHistoryFrames * ch), window_.end(),
            window_.begin());
  return n;
}

std::expected<Resampler, ResamplerError> Resampler::create(std::uint32_t from_rate_hz,
                                                           std::uint32_t to_rate_hz,
                                                           std::size_t channels) {
  auto converter = CubicConverter::create(from_rate_hz, to_rate_hz, channels);
  if (!converter) return std::unexpected(converter.error());
  return Resampler(std::move(*converter));
}

// converter_ is declared before chunk_, so it is already built when chunk_ is sized from it; the
// moved-from parameter is not read.
Resampler::Resampler(CubicConverter converter)
    : converter_(std::move(converter)),
      chunk_(CubicConverter::kChunkFrames * converter_.channels(), 0.0f) {}

std::expected<void, ResamplerError> Resampler::reset(std::uint32_t from_rate_hz,
                                                     std::uint32_t to_rate_hz,
                                                     std::size_t channels) {
  // The converter goes first because it validates the arguments; on failure the pending frames are
  // still intact.
  if (auto reset = converter_.reset(from_rate_hz, to_rate_hz, channels); !reset) return reset;
  chunk_.assign(CubicConverter::kChunkFrames * channels, 0.0f);
  pending_frames_ = 0;
  return {};
}

void Resampler::process(std::span<const float> input, std::size_t channels,
                        std::vector<float>& output) {
  assert(channels == converter_.channels());
  const std::size_t ch = converter_.channels();
  constexpr std::size_t kChunk = CubicConverter::kChunkFrames;
  output.clear();
  const std::size_t frames = input.size() / (channels == 0 ? 1 : channels);
  // With 300 frames pending, 700 new ones make 2 chunks and leave 40 pending. Reserving for the
  // upper bound keeps the loop's resizes from reallocating.
  const std::size_t chunks = (pending_frames_ + frames) / kChunk;
  output.reserve(chunks * converter_.max_frames_per_chunk() * ch);

  std::size_t taken = 0;
  while (taken < frames) {
    const std::size_t n = std::min(kChunk - pending_frames_, frames - taken);
    std::copy_n(input.data() + taken * ch, n * ch, chunk_.data() + pending_frames_ * ch);
    pending_frames_ += n;
    taken += n;
    if (pending_frames_ == kChunk) {
      const std::size_t at = output.size();
      // The count must be read before process_chunk, which moves the position on.
      output.resize(at + converter_.frames_next_chunk() * ch);
      converter_.process_chunk(chunk_, std::span<float>(output).subspan(at));
      pending_frames_ = 0;
    }
  }
}

// input must not view output's own storage, which is cleared before input is read.
void map_channels(std::span<const float> input, std::size_t in_channels, std::size_t out_channels,
                  std::vector<float>& output) {
  output.clear();
  if (in_channels == 0 || out_channels == 0) return;
  if (in_channels == out_channels) {
    // Copies every sample, including a trailing incomplete frame, which the path below drops.
    output.assign(input.begin(), input.end());
    return;
  }
  const std::size_t frames = input.size() / in_channels;
  output.resize(frames * out_channels);
  float* o = output.data();
  for (std::size_t i = 0; i < frames; ++i) {
    const float* f = input.data() + i * in_channels;
    for (std::size_t j = 0; j < out_channels; ++j) *o++ = f[std::min(j, in_channels - 1)];
  }
}

}  // namespace sonvex_audio::engine
