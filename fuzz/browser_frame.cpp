// A browser's binary WebSocket message as the session and the adapter treat it: f32
// samples to 16-bit PCM, then the packet of the synthetic stream and the packet check.
// Every sample lands within one step of the clamped input, and a message the session
// lets through (1 to 16384 whole samples) always makes a valid packet.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-core/server/browser_adapter.hpp"
#include "sonvex-core/session/reservation.hpp"
#include "sonvex-core/transport/web_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  auto pcm = sonvex_core::transport::web::f32_frame_to_pcm16(message);
  SONVEX_FUZZ_CHECK(pcm.size() == size / 4 * 2);
  for (std::size_t i = 0; i < size / 4; ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | data[i * 4 + static_cast<std::size_t>(b)];
    const float x = std::bit_cast<float>(bits);
    const auto value = static_cast<std::int16_t>(pcm[i * 2] | (pcm[i * 2 + 1] << 8));
    const float expected = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    SONVEX_FUZZ_CHECK(std::abs(static_cast<float>(value) - expected) < 1.0f);
  }
  const std::size_t samples = pcm.size() / 2;
  sonvex_core::session::WebAudioFrame frame{1, std::move(pcm), 48000, 1, 2};
  auto packet =
      sonvex_core::server::web_frame_packet(std::move(frame), static_cast<std::uint32_t>(size));
  const bool valid = sonvex_core::session::is_valid_audio_packet(packet);
  const bool admitted = size % 4 == 0 && size > 0 && size <= 65536;
  if (admitted) SONVEX_FUZZ_CHECK(valid);
  if (samples == 0) SONVEX_FUZZ_CHECK(!valid);
  return 0;
}
