#pragma once
// The server's parts that the plugin host hands to the host functions: shared
// references into the server state, for the audio status and the device list that
// plugins read. The host itself uses none of them.
#include <memory>

#include "sonvex-core/plugins/server_probes.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/session/reservation.hpp"
#include "sonvex-core/voice/output.hpp"

namespace sonvex_core::plugins {

// Members in this order; any may be empty in a host built without a server.
struct ServerHandles {
  std::shared_ptr<session::LiveAudioState> audio;
  std::shared_ptr<voice::OutputHandle> output;
  std::shared_ptr<session::ActiveClientSlot> active_client;
  std::shared_ptr<const session::AudioReservation> reservation;
  std::shared_ptr<const LifecycleProbe> lifecycle;
  std::shared_ptr<const WebClientsProbe> web_clients;
};

}  // namespace sonvex_core::plugins
