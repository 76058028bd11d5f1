/*
 * Builds the shared objects behind a server and hands them out in records. create() collects them
 * in Parts, in an order where each object exists before another needs it, then constructs the
 * state and lends its controls to the plugin host. The session slots start empty and are filled
 * and emptied elsewhere through the accessors. The record builders pass on the state's own
 * objects, so the settings operations, the transports and the audio thread work on the same flags
 * and status.
 */
#include "sonvex-core/server/server_state.hpp"

#include <shared_mutex>
#include <utility>

#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/config/leftovers.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/server/plugin_probes.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-core/settings/plugin_control_operations.hpp"
#include "sonvex-core/transport/tcp.hpp"
#include "sonvex-core/transport/udp.hpp"
#include "sonvex-core/voice/audio_pipeline.hpp"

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
  // Reached only by a value outside the enumerators, for instance from a cast; it is then named
  // like the idle state.
  return "Stopped";
}

void Lifecycle::set_audio_thread(runtime::NamedThread thread) { audio = std::move(thread); }

// Holds what create() builds before a ServerState exists. The state's members are const and can be
// set only in its constructor, so they are gathered here first and moved in together.
struct ServerState::Parts {
  std::optional<std::filesystem::path> resource_dir;
  std::shared_ptr<session::ServerEventSink> events;
  std::shared_ptr<session::LiveAudioState> audio_state;
  std::shared_ptr<voice::OutputHandle> output;
  std::shared_ptr<session::PipelineOwnership> pipeline;
  std::shared_ptr<LifecycleSlot> lifecycle;
  std::shared_ptr<StateSlot<std::shared_ptr<transport::WebServerHandle>>> web_server;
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
  // Like the latency above, this replaces what the caller put into the options, and it must happen
  // before the next statement moves options.output away.
  options.output.drops = parts.audio_state->drops;
  parts.output = voice::OutputHandle::create(parts.audio_state->muted, std::move(options.output));
  // An empty active-client slot and a Free reservation.
  parts.pipeline = std::make_shared<session::PipelineOwnership>();
  // The life cycle and web slots are made before the plugin host because its two probes are built
  // over them.
  parts.lifecycle = std::make_shared<LifecycleSlot>();
  parts.web_server = std::make_shared<StateSlot<std::shared_ptr<transport::WebServerHandle>>>();
  // Saves of a process killed between write and rename (settings, plugin state).
  config::remove_leftover_temp_files(config::config_dir());
  // The handles are passed as copies, not moved: the state's constructor still needs the same
  // objects from `parts`, and both sides must see one life cycle, one reservation and one output.
  parts.plugins = plugins::PluginHost::create(
      plugins::ServerHandles{parts.audio_state, parts.output, parts.pipeline->active_client(),
                             parts.pipeline->reservation(), lifecycle_probe(parts.lifecycle),
                             web_clients_probe(parts.web_server)},
      std::move(services));
  parts.dsp_settings = std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
  // Written without the mutex because nothing else holds this object yet; later readers have to
  // lock it.
  parts.dsp_settings->value = config::load_dsp_settings();

  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new.
  std::shared_ptr<ServerState> state(new ServerState(std::move(parts)));
  // A separate step after construction: the controls contain the plugin host itself together with
  // flags that the constructor creates, so neither could be given to the host when it was made.
  state->plugins_->attach_controls(state->runtime_controls(),
                                   settings::plugin_control_operations());
  return state;
}

// Moves in the prepared parts and creates the rest fresh: the lock, the session's empty slots and
// the three flags. Monitoring and spectrum start off, while level events start on.
ServerState::ServerState(Parts parts)
    : resource_dir_(std::move(parts.resource_dir)),
      events_(std::move(parts.events)),
      operation_lock_(std::make_shared<runtime::AsyncMutex>()),
      lifecycle_(std::move(parts.lifecycle)),
      session_token_(std::make_shared<StateSlot<std::optional<runtime::CancellationToken>>>()),
      network_tasks_(std::make_shared<StateSlot<std::vector<runtime::TaskHandle>>>()),
      mdns_audio_(std::make_shared<RegistrationSlot>()),
      dsp_settings_(std::move(parts.dsp_settings)),
      monitoring_(std::make_shared<std::atomic<bool>>(false)),
      spectrum_streaming_(std::make_shared<std::atomic<bool>>(false)),
      level_streaming_(std::make_shared<std::atomic<bool>>(true)),
      audio_state_(std::move(parts.audio_state)),
      pipeline_(std::move(parts.pipeline)),
      output_(std::move(parts.output)),
      plugins_(std::move(parts.plugins)),
      web_server_(std::move(parts.web_server)),
      mdns_web_(std::make_shared<RegistrationSlot>()) {}

session::RuntimeControls ServerState::runtime_controls() const {
  // The values go in by position, so their order must follow the fields of RuntimeControls.
  return session::RuntimeControls{events_,      audio_state_, pipeline_->active_client(),
                                  plugins_,     monitoring_,  output_,
                                  dsp_settings_};
}

transport::tcp::ServerContext ServerState::tcp_context(
    const boost::asio::any_io_executor& executor, session::AudioSender audio,
    runtime::CancellationToken session, config::ConnectionMode mode,
    const transport::tcp::ConnectionDeadlines& deadlines) const {
  // Filled by position too. The empty braces at the end give each context a fresh value for its
  // last field instead of something shared through the state.
  return transport::tcp::ServerContext{executor,  events_,  std::move(audio),   audio_state_,
                                       pipeline_, plugins_, std::move(session), mode,
                                       deadlines, {}};
}

transport::udp::ServerContext ServerState::udp_context(session::AudioSender audio,
                                                       runtime::CancellationToken session) const {
  return transport::udp::ServerContext{std::move(audio), audio_state_, pipeline_,
                                       std::move(session)};
}

voice::AudioThreadContext ServerState::audio_thread_context(
    session::AudioReceiver receiver, std::optional<std::string> output_device, bool browser_mode,
    std::shared_ptr<sonvex_audio::engine::DeviceBackend> loopback_backend) const {
  voice::AudioThreadContext context;
  context.output_device = std::move(output_device);
  // A number taken at this moment and limited to 100..1200, so a setting of 50 gives 100 and one
  // of 2000 gives 1200. The settings object below is shared instead, so later changes to it remain
  // visible to the thread.
  context.buffer_ms = settings::output_buffer_ms(*dsp_settings_);
  // Moved because the session's audio has one reader: the thread that gets this context.
  context.receiver = std::move(receiver);
  context.output_handle = output_;
  context.dsp_settings = dsp_settings_;
  context.plugins = plugins_->dsp_registry();
  context.reservation = pipeline_->reservation();
  context.monitoring_flag = monitoring_;
  context.spectrum_flag = spectrum_streaming_;
  context.level_flag = level_streaming_;
  context.live = audio_state_;
  context.browser_mode = browser_mode;
  context.loopback_backend = std::move(loopback_backend);
  return context;
}

// Combines two sources: the device name is loaded afresh from the saved preferences, while the
// buffer length comes from the live settings.
bool ServerState::prepare_output_device() const {
  const auto prefs = config::load_server_prefs();
  std::uint64_t buffer_ms = 0;
  {
    // A shared lock is enough for one read and lets other readers continue. The inner block
    // releases it before the device is opened, so a slow sound system does not hold up a change of
    // settings.
    std::shared_lock lock(dsp_settings_->mutex);
    buffer_ms = dsp_settings_->value.output_buffer_ms;
  }
  return voice::prepare_output_device(*output_, prefs.output_device, buffer_ms);
}

}  // namespace sonvex_core::server
