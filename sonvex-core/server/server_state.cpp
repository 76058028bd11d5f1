#include "sonvex-core/server/server_state.hpp"

#include <shared_mutex>
#include <utility>

#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/config/server_prefs.hpp"

namespace sonvex_core::server {

std::string_view lifecycle_state_name(LifecycleState state) noexcept {
  switch (state) {
    case LifecycleState::Stopped:
      return "Stopped";
    case LifecycleState::Starting:
      return "Starting";
    case LifecycleState::Running:
      return "Running";
    case LifecycleState::Stopping:
      return "Stopping";
    case LifecycleState::StoppingResidual:
      return "StoppingResidual";
  }
  return "Stopped";
}

void Lifecycle::set_audio_thread(runtime::ManagedThread thread) { audio = std::move(thread); }

struct ServerState::Parts {
  std::optional<std::filesystem::path> resource_dir;
  std::shared_ptr<session::ServerEventSink> events;
  std::shared_ptr<session::LiveAudioState> audio_state;
  std::shared_ptr<session::OutputHandle> output;
  std::shared_ptr<session::ActiveClientSlot> active_client;
  std::shared_ptr<session::AudioReservation> reservation;
  std::shared_ptr<LifecycleSlot> lifecycle;
  std::shared_ptr<runtime::Locked<std::shared_ptr<transport::WebServerHandle>>> web_server;
  std::shared_ptr<plugins::PluginHost> plugins;
  std::shared_ptr<sonvex_audio::dsp::SharedDspSettings> dsp_settings;
};

std::shared_ptr<ServerState> ServerState::create(
    std::shared_ptr<session::ServerEventSink> events,
    std::shared_ptr<plugins::FrontendServices> services,
    std::optional<std::filesystem::path> resource_dir, ServerStateOptions options) {
  Parts parts;
  parts.resource_dir = std::move(resource_dir);
  parts.events = std::move(events);
  parts.audio_state = std::make_shared<session::LiveAudioState>();
  // The output thread starts here and lives until shutdown_output() or exit.
  options.output.added_latency_ms = parts.audio_state->added_latency_ms;
  parts.output = session::OutputHandle::create(parts.audio_state->muted, std::move(options.output));
  parts.active_client = std::make_shared<session::ActiveClientSlot>();
  parts.reservation = std::make_shared<session::AudioReservation>();
  parts.lifecycle = std::make_shared<LifecycleSlot>();
  parts.web_server =
      std::make_shared<runtime::Locked<std::shared_ptr<transport::WebServerHandle>>>();
  parts.plugins = plugins::PluginHost::create(std::move(services));
  parts.dsp_settings = std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
  parts.dsp_settings->value = config::load_dsp_settings();

  std::shared_ptr<ServerState> state(new ServerState(std::move(parts)));
  state->plugins->attach_controls(state->runtime_controls());
  return state;
}

ServerState::ServerState(Parts parts)
    : resource_dir(std::move(parts.resource_dir)),
      events(std::move(parts.events)),
      operation_lock(std::make_shared<runtime::AsyncMutex>()),
      lifecycle(std::move(parts.lifecycle)),
      session_token(std::make_shared<runtime::Locked<std::optional<runtime::CancellationToken>>>()),
      network_tasks(std::make_shared<runtime::Locked<std::vector<runtime::TaskHandle>>>()),
      mdns_audio(
          std::make_shared<runtime::Locked<std::shared_ptr<discovery::ServiceRegistration>>>()),
      dsp_settings(std::move(parts.dsp_settings)),
      monitoring(std::make_shared<std::atomic<bool>>(false)),
      spectrum_streaming(std::make_shared<std::atomic<bool>>(false)),
      audio_state(std::move(parts.audio_state)),
      active_client(std::move(parts.active_client)),
      handover(std::make_shared<runtime::AsyncMutex>()),
      reservation(std::move(parts.reservation)),
      output(std::move(parts.output)),
      plugins(std::move(parts.plugins)),
      web_server(std::move(parts.web_server)),
      mdns_web(
          std::make_shared<runtime::Locked<std::shared_ptr<discovery::ServiceRegistration>>>()) {}

session::RuntimeControls ServerState::runtime_controls() const {
  return session::RuntimeControls{events,     audio_state, active_client, plugins,
                                  monitoring, output,      dsp_settings};
}

bool ServerState::prepare_output_device() const {
  const auto prefs = config::load_server_prefs();
  std::uint64_t buffer_ms = 0;
  {
    std::shared_lock lock(dsp_settings->mutex);
    buffer_ms = dsp_settings->value.output_buffer_ms;
  }
  return session::prepare_output_device(*output, prefs.output_device, buffer_ms);
}

}  // namespace sonvex_core::server
