#pragma once
// The server's parts that the plugin host hands to the host functions: shared
// references into the server state, for the audio status and the device list that
// plugins read. The host itself uses none of them.
#include <memory>

#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/session/output.hpp"
#include "sonvex-core/session/reservation.hpp"

namespace sonvex_core::server {
struct LifecycleSlot;
}  // namespace sonvex_core::server
namespace sonvex_core::transport {
struct WebServerHandle;
}  // namespace sonvex_core::transport

namespace sonvex_core::plugins {

using WebServerSlot =
    runtime::Locked<std::shared_ptr<transport::WebServerHandle>, runtime::LockRank::StateSlot>;

// Members in this order; any may be empty in a host built without a server.
struct ServerHandles {
  std::shared_ptr<session::LiveAudioState> audio;
  std::shared_ptr<session::OutputHandle> output;
  std::shared_ptr<session::ActiveClientSlot> active_client;
  std::shared_ptr<const session::AudioReservation> reservation;
  std::shared_ptr<server::LifecycleSlot> lifecycle;
  std::shared_ptr<WebServerSlot> web_server;
};

}  // namespace sonvex_core::plugins
