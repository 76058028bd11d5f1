#pragma once
// Signals and packets for the audio-path tests and benchmarks: tones, their measures,
// and phone packets made with libopus's own encoder.
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

#include "sonvex-protocol/codec.hpp"

namespace sonvex_core::voice::testing {

// Interleaved sine, the same on every channel, starting at phase 0 at frame `first`.
inline std::vector<float> tone(double frequency_hz, std::uint32_t rate_hz, std::size_t frames,
                               std::size_t channels = 1, float amplitude = 0.5f,
                               std::size_t first = 0) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / rate_hz;
    const float v =
        amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz * t));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

inline double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Power of one frequency in a mono signal (Goertzel, normalised so that a sine of
// amplitude a gives a² / 4).
inline double tone_power(std::span<const float> x, double frequency_hz, std::uint32_t rate_hz) {
  if (x.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * frequency_hz / rate_hz;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = static_cast<double>(x.size());
  return power / (n * n);
}

// Channel c of an interleaved signal.
inline std::vector<float> channel(std::span<const float> x, std::size_t channels,
                                  std::size_t c = 0) {
  std::vector<float> out;
  for (std::size_t i = c; i < x.size(); i += channels) out.push_back(x[i]);
  return out;
}

// Encodes a signal in 20 ms Opus packets (VoIP mode, 32 kbit/s).
class OpusEncoderForTest {
 public:
  OpusEncoderForTest(std::uint32_t rate_hz, int channels) : rate_(rate_hz), channels_(channels) {
    int error = OPUS_OK;
    encoder_.reset(opus_encoder_create(static_cast<opus_int32>(rate_hz), channels,
                                       OPUS_APPLICATION_VOIP, &error));
    if (error != OPUS_OK) throw std::runtime_error(opus_strerror(error));
    opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(32000));
  }

  [[nodiscard]] std::size_t frames_per_packet() const { return rate_ / 50; }

  // Whole 20 ms packets of the interleaved signal (a short tail is dropped).
  std::vector<sonvex_protocol::Bytes> encode(std::span<const float> signal) {
    std::vector<sonvex_protocol::Bytes> packets;
    const std::size_t step = frames_per_packet() * static_cast<std::size_t>(channels_);
    for (std::size_t at = 0; at + step <= signal.size(); at += step) {
      sonvex_protocol::Bytes out(4000);
      const int n = opus_encode_float(encoder_.get(), signal.data() + at,
                                      static_cast<int>(frames_per_packet()), out.data(),
                                      static_cast<opus_int32>(out.size()));
      if (n < 0) throw std::runtime_error(opus_strerror(n));
      out.resize(static_cast<std::size_t>(n));
      packets.push_back(std::move(out));
    }
    return packets;
  }

 private:
  struct Deleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  };
  std::uint32_t rate_;
  int channels_;
  std::unique_ptr<OpusEncoder, Deleter> encoder_;
};

// 16-bit little-endian PCM of a float signal.
inline sonvex_protocol::Bytes pcm16(std::span<const float> x) {
  sonvex_protocol::Bytes out;
  out.reserve(x.size() * 2);
  for (float v : x) {
    const auto s = static_cast<std::int16_t>(
        std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
  }
  return out;
}

// A phone packet as the transports admit it.
inline sonvex_protocol::AudioPacketMessageOrdered packet(
    std::int32_t sequence, sonvex_protocol::Bytes payload, std::int32_t rate, std::int32_t channels,
    std::int32_t codec, std::int32_t audio_format = 2, std::uint64_t session_id = 0) {
  sonvex_protocol::AudioPacketMessageOrdered p;
  p.sequence_number = sequence;
  p.audio_packet =
      sonvex_protocol::AudioPacketMessage{std::move(payload), rate, channels, audio_format, codec};
  p.fec_sequence_number = -1;
  p.session_id = session_id;
  return p;
}

}  // namespace sonvex_core::voice::testing
