#pragma once
// Minimal WAV reading for the phone simulator: PCM 8/16/24/32-bit and 32-bit
// float, plain or WAVE_FORMAT_EXTENSIBLE, any rate and channel count.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace phone_sim {

struct WavAudio {
  int sample_rate_hz = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1 to 1
};

[[nodiscard]] std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path);

}  // namespace phone_sim
