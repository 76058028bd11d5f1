#pragma once
// The one shared object through which a front end drives the core. Created once per
// program (the desktop setup, a console serve command) and kept until exit, across
// any number of server starts and stops. It starts the output thread and holds the
// life cycle, the slots a running session fills, the live processing settings, the
// shared audio status and the plugin host.
//
//   auto state = ServerState::create(sink, services, std::nullopt);
//   ... start and stop the server over it (service) ...
//   state->shutdown_output();   // at program exit
//
// Every field is its own shared object, so a session hands clones of exactly the
// parts a task or thread needs.
//
// Thread: any. Locks, in the order they may be taken:
//   operation_lock (held for a whole start or stop) → one slot at a time
//   (lifecycle alone may stay held while the audio clean-up is awaited);
//   handover → active_client → reservation (write).
// The AsyncMutex locks are awaited, never blocked on; the Locked slots are held for one
// read-modify-write, never across an await.
#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/runtime/async_mutex.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/runtime/managed_thread.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/session/output.hpp"
#include "sonvex-core/session/reservation.hpp"
#include "sonvex-core/session/runtime_controls.hpp"

// Defined by the web service and the mDNS announcement; the state only keeps them.
namespace sonvex_core::transport {
struct WebServerHandle;
}  // namespace sonvex_core::transport
namespace sonvex_core::discovery {
struct ServiceRegistration;
}  // namespace sonvex_core::discovery

namespace sonvex_core::server {

enum class LifecycleState { Stopped, Starting, Running, Stopping, StoppingResidual };

// "Stopped", "Starting", "Running", "Stopping", "StoppingResidual".
[[nodiscard]] std::string_view lifecycle_state_name(LifecycleState state) noexcept;

// The clean-up a stop leaves when the audio thread missed its deadline: the task that
// joins the thread on the blocking pool. Its value is success, or the join's error
// text ("Audio thread panicked during shutdown").
using AudioCleanup = runtime::Task<std::expected<void, std::string>>;

// The life cycle and the session's audio thread.
// Thread: only under LifecycleSlot::mutex.
struct Lifecycle {
  LifecycleState state = LifecycleState::Stopped;
  // Nothing; the running audio thread (stored by the start); or the pending clean-up
  // left by a stop whose deadline passed.
  std::variant<std::monostate, runtime::ManagedThread, AudioCleanup> audio;

  // Replaces whatever `audio` held with the running thread.
  void set_audio_thread(runtime::ManagedThread thread);
};

struct LifecycleSlot {
  runtime::AsyncMutex mutex;
  Lifecycle value;  // guarded by mutex
};

// What tests and special front ends may change about the state's creation.
struct ServerStateOptions {
  session::OutputOptions output;  // the output thread's sound system and clock
};

class ServerState {
 public:
  // Creates the state in this order: the live audio status with its muted flag, the
  // output thread (which lives until shutdown_output or exit), the empty slots, a
  // Free reservation, Stopped life cycle, the plugin host, the live settings loaded
  // from settings.json, the flags (both false), and lends the runtime controls to the
  // plugin host. Never fails.
  [[nodiscard]] static std::shared_ptr<ServerState> create(
      std::shared_ptr<session::ServerEventSink> events,
      std::shared_ptr<plugins::FrontendServices> services,
      std::optional<std::filesystem::path> resource_dir, ServerStateOptions options = {});

  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  void set_spectrum_streaming(bool on) { spectrum_streaming->store(on, std::memory_order_relaxed); }

  // A bundle of shared references for the settings operations.
  [[nodiscard]] session::RuntimeControls runtime_controls() const;

  // The desktop start-up pre-open of the preferred output device (server.json's
  // outputDevice, the live outputBufferMs); whether a stream is open now.
  bool prepare_output_device() const;
  // Ends the output thread; at program exit.
  void shutdown_output() const { output->stop(); }

  // Immutable after creation.
  const std::optional<std::filesystem::path> resource_dir;
  const std::shared_ptr<session::ServerEventSink> events;

  // Held for the whole length of a start and of a stop.
  const std::shared_ptr<runtime::AsyncMutex> operation_lock;
  const std::shared_ptr<LifecycleSlot> lifecycle;
  // The running session's token; every task of the session ends when it is cancelled.
  const std::shared_ptr<runtime::Locked<std::optional<runtime::CancellationToken>>> session_token;
  // The tasks a start launched (audio-event delivery, TCP and UDP servers, usbmux
  // watcher, browser adapter).
  const std::shared_ptr<runtime::Locked<std::vector<runtime::TaskHandle>>> network_tasks;
  // The audio service's mDNS announcement (wifi mode); empty pointer = none.
  const std::shared_ptr<runtime::Locked<std::shared_ptr<discovery::ServiceRegistration>>>
      mdns_audio;
  // Live processing settings: read per audio block, replaced whole.
  const std::shared_ptr<sonvex_audio::dsp::SharedDspSettings> dsp_settings;
  // Listening to the processed voice; read by the audio thread.
  const std::shared_ptr<std::atomic<bool>> monitoring;
  // Whether the audio thread sends audio_spectrum events.
  const std::shared_ptr<std::atomic<bool>> spectrum_streaming;
  const std::shared_ptr<session::LiveAudioState> audio_state;
  // The one TCP phone that owns the audio pipeline.
  const std::shared_ptr<session::ActiveClientSlot> active_client;
  // Serialises the hand-over of concurrent connections, held from before a connection
  // reserves its place in the audio channel until it has announced its stream.
  const std::shared_ptr<runtime::AsyncMutex> handover;
  // Which peer and stream may feed the audio pipeline; Free at creation.
  const std::shared_ptr<session::AudioReservation> reservation;
  const std::shared_ptr<session::OutputHandle> output;
  const std::shared_ptr<plugins::PluginHost> plugins;
  // The running HTTPS and WebSocket service of a web-mode session; empty = none.
  const std::shared_ptr<runtime::Locked<std::shared_ptr<transport::WebServerHandle>>> web_server;
  // The web service's mDNS announcement; empty pointer = none.
  const std::shared_ptr<runtime::Locked<std::shared_ptr<discovery::ServiceRegistration>>> mdns_web;

 private:
  struct Parts;
  explicit ServerState(Parts parts);
};

}  // namespace sonvex_core::server

template <>
struct fmt::formatter<sonvex_core::server::LifecycleState> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::server::LifecycleState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonvex_core::server::lifecycle_state_name(s),
                                                    ctx);
  }
};
