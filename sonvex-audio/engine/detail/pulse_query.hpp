#pragma once
// Private to sonvex-audio: owning handles for libpulse objects and a connection on a
// plain main loop that the calling thread drives, for one-shot queries with a deadline.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "sonvex-audio/engine/device.hpp"

namespace sonvex_audio::engine::detail {

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ThreadedMainloopDeleter {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamDeleter {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
struct OperationDeleter {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopDeleter>;
using ThreadedMainloopPtr = std::unique_ptr<pa_threaded_mainloop, ThreadedMainloopDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

inline constexpr const char* kClientName = "Sonvex";
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kQueryTimeout{3000};

// The context's last error as a DeviceError; `code` classifies it.
[[nodiscard]] DeviceError context_error(pa_context* context, DeviceErrorCode code);
// A failure to reach the server at all.
[[nodiscard]] DeviceError unavailable_error(pa_context* context);

// A context on a plain main loop. Thread: the thread that created it, only.
class QueryConnection {
 public:
  // Connects (never spawning a server) within kConnectTimeout.
  [[nodiscard]] static std::expected<std::unique_ptr<QueryConnection>, DeviceError> connect();

  [[nodiscard]] pa_context* context() const { return context_.get(); }
  // Iterates the main loop until done() holds, the context fails or the deadline passes.
  // Returns whether done() holds.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = kQueryTimeout);
  // Runs an operation to its end; false on failure or time-out.
  bool complete(pa_operation* operation, std::chrono::milliseconds timeout = kQueryTimeout);

 private:
  QueryConnection() = default;
  MainloopPtr mainloop_;
  ContextPtr context_;
};

}  // namespace sonvex_audio::engine::detail
