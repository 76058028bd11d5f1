#pragma once
// Which browser session is the current one, and the conversion of its samples.
// The newest WebSocket session always wins: registering cancels the session that was
// current, and only the current session's frames and end count.
//
// Thread: any. The slot's mutex is held only inside register_client and
// unregister_client; is_current_client reads an atomic.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sonvex-core/plugins/connected_device.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"

namespace sonvex_core::transport::web {

class WebClientSlot {
 public:
  struct Registration {
    runtime::CancellationToken token;  // a child of the parent given
    std::uint64_t id = 0;
    bool replaced = false;  // another session was current and is now cancelled
  };

  // Gives the session a new id (one above the last) and makes it current.
  [[nodiscard]] Registration register_client(const runtime::CancellationToken& parent);
  // True when id was still current; the slot is empty afterwards. The token is not
  // cancelled.
  bool unregister_client(std::uint64_t id);
  // True while no newer session has registered.
  [[nodiscard]] bool is_current_client(std::uint64_t id) const noexcept {
    return generation_.load(std::memory_order_acquire) == id;
  }

 private:
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mutex_;
  std::uint64_t current_id_ = 0;                             // guarded by mutex_
  std::optional<runtime::CancellationToken> current_token_;  // guarded by mutex_
};

// The most that is read of a peer: the body of an HTTP request (the routes answer
// GETs), and one WebSocket message (an audio frame).
inline constexpr std::size_t kRequestBodyLimit = 16 * 1024;
inline constexpr std::size_t kMaxAudioMessage = 65536;

// Little-endian f32 samples to little-endian s16: clamped to [-1, 1], times 32767,
// truncated toward zero; NaN gives 0. A remainder of 1 to 3 bytes is ignored.
[[nodiscard]] std::vector<std::uint8_t> f32_frame_to_pcm16(std::span<const std::uint8_t> payload);

// Appends n entries "web" / "web client" / audio active: the connected browsers as
// plugins see them.
void web_client_devices(std::vector<plugins::ConnectedDevice>& devices, std::uint64_t n);

}  // namespace sonvex_core::transport::web
