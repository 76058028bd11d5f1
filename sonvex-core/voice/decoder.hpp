#pragma once
// Turns the payload of one audio packet into interleaved 32-bit float samples: Opus
// through libopus, PCM by its sample format. One per audio thread; the Opus decoder
// is kept while the stream's rate and channel count stay.
#include <opus/opus.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::voice {

inline constexpr std::int32_t kCodecOpus = 1;

// PCM sample formats of AudioPacketMessage::audio_format.
inline constexpr std::int32_t kPcmS16 = 2;  // signed 16-bit little-endian
inline constexpr std::int32_t kPcmU8 = 3;   // unsigned 8-bit
inline constexpr std::int32_t kPcmF32 = 4;  // 32-bit float little-endian
inline constexpr std::int32_t kPcmS24 = 6;  // signed 24-bit little-endian, packed

// Replaces out with the converted samples (trailing bytes short of a sample are
// ignored; NaN and infinities become 0). False, with out empty, for an unknown format.
// Real-time: no allocation once out has room.
[[nodiscard]] bool convert_pcm(std::int32_t audio_format, std::span<const std::uint8_t> bytes,
                               std::vector<float>& out);

// Why a packet could not be decoded; a value, so the audio thread can hand it on
// without formatting (the text is made where it is logged).
struct DecodeProblem {
  enum class Kind : std::uint8_t { UnsupportedFormat, NoOpusDecoder, OpusError };
  Kind kind = Kind::UnsupportedFormat;
  std::int32_t format = 0;    // UnsupportedFormat
  std::int32_t rate = 0;      // NoOpusDecoder
  std::int32_t channels = 0;  // NoOpusDecoder
  int opus_error = 0;         // OpusError: libopus's code

  // "Unsupported audio format: {}", "Failed to create Opus decoder for {}Hz/{}ch",
  // "Opus decode error: {}".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const DecodeProblem&, const DecodeProblem&) = default;
};

// Thread: one thread at a time (the audio thread).
// Owns: the Opus decoder state, in storage made at construction (room for stereo) and
// set up again in place for each new rate or channel count.
class StreamDecoder {
 public:
  StreamDecoder();

  // Replaces out with the packet's samples, interleaved by channel_count. The problem
  // is what the audio thread reports once per stream.
  // Real-time once out has room (kMaxOpusSamples for Opus): a new rate or channel
  // count re-initialises the decoder without allocating.
  [[nodiscard]] std::expected<void, DecodeProblem> decode(
      const sonvex_protocol::AudioPacketMessage& audio, std::vector<float>& out);

  // A new stream: the Opus decoder is set up afresh on the next packet. Real-time.
  void reset() { opus_ready_ = false; }

  [[nodiscard]] bool has_opus_decoder() const { return opus_ready_; }

  // 120 ms (the longest Opus packet) of 48 kHz stereo.
  static constexpr std::size_t kMaxOpusSamples = 48000 * 120 / 1000 * 2;

 private:
  std::unique_ptr<unsigned char[]> opus_state_;  // opus_decoder_get_size(2) bytes
  bool opus_ready_ = false;
  std::int32_t opus_rate_ = 0;
  std::int32_t opus_channels_ = 0;
};

}  // namespace sonvex_core::voice
