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
// Every part is its own shared object. The state keeps them private and hands out
// narrow records of exactly the parts a user needs: runtime_controls() for the
// settings operations and the plugin host, tcp_context() and udp_context() for the
// transports, audio_thread_context() for the audio thread; the start and the stop
// (service) reach the slots they fill and empty through the accessors below.
//
// Thread: any. Locks, in the order they may be taken:
//   operation_lock (held for a whole start or stop) → one slot at a time
//   (lifecycle alone may stay held while the audio clean-up is awaited);
//   the hand-over, the active client and the reservation only through
//   session::PipelineOwnership.
// The AsyncMutex locks are awaited, never blocked on; the Locked slots are held for one
// read-modify-write, never across an await, and rank as LockRank::StateSlot, so two
// of them never nest (lock_rank.hpp).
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
#include "sonvex-core/config/connection_mode.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/runtime/async_mutex.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/runtime/task.hpp"
#include "sonvex-core/runtime/thread_exit.hpp"
#include "sonvex-core/session/audio_input.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/session/pipeline_ownership.hpp"
#include "sonvex-core/session/runtime_controls.hpp"
#include "sonvex-core/voice/output.hpp"

// Defined by the web service and the mDNS announcement; the state only keeps them.
namespace sonvex_core::transport {
struct WebServerHandle;
}  // namespace sonvex_core::transport
namespace sonvex_core::discovery {
struct ServiceRegistration;
}  // namespace sonvex_core::discovery

// The records the state fills for its users; only their builders and users need the
// whole types (and the transports' Asio headers).
namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio
namespace sonvex_core::transport::tcp {
struct ServerContext;
struct ConnectionDeadlines;
}  // namespace sonvex_core::transport::tcp
namespace sonvex_core::transport::udp {
struct ServerContext;
}  // namespace sonvex_core::transport::udp
namespace sonvex_audio::engine {
class DeviceBackend;
}  // namespace sonvex_audio::engine

namespace sonvex_core::voice {
struct AudioThreadContext;
}  // namespace sonvex_core::voice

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
  std::variant<std::monostate, runtime::NamedThread, AudioCleanup> audio;

  // Replaces whatever `audio` held with the running thread.
  void set_audio_thread(runtime::NamedThread thread);
};

struct LifecycleSlot {
  runtime::AsyncMutex mutex;
  Lifecycle value;  // guarded by mutex
};

// A slot that a start fills and a stop empties, one read-modify-write at a time.
template <class T>
using StateSlot = runtime::Locked<T, runtime::LockRank::StateSlot>;
// An mDNS announcement; empty pointer = none.
using RegistrationSlot = StateSlot<std::shared_ptr<discovery::ServiceRegistration>>;

// What tests and special front ends may change about the state's creation.
struct ServerStateOptions {
  voice::OutputOptions output;  // the output thread's sound system and clock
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

  // The narrow records: the state's own shared objects, plus what the caller passes in.

  // The server controls lent to the plugin host and built by the desktop commands.
  [[nodiscard]] session::RuntimeControls runtime_controls() const;
  // What the TCP listener of a session hands every connection.
  [[nodiscard]] transport::tcp::ServerContext tcp_context(
      const boost::asio::any_io_executor& executor, session::AudioSender audio,
      runtime::CancellationToken session, config::ConnectionMode mode,
      const transport::tcp::ConnectionDeadlines& deadlines) const;
  // What the UDP receiver of a session works with.
  [[nodiscard]] transport::udp::ServerContext udp_context(session::AudioSender audio,
                                                          runtime::CancellationToken session) const;
  // What a session's audio thread works with; the output buffer is the live
  // outputBufferMs, limited to 100..1200. A null backend means the real sound system.
  [[nodiscard]] voice::AudioThreadContext audio_thread_context(
      session::AudioReceiver receiver, std::optional<std::string> output_device, bool browser_mode,
      std::shared_ptr<sonvex_audio::engine::DeviceBackend> loopback_backend) const;

  // The start's and the stop's own parts.

  // Held for the whole length of a start and of a stop.
  [[nodiscard]] runtime::AsyncMutex& operation_lock() { return *operation_lock_; }
  [[nodiscard]] LifecycleSlot& lifecycle() { return *lifecycle_; }
  // The running session's token; every task of the session ends when it is cancelled.
  [[nodiscard]] StateSlot<std::optional<runtime::CancellationToken>>& session_token() {
    return *session_token_;
  }
  // The tasks a start launched (audio-event delivery, TCP and UDP servers, usbmux
  // watcher, browser adapter).
  [[nodiscard]] StateSlot<std::vector<runtime::TaskHandle>>& network_tasks() {
    return *network_tasks_;
  }
  // The audio service's mDNS announcement (wifi mode).
  [[nodiscard]] RegistrationSlot& mdns_audio() { return *mdns_audio_; }
  // The web service's mDNS announcement.
  [[nodiscard]] RegistrationSlot& mdns_web() { return *mdns_web_; }
  // The running HTTPS and WebSocket service of a web-mode session; empty = none.
  [[nodiscard]] StateSlot<std::shared_ptr<transport::WebServerHandle>>& web_server() {
    return *web_server_;
  }
  // The hand-over, the active TCP phone and the reservation.
  [[nodiscard]] session::PipelineOwnership& pipeline_ownership() { return *pipeline_; }
  // Live processing settings: read per audio block, replaced whole.
  [[nodiscard]] sonvex_audio::dsp::SharedDspSettings& dsp_settings() { return *dsp_settings_; }
  [[nodiscard]] plugins::PluginHost& plugins() { return *plugins_; }
  // Shared: the events thread keeps it.
  [[nodiscard]] const std::shared_ptr<session::ServerEventSink>& events() const { return events_; }

  // Status.

  // Immutable after creation.
  [[nodiscard]] const std::optional<std::filesystem::path>& resource_dir() const {
    return resource_dir_;
  }
  [[nodiscard]] const session::LiveAudioState& audio_state() const { return *audio_state_; }
  // Whether the audio thread sends audio_spectrum events.
  void set_spectrum_streaming(bool on) {
    spectrum_streaming_->store(on, std::memory_order_relaxed);
  }
  [[nodiscard]] bool is_spectrum_streaming() const {
    return spectrum_streaming_->load(std::memory_order_relaxed);
  }
  // Whether the audio thread sends audio_level events (on until a front end says that
  // none of its views shows the level).
  void set_level_streaming(bool on) { level_streaming_->store(on, std::memory_order_relaxed); }

  // The desktop start-up pre-open of the preferred output device (server.json's
  // outputDevice, the live outputBufferMs); whether a stream is open now.
  bool prepare_output_device() const;
  // Ends the output thread; at program exit.
  void shutdown_output() const { output_->stop(); }
  // The device the phone's voice plays into now; none while no stream is open.
  [[nodiscard]] std::optional<session::OpenedOutput> opened_output() const {
    return output_->opened_device();
  }

 private:
  struct Parts;
  explicit ServerState(Parts parts);

  const std::optional<std::filesystem::path> resource_dir_;
  const std::shared_ptr<session::ServerEventSink> events_;
  const std::shared_ptr<runtime::AsyncMutex> operation_lock_;
  const std::shared_ptr<LifecycleSlot> lifecycle_;
  const std::shared_ptr<StateSlot<std::optional<runtime::CancellationToken>>> session_token_;
  const std::shared_ptr<StateSlot<std::vector<runtime::TaskHandle>>> network_tasks_;
  const std::shared_ptr<RegistrationSlot> mdns_audio_;
  const std::shared_ptr<sonvex_audio::dsp::SharedDspSettings> dsp_settings_;
  // Listening to the processed voice; read by the audio thread.
  const std::shared_ptr<std::atomic<bool>> monitoring_;
  const std::shared_ptr<std::atomic<bool>> spectrum_streaming_;
  const std::shared_ptr<std::atomic<bool>> level_streaming_;
  const std::shared_ptr<session::LiveAudioState> audio_state_;
  const std::shared_ptr<session::PipelineOwnership> pipeline_;
  const std::shared_ptr<voice::OutputHandle> output_;
  const std::shared_ptr<plugins::PluginHost> plugins_;
  const std::shared_ptr<StateSlot<std::shared_ptr<transport::WebServerHandle>>> web_server_;
  const std::shared_ptr<RegistrationSlot> mdns_web_;
};

}  // namespace sonvex_core::server

template <>
struct fmt::formatter<sonvex_core::server::LifecycleState> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::server::LifecycleState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonvex_core::server::lifecycle_state_name(s),
                                                    ctx);
  }
};
