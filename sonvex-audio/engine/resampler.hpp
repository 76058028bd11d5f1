#pragma once
// Sample-rate conversion of interleaved f32 audio for one stream and one rate pair.
//
// The converter interpolates with a 4-point cubic (Lagrange) polynomial and works on
// fixed chunks of 480 input frames. Positions are kept as exact integer fractions of
// the two rates, so the output never drifts against the input and the number of
// frames a chunk yields is known before it is converted.
//
// Resampler::process keeps an incomplete chunk back and converts it together with
// the next block, so a stream cut into blocks of any size is one continuous signal
// (no silence is padded inside the stream). The cost: up to 479 frames (10 ms at
// 48 kHz) of extra delay, and a call may yield no frames at all.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace sonvex_audio::engine {

enum class ResamplerError { InvalidRate, InvalidChannels };

// The cubic converter itself: one 480-frame chunk at a time.
// Thread: one thread at a time. Owns: its history and chunk storage.
class CubicConverter {
 public:
  static constexpr std::size_t kChunkFrames = 480;

  [[nodiscard]] static std::expected<CubicConverter, ResamplerError> create(
      std::uint32_t from_rate_hz, std::uint32_t to_rate_hz, std::size_t channels);

  // Output frames that the next full chunk will yield.
  [[nodiscard]] std::size_t frames_next_chunk() const;
  // Upper bound of frames_next_chunk() for any chunk.
  [[nodiscard]] std::size_t max_frames_per_chunk() const;
  // Converts one full chunk (kChunkFrames × channels samples) into out, which must hold
  // frames_next_chunk() × channels samples. Returns the frames written.
  std::size_t process_chunk(std::span<const float> chunk, std::span<float> out);

  [[nodiscard]] std::size_t channels() const { return channels_; }

  // Starts afresh for another rate pair and channel count in its own storage, which
  // grows only past the most channels it has held. Unchanged on an error.
  [[nodiscard]] std::expected<void, ResamplerError> reset(std::uint32_t from_rate_hz,
                                                          std::uint32_t to_rate_hz,
                                                          std::size_t channels);

 private:
  CubicConverter(std::uint64_t input_step, std::uint64_t output_step, std::size_t channels);

  // A frame is input_step_ units long in input time; outputs are output_step_ apart.
  std::uint64_t input_step_;
  std::uint64_t output_step_;
  std::size_t channels_;
  // Position of the next output in units from the start of history_ + chunk.
  std::uint64_t position_;
  // The last three input frames of the previous chunk, then the current chunk.
  std::vector<float> window_;
};

// Thread: one thread at a time (the caller of process). Owns: its converter and the
// pending partial chunk, both sized at creation; process() grows only `output`.
class Resampler {
 public:
  [[nodiscard]] static std::expected<Resampler, ResamplerError> create(std::uint32_t from_rate_hz,
                                                                       std::uint32_t to_rate_hz,
                                                                       std::size_t channels);

  // Converts an interleaved block, replacing the contents of output. `channels` must be
  // the count the resampler was created with. A trailing incomplete frame is ignored;
  // frames short of a full chunk wait for the next call.
  void process(std::span<const float> input, std::size_t channels, std::vector<float>& output);

  [[nodiscard]] std::size_t channels() const { return converter_.channels(); }
  // Starts afresh for another stream (rate pair, channel count), dropping what was held
  // back. Real-time while `channels` is within the most it has held: the storage is
  // reused. Unchanged on an error.
  [[nodiscard]] std::expected<void, ResamplerError> reset(std::uint32_t from_rate_hz,
                                                          std::uint32_t to_rate_hz,
                                                          std::size_t channels);
  // Frames held back for the next call.
  [[nodiscard]] std::size_t pending_frames() const { return pending_frames_; }

 private:
  explicit Resampler(CubicConverter converter);

  CubicConverter converter_;
  std::vector<float> chunk_;  // one chunk of interleaved samples
  std::size_t pending_frames_ = 0;
};

// Maps an interleaved block from `in_channels` to `out_channels`, replacing the
// contents of output: equal counts copy; otherwise output channel j takes input
// channel min(j, in_channels - 1) of each whole frame (mono is duplicated, extra
// channels dropped, never mixed). A count of 0 on either side gives an empty output.
void map_channels(std::span<const float> input, std::size_t in_channels, std::size_t out_channels,
                  std::vector<float>& output);

}  // namespace sonvex_audio::engine

template <>
struct fmt::formatter<sonvex_audio::engine::ResamplerError> : fmt::formatter<std::string_view> {
  auto format(sonvex_audio::engine::ResamplerError e, fmt::format_context& ctx) const {
    std::string_view text = e == sonvex_audio::engine::ResamplerError::InvalidRate
                                ? "invalid sample rate ratio"
                                : "invalid channel count";
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
