/*
 * Turns a sound file into mono floats and hands them to the output. play_wav checks the path,
 * reads the whole file into memory and passes the bytes to decode_wav, which scans the chunks,
 * validates the format and averages each frame. Each step returns its error at once, so play_sound
 * is reached only with at least one decoded sample.
 */
#include "sonvex-core/plugins/sound_player.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace sonvex_core::plugins::sound_player {

namespace {

PluginError wav_error(std::string_view text) {
  return sonvex_plugin::runtime_error(fmt::format("wav parse: {}", text));
}

// Little-endian whatever the machine's order. No bounds check here: the caller makes sure that at
// + 1 lies inside b.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would not fit a
// signed int.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool is_id(std::span<const std::uint8_t> b, std::size_t at, const char (&id)[5]) {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

// 8-bit samples are unsigned around 128, so 0 gives -1.0 and 255 gives 0.9921875; 16-bit ones are
// signed, so -32768 gives -1.0. Four bytes are taken as a float and not clamped.
double sample_at(std::span<const std::uint8_t> b, std::size_t at, std::size_t bytes) {
  switch (bytes) {
    case 1:
      return (static_cast<double>(b[at]) - 128.0) / 128.0;
    case 2:
      return static_cast<double>(static_cast<std::int16_t>(u16(b, at))) / 32768.0;
    default:
      return static_cast<double>(std::bit_cast<float>(u32(b, at)));
  }
}

}  // namespace

std::expected<std::vector<float>, PluginError> decode_wav(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || !is_id(file, 0, "RIFF") || !is_id(file, 8, "WAVE")) {
    return std::unexpected(wav_error("not a RIFF/WAVE file"));
  }
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::span<const std::uint8_t> data;
  // Chunks from offset 12; one whose data runs past the end ends the scan unused.
  for (std::size_t at = 12; at + 8 <= file.size();) {
    // Held in 64 bits so that adding a size near 4 GiB to the offset cannot wrap past the check
    // below.
    const std::uint64_t size = u32(file, at + 4);
    const std::size_t body = at + 8;
    if (body + size > file.size()) break;
    if (is_id(file, at, "fmt ") && size >= 16) {
      channels = u16(file, body + 2);
      sample_rate = u32(file, body + 4);
      bits = u16(file, body + 14);
    } else if (is_id(file, at, "data")) {
      data = file.subspan(body, size);
    }
    // Chunks start at even offsets: a size of 3 moves on by 4. This may step past the end, which
    // the loop condition catches.
    at = body + size + (size % 2);
  }
  if (sample_rate == 0 || channels == 0 || data.empty()) {
    return std::unexpected(wav_error("missing fmt or data chunk"));
  }
  // The division drops a remainder, so `bits` itself is checked next; `frame` is then never zero.
  const std::size_t bytes = bits / 8;
  if (bits != 8 && bits != 16 && bits != 32) {
    return std::unexpected(wav_error(fmt::format("unsupported bits_per_sample {}", bits)));
  }
  const std::size_t frame = bytes * channels;
  // A trailing partial frame is dropped: 7 bytes of 16-bit stereo make one frame.
  const std::size_t frames = data.size() / frame;
  if (frames == 0) return std::unexpected(sonvex_plugin::runtime_error("empty wav data"));
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += sample_at(data, f * frame + c * bytes, bytes);
    mono[f] = static_cast<float>(sum / channels);
  }
  return mono;
}

std::expected<void, PluginError> play_wav(voice::OutputHandle& output, std::string_view path) {
  const std::filesystem::path file(path);
  std::error_code ec;
  // A device or a FIFO would be read forever: only regular files are sounds.
  const auto status = std::filesystem::status(file, ec);
  // Tested before `ec`, so a missing path gets this fixed text whatever `ec` holds.
  if (status.type() == std::filesystem::file_type::not_found) {
    return std::unexpected(
        wav_error(std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  if (ec) return std::unexpected(wav_error(ec.message()));
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(wav_error("not a regular file"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(wav_error(std::error_code(errno, std::generic_category()).message()));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(wav_error("read failed"));
  auto samples = decode_wav(bytes);
  if (!samples) return std::unexpected(std::move(samples.error()));
  output.play_sound(std::move(*samples), 1.0f);
  return {};
}

}  // namespace sonvex_core::plugins::sound_player
