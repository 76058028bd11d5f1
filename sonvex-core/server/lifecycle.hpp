#pragma once
// The end of a session's audio thread: joined on the blocking pool with a deadline,
// or left behind as the pending clean-up that a later start collects.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-core/server/server_state.hpp"

namespace sonvex_core::server {

inline constexpr std::string_view kResidualCleanupText =
    "Server stopped with residual audio cleanup: audio thread did not exit within 3 seconds";
inline constexpr std::string_view kAudioPanickedText = "Audio thread panicked during shutdown";

// With the lifecycle mutex held by the caller: takes the audio thread out of the life
// cycle and waits for it up to `limit`. Success sets Stopped. The deadline passing
// sets StoppingResidual and keeps the clean-up task in `audio` (the residual text).
// A thread that ended by an escaped failure gives "Audio thread panicked during
// shutdown" (Stopped); a clean-up task that itself failed gives "Audio cleanup task
// failed: {}", leaving the record as it is. A pending clean-up of an earlier stop is
// dropped unobserved.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> await_audio_cleanup(
    Lifecycle& lifecycle, std::chrono::steady_clock::duration limit);

}  // namespace sonvex_core::server
