/*
 * Turns packet payloads into float samples and describes failures as text. decode() sends each
 * packet that is not Opus to convert_pcm(), which picks a byte reader by format and runs it over
 * the whole payload. Opus packets go through one libopus state that is set up again in place when
 * the rate or channel count differs from the last successful setup. A failure leaves the output
 * empty and comes back as a small value, which text() formats later.
 */
#include "sonvex-core/voice/decoder.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace sonvex_core::voice {

namespace {

// The sample size is fixed at compile time and the division rounds down, so 5 bytes of 16-bit
// audio give 2 samples and the fifth byte is never read.
template <std::size_t kBytes, class Convert>
void convert_each(std::span<const std::uint8_t> bytes, std::vector<float>& out, Convert convert) {
  const std::size_t count = bytes.size() / kBytes;
  out.resize(count);
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < count; ++i, p += kBytes) out[i] = convert(p);
}

}  // namespace

bool convert_pcm(std::int32_t audio_format, std::span<const std::uint8_t> bytes,
                 std::vector<float>& out) {
  switch (audio_format) {
    case kPcmS16:
      convert_each<2>(bytes, out, [](const std::uint8_t* p) {
        // Bytes are joined low first whatever the host's byte order: 0x00 0x40 makes 16384, and
        // divided by 32768 gives 0.5.
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        return static_cast<float>(v) * 0x1p-15f;
      });
      return true;
    case kPcmU8:
      convert_each<1>(bytes, out, [](const std::uint8_t* p) {
        // Unsigned samples have their silence at 128, so 0 maps to -1 and 255 to 127/128.
        return static_cast<float>(static_cast<int>(p[0]) - 128) * 0x1p-7f;
      });
      return true;
    case kPcmF32:
      convert_each<4>(bytes, out, [](const std::uint8_t* p) {
        std::uint32_t bits =
            static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        // All exponent bits set: NaN or an infinity.
        if ((bits & 0x7f80'0000u) == 0x7f80'0000u) return 0.0f;
        return std::bit_cast<float>(bits);
      });
      return true;
    case kPcmS24:
      convert_each<3>(bytes, out, [](const std::uint8_t* p) {
        // The third byte carries the sign: place it on top and shift back arithmetically.
        auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                           (static_cast<std::uint32_t>(p[1]) << 16) |
                                           (static_cast<std::uint32_t>(p[2]) << 24)) >>
                 8;
        return static_cast<float>(v) * 0x1p-23f;
      });
      return true;
    default:
      out.clear();
      return false;
  }
}

std::string DecodeProblem::text() const {
  switch (kind) {
    case Kind::UnsupportedFormat:
      return fmt::format("Unsupported audio format: {}", format);
    case Kind::NoOpusDecoder:
      return fmt::format("Failed to create Opus decoder for {}Hz/{}ch", rate, channels);
    case Kind::OpusError:
      return fmt::format("Opus decode error: {}", opus_strerror(opus_error));
  }
  return {};
}

namespace {
// The storage is raw bytes; libopus may decode from it only after opus_decoder_init() has
// succeeded on it.
OpusDecoder* decoder(const std::unique_ptr<unsigned char[]>& state) {
  return reinterpret_cast<OpusDecoder*>(state.get());
}
}  // namespace

// The state of a stereo decoder is the largest at any rate.
StreamDecoder::StreamDecoder()
    : opus_state_(
          std::make_unique<unsigned char[]>(static_cast<std::size_t>(opus_decoder_get_size(2)))) {}

std::expected<void, DecodeProblem> StreamDecoder::decode(
    const sonvex_protocol::AudioPacketMessage& audio, std::vector<float>& out) {
  if (audio.codec != kCodecOpus) {
    if (!convert_pcm(audio.audio_format, audio.buffer, out)) {
      return std::unexpected(
          DecodeProblem{DecodeProblem::Kind::UnsupportedFormat, audio.audio_format});
    }
    return {};
  }

  out.clear();
  const std::int32_t rate = audio.sample_rate;
  const std::int32_t channels = audio.channel_count;
  if (!opus_ready_ || opus_rate_ != rate || opus_channels_ != channels) {
    // The channel test comes first because the storage is sized for at most two channels. A failed
    // setup leaves opus_ready_ false, so the next Opus packet tries again.
    opus_ready_ = (channels == 1 || channels == 2) &&
                  opus_decoder_init(decoder(opus_state_), rate, channels) == OPUS_OK;
    if (!opus_ready_) {
      return std::unexpected(DecodeProblem{DecodeProblem::Kind::NoOpusDecoder, 0, rate, channels});
    }
    opus_rate_ = rate;
    opus_channels_ = channels;
  }

  // Room for the longest Opus packet, 120 ms.
  const int max_frames = rate * 120 / 1000;
  // At 48 kHz stereo this is 5760 frames, or 11520 floats. libopus takes the limit in frames per
  // channel, not in floats.
  out.assign(static_cast<std::size_t>(max_frames) * static_cast<std::size_t>(channels), 0.0f);
  const int frames =
      opus_decode_float(decoder(opus_state_), audio.buffer.data(),
                        static_cast<opus_int32>(audio.buffer.size()), out.data(), max_frames, 0);
  if (frames < 0) {
    out.clear();
    return std::unexpected(DecodeProblem{DecodeProblem::Kind::OpusError, 0, 0, 0, frames});
  }
  // The returned count is per channel too, so a 20 ms stereo packet at 48 kHz shrinks the output
  // to 960 × 2 = 1920 floats.
  out.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
  return {};
}

}  // namespace sonvex_core::voice
