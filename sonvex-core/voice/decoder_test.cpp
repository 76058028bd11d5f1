/*
 * Checks sample conversion against exact values and Opus decoding against real encoded tones. The
 * PCM table covers range ends, leftover bytes and special floats. The Opus tests encode a signal,
 * decode it packet by packet and measure length, loudness and pitch, because a lossy codec does
 * not return the same samples. The remaining tests cover refused formats, a corrupt packet and a
 * change of format within one decoder.
 */
#include "sonvex-core/voice/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sonvex-core/voice/audio_testing.hpp"

namespace sonvex_core::voice {
namespace {

using sonvex_protocol::AudioPacketMessage;
using sonvex_protocol::Bytes;

struct PcmCase {
  const char* name;
  std::int32_t format;
  Bytes bytes;
  std::vector<float> want;
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const PcmCase& c, std::ostream* os) { *os << c.name; }

// Takes a bit pattern rather than a float so that NaN, infinity and subnormal inputs are exact;
// 0x3fc00000 becomes 00 00 c0 3f.
Bytes f32_bytes(std::uint32_t bits) {
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

// Expected values are compared exactly, which works because each scale is a power of two and a
// 24-bit sample fits a float's precision. The positive ends stay just below 1, since the ranges
// reach one step further down than up.
const PcmCase kPcmCases[] = {
    {"S16MostNegative", kPcmS16, {0x00, 0x80}, {-1.0f}},
    {"S16MostPositive", kPcmS16, {0xff, 0x7f}, {32767.0f / 32768.0f}},
    {"S16TrailingByteIgnored", kPcmS16, {0x00, 0x40, 0x12}, {0.5f}},
    {"U8Zero", kPcmU8, {0}, {-1.0f}},
    {"U8Middle", kPcmU8, {128}, {0.0f}},
    {"U8Top", kPcmU8, {255}, {127.0f / 128.0f}},
    {"S24MostPositive", kPcmS24, {0xff, 0xff, 0x7f}, {8388607.0f * 0x1p-23f}},
    {"S24MostNegative", kPcmS24, {0x00, 0x00, 0x80}, {-1.0f}},
    {"S24MinusOne", kPcmS24, {0xff, 0xff, 0xff, 0x01}, {-0x1p-23f}},
    {"F32AsIs", kPcmF32, f32_bytes(0x3fc00000), {1.5f}},
    {"F32NaN", kPcmF32, f32_bytes(0x7fc00000), {0.0f}},
    {"F32Infinity", kPcmF32, f32_bytes(0xff800000), {0.0f}},
    {"F32Subnormal", kPcmF32, f32_bytes(0x00000001), {std::numeric_limits<float>::denorm_min()}},
};

class ConvertPcm : public ::testing::TestWithParam<PcmCase> {};

TEST_P(ConvertPcm, GivesTheSampleValues) {
  std::vector<float> out{9.0f, 9.0f, 9.0f};  // replaced, not appended to
  ASSERT_TRUE(convert_pcm(GetParam().format, GetParam().bytes, out));
  EXPECT_EQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, ConvertPcm, ::testing::ValuesIn(kPcmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The format defaults to 0, which is no PCM format; the Opus path ignores it.
AudioPacketMessage audio(Bytes buffer, std::int32_t rate, std::int32_t channels, std::int32_t codec,
                         std::int32_t format = 0) {
  return AudioPacketMessage{std::move(buffer), rate, channels, format, codec};
}

TEST(StreamDecoder, RefusesUnknownPcmFormats) {
  StreamDecoder decoder;
  std::vector<float> out{1.0f};
  // These values lie around and between the known formats 2, 3, 4 and 6. Codec 0 sends them down
  // the PCM path.
  for (std::int32_t format : {0, 1, 5, 7}) {
    auto got = decoder.decode(audio({0, 0, 0, 0}, 48000, 1, 0, format), out);
    ASSERT_FALSE(got) << format;
    EXPECT_EQ(got.error().text(), "Unsupported audio format: " + std::to_string(format));
    EXPECT_TRUE(out.empty());
  }
}

struct OpusCase {
  const char* name;
  std::int32_t rate;
  int channels;
};

void PrintTo(const OpusCase& c, std::ostream* os) { *os << c.name; }

class OpusTone : public ::testing::TestWithParam<OpusCase> {};

// Ten 20 ms packets of a 1 kHz tone come back as 200 ms of that tone on every channel.
TEST_P(OpusTone, DecodesToTheToneFrequencyAndDuration) {
  const auto [name, rate, channels] = GetParam();
  // A fifth of a second is 200 ms: 9600 frames at 48 kHz, which make ten packets of 960.
  const std::size_t frames = static_cast<std::size_t>(rate) / 5;
  const auto signal = testing::tone(1000.0, rate, frames, channels);
  testing::OpusEncoderForTest encoder(rate, channels);
  const auto packets = encoder.encode(signal);
  ASSERT_EQ(packets.size(), 10u);

  StreamDecoder decoder;
  std::vector<float> decoded;
  std::vector<float> block;
  for (const auto& p : packets) {
    ASSERT_TRUE(decoder.decode(audio(p, rate, channels, kCodecOpus), block));
    EXPECT_EQ(block.size(), encoder.frames_per_packet() * channels);
    decoded.insert(decoded.end(), block.begin(), block.end());
  }
  ASSERT_EQ(decoded.size(), frames * channels);
  for (int c = 0; c < channels; ++c) {
    SCOPED_TRACE(c);
    // Skip the codec's start-up (its look-ahead and first frames).
    auto mono = testing::channel(decoded, channels, c);
    // Only the second half is measured, 100 ms per channel.
    std::span<const float> steady(mono.begin() + static_cast<std::ptrdiff_t>(frames / 2),
                                  mono.end());
    // 0.354 is 0.5/√2, the RMS of a sine with a peak of 0.5; the tolerance leaves room for coding
    // loss.
    EXPECT_NEAR(testing::rms(steady), 0.354, 0.05);
    EXPECT_GT(testing::tone_power(steady, 1000.0, rate), 0.04);
    // The signal has no 440 Hz part, so this catches output that is loud enough but at the wrong
    // pitch or full of noise.
    EXPECT_LT(testing::tone_power(steady, 440.0, rate), 0.001);
  }
}

INSTANTIATE_TEST_SUITE_P(All, OpusTone,
                         ::testing::Values(OpusCase{"Mono48k", 48000, 1},
                                           OpusCase{"Stereo48k", 48000, 2},
                                           OpusCase{"Mono16k", 16000, 1},
                                           OpusCase{"Mono8k", 8000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamDecoder, ReportsOpusRatesAndChannelsItCannotDecode) {
  StreamDecoder decoder;
  std::vector<float> out;
  // The content does not matter here: both calls fail at decoder setup, before the payload is
  // read.
  const Bytes payload{0x08, 0x00};
  // 44100 Hz is not a rate libopus decodes to, so opus_decoder_init() refuses it.
  auto rate = decoder.decode(audio(payload, 44100, 1, kCodecOpus), out);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().text(), "Failed to create Opus decoder for 44100Hz/1ch");
  EXPECT_FALSE(decoder.has_opus_decoder());

  // Three channels are turned down before libopus is asked.
  auto channels = decoder.decode(audio(payload, 48000, 3, kCodecOpus), out);
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().text(), "Failed to create Opus decoder for 48000Hz/3ch");
}

TEST(StreamDecoder, ReportsACorruptOpusPacket) {
  StreamDecoder decoder;
  std::vector<float> out;
  // Code 3 (a frame count byte must follow) with nothing after the TOC byte.
  auto got = decoder.decode(audio({0x03}, 48000, 1, kCodecOpus), out);
  ASSERT_FALSE(got);
  // A result of 0 from rfind with position 0 means the text starts with this prefix; libopus's own
  // wording after it is not pinned down.
  EXPECT_EQ(got.error().text().rfind("Opus decode error: ", 0), 0u) << got.error().text();
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(decoder.has_opus_decoder());  // the decoder itself stays
}

TEST(StreamDecoder, MakesANewOpusDecoderWhenTheFormatChanges) {
  testing::OpusEncoderForTest mono(48000, 1);
  testing::OpusEncoderForTest stereo(48000, 2);
  // 960 frames at 48 kHz are 20 ms, so the first packet holds the whole tone.
  const auto mono_packet = mono.encode(testing::tone(1000.0, 48000, 960, 1))[0];
  const auto stereo_packet = stereo.encode(testing::tone(1000.0, 48000, 960, 2))[0];

  StreamDecoder decoder;
  std::vector<float> out;
  ASSERT_TRUE(decoder.decode(audio(mono_packet, 48000, 1, kCodecOpus), out));
  EXPECT_EQ(out.size(), 960u);
  ASSERT_TRUE(decoder.decode(audio(stereo_packet, 48000, 2, kCodecOpus), out));
  EXPECT_EQ(out.size(), 1920u);
  // An Opus packet can be decoded at another supported rate than it was encoded from, so the 48
  // kHz packet is reused: 24000 × 0.02 = 480 samples.
  ASSERT_TRUE(decoder.decode(audio(mono_packet, 24000, 1, kCodecOpus), out));
  EXPECT_EQ(out.size(), 480u);  // the same 20 ms at the decoder's rate
}

}  // namespace
}  // namespace sonvex_core::voice
