/*
 * Keeps one browser session current at a time and turns float frames into 16-bit PCM. Registering
 * moves the id, the generation and the token under one lock, and the displaced token is cancelled
 * afterwards. The sample conversion and the device list use none of that state.
 */
#include "sonvex-core/transport/web_client.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace sonvex_core::transport::web {

WebClientSlot::Registration WebClientSlot::register_client(
    const runtime::CancellationToken& parent) {
  Registration out{parent.child(), 0, false};
  std::optional<runtime::CancellationToken> previous;
  {
    std::lock_guard lock(mutex_);
    out.id = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    current_id_ = out.id;
    previous = std::exchange(current_token_, out.token);
  }
  // Cancelled with the mutex released, so anything the cancellation runs inline may take it again.
  if (previous) {
    previous->cancel();
    out.replaced = true;
  }
  return out;
}

bool WebClientSlot::unregister_client(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // A displaced session leaves with an old id and must not clear its successor's token.
  if (!current_token_ || current_id_ != id) return false;
  current_token_.reset();
  return true;
}

std::vector<std::uint8_t> f32_frame_to_pcm16(std::span<const std::uint8_t> payload) {
  const std::size_t samples = payload.size() / 4;
  std::vector<std::uint8_t> pcm(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | payload[i * 4 + static_cast<std::size_t>(b)];
    const float x = std::bit_cast<float>(bits);
    std::int16_t value = 0;
    // NaN would pass through both clamps, and converting it to an integer is undefined.
    if (!std::isnan(x)) {
      // 0.25 gives 8191.75, stored as 8191; -1 gives -32767.
      const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
      value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    const auto u = static_cast<std::uint16_t>(value);
    pcm[i * 2] = static_cast<std::uint8_t>(u & 0xff);
    pcm[i * 2 + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return pcm;
}

void web_client_devices(std::vector<plugins::ConnectedDevice>& devices, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) devices.push_back({"web", "web client", true});
}

}  // namespace sonvex_core::transport::web
