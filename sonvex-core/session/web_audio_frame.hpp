#pragma once
// The item of the queue from a browser's WebSocket session to the browser audio
// adapter: one binary message, already converted to 16-bit PCM.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonvex_core::session {

struct WebAudioFrame {
  std::uint64_t client_id = 0;    // grows with every WebSocket session
  std::vector<std::uint8_t> pcm;  // 16-bit signed little-endian samples
  std::uint32_t sample_rate = 48000;
  std::uint32_t channel_count = 1;
  std::int32_t audio_format = 2;  // 16-bit PCM
};

// The queue's capacity: about a third of a second at the page's pace.
inline constexpr std::size_t kWebFrameQueueCapacity = 128;

}  // namespace sonvex_core::session
