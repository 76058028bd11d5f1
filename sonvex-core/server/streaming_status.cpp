/*
 * Builds status snapshots of the running server, one of the whole and one of its web server alone.
 * The parts are read one after another, under separate locks, so a snapshot may mix moments when a
 * phone or web client comes or goes in between.
 */
#include "sonvex-core/server/streaming_status.hpp"

#include <algorithm>
#include <limits>

#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/transport/web.hpp"

namespace sonvex_core::server {

boost::asio::awaitable<StreamingStatus> streaming_status(std::shared_ptr<ServerState> state) {
  StreamingStatus status;
  {
    // Held for this block only, so the lifecycle is not locked during the reads below.
    auto held = co_await state->lifecycle().mutex.lock();
    status.is_server_running = state->lifecycle().value.state == LifecycleState::Running;
  }
  auto& ownership = state->pipeline_ownership();
  auto platform =
      ownership.active_client()->with_lock([](const std::optional<session::ActiveClient>& client) {
        return client ? std::optional(client->platform) : std::nullopt;
      });
  const bool reserved = !ownership.reservation()->is_free();
  std::uint64_t web_clients = 0;
  // Copies the shared pointer out under the lock, which keeps the handle alive while its clients
  // are counted after the lock is released.
  if (auto handle = state->web_server().with_lock([](const auto& slot) { return slot; })) {
    web_clients = transport::web::web_client_count(*handle);
  }
  status.is_muted = state->audio_state().is_muted();
  status.drops = state->audio_state().drops->totals();
  // A reservation alone counts as connected, so is_connected can be true while the platform is
  // Unknown.
  status.is_connected = platform.has_value() || reserved || web_clients > 0;
  status.platform = platform.value_or(session::ClientPlatform::Unknown);
  status.output_device = state->opened_output();
  co_return status;
}

WebStatus web_status(ServerState& state) {
  return state.web_server().with_lock([](const std::shared_ptr<transport::WebServerHandle>& h) {
    if (!h) return WebStatus{};
    // Caps the count before narrowing: 4294967296 would otherwise become 0.
    auto count = std::min<std::uint64_t>(transport::web::web_client_count(*h),
                                         std::numeric_limits<std::uint32_t>::max());
    return WebStatus{transport::web::is_running(*h), static_cast<std::uint32_t>(count)};
  });
}

}  // namespace sonvex_core::server
