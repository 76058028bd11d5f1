/*
 * Reads a whole WAV file into memory and turns its samples into interleaved floats, with full
 * scale at 1.0. It walks the RIFF chunks, noting the format and where the sample data lies, and
 * converts only after the walk, so the two chunks may come in either order. Failures come back as
 * a message naming the file.
 */
#include "tools/phone-sim/wav.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace phone_sim {
namespace {

std::uint32_t u32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t u16le(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
      std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(fmt::format("{} is not a RIFF/WAVE file", path.string()));
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const std::uint8_t* pcm = nullptr;
  std::size_t pcm_size = 0;
  for (std::size_t at = 12; at + 8 <= data.size();) {
    const std::uint32_t size = u32le(data.data() + at + 4);
    const std::uint8_t* body = data.data() + at + 8;
    // A chunk may claim more bytes than the file has, as in a truncated recording; only those
    // present are used.
    const std::size_t available = std::min<std::size_t>(size, data.size() - at - 8);
    if (std::memcmp(data.data() + at, "fmt ", 4) == 0 && available >= 16) {
      format = u16le(body);
      channels = u16le(body + 2);
      rate = u32le(body + 4);
      bits = u16le(body + 14);
      // The extensible format keeps the real format code in the first two bytes of its SubFormat
      // field, at offset 24.
      if (format == kFormatExtensible && available >= 26) format = u16le(body + 24);
    } else if (std::memcmp(data.data() + at, "data", 4) == 0) {
      pcm = body;
      pcm_size = available;
    }
    at += 8 + size + (size & 1);
  }
  if (!pcm || channels == 0 || rate == 0) {
    return std::unexpected(fmt::format("{} has no fmt or data chunk", path.string()));
  }
  const bool is_float = format == kFormatFloat && bits == 32;
  if (!is_float &&
      !(format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32))) {
    return std::unexpected(
        fmt::format("{}: unsupported sample format {} with {} bits", path.string(), format, bits));
  }
  WavAudio out;
  out.sample_rate_hz = int(rate);
  out.channels = channels;
  const std::size_t width = bits / 8;
  out.samples.reserve(pcm_size / width);
  // Bytes at the end that do not fill a whole sample are left out.
  for (std::size_t i = 0; i + width <= pcm_size; i += width) {
    const std::uint8_t* p = pcm + i;
    float v = 0.0f;
    if (is_float) {
      std::memcpy(&v, p, 4);
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned with silence at 128: 0 becomes -1.0 and 255 about 0.992.
      v = (float(p[0]) - 128.0f) / 128.0f;
    } else if (bits == 16) {
      v = float(std::int16_t(u16le(p))) / 32768.0f;
    } else if (bits == 24) {
      // The three bytes go into the top of the word so that the shift back down by 8 extends the
      // sign: FF FF FF becomes 0xFFFFFF00, then -1.
      const std::int32_t s = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                                          std::uint32_t(p[2]) << 24) >>
                             8;
      v = float(s) / 8388608.0f;
    } else {
      v = float(std::int32_t(u32le(p))) / 2147483648.0f;
    }
    out.samples.push_back(v);
  }
  return out;
}

}  // namespace phone_sim
