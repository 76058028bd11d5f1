#pragma once
// What a front end asks about the running session without touching it: the
// streaming status (running, connected, muted, the phone's platform) and the web
// service's status. Neither takes the operation lock, so both answer while a start
// or stop is under way, with the life cycle of that moment.
//
// Thread: streaming_status in a runtime task (the life-cycle lock is awaited);
// web_status anywhere.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "sonvex-core/session/client_platform.hpp"
#include "sonvex-core/session/drop_counts.hpp"
#include "sonvex-core/session/opened_output.hpp"

namespace sonvex_core::server {

class ServerState;

struct StreamingStatus {
  bool is_server_running = false;  // the life cycle is Running
  // A TCP phone is active, the reservation is not free, or a browser is connected.
  bool is_connected = false;
  bool is_muted = false;
  // The active TCP phone's; Unknown without one (also while a browser is connected).
  session::ClientPlatform platform = session::ClientPlatform::Unknown;
  // The device the voice plays into; none while no output stream is open.
  std::optional<session::OpenedOutput> output_device;
  // What the voice's path dropped since the program started, per reason.
  session::DropTotals drops{};
  bool operator==(const StreamingStatus&) const = default;
};

struct WebStatus {
  bool running = false;
  std::uint32_t client_count = 0;
  bool operator==(const WebStatus&) const = default;
};

// Reads one lock at a time, in this order: the life cycle, the active client, the
// reservation, the web-server slot; the mute flag without a lock. Never fails.
[[nodiscard]] boost::asio::awaitable<StreamingStatus> streaming_status(
    std::shared_ptr<ServerState> state);

// Not running and no clients when no web service exists (any mode but web, or no
// session).
[[nodiscard]] WebStatus web_status(ServerState& state);

}  // namespace sonvex_core::server
