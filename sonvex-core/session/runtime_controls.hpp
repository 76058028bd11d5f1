#pragma once
// The server controls lent to the plugin host and built by the desktop commands for
// each call: shared references into the server state, nothing of their own. The
// live-settings, monitoring and mute operations work on them.
#include <atomic>
#include <memory>

#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/event_sink.hpp"
#include "sonvex-core/session/live_audio_state.hpp"

namespace sonvex_core::plugins {
class PluginHost;
}  // namespace sonvex_core::plugins
namespace sonvex_core::voice {
class OutputHandle;
}  // namespace sonvex_core::voice

namespace sonvex_core::session {

// Members in this order; every one refers to an object of the server state
// (ServerState::runtime_controls()). active_client is the slot of its
// PipelineOwnership; the mute operations lock it alone.
struct RuntimeControls {
  std::shared_ptr<ServerEventSink> events;
  std::shared_ptr<LiveAudioState> live_audio;
  std::shared_ptr<ActiveClientSlot> active_client;
  std::shared_ptr<plugins::PluginHost> plugin_host;
  std::shared_ptr<std::atomic<bool>> monitoring;
  std::shared_ptr<voice::OutputHandle> output;
  std::shared_ptr<sonvex_audio::dsp::SharedDspSettings> dsp_settings;
};

}  // namespace sonvex_core::session
