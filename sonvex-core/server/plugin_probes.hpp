#pragma once
// The server state's answers to the plugin host's probes: the life cycle by a try
// of its lock, the browser count by a try of the web-service slot.
#include <memory>

#include "sonvex-core/plugins/server_probes.hpp"
#include "sonvex-core/runtime/locked.hpp"

namespace sonvex_core::transport {
struct WebServerHandle;
}  // namespace sonvex_core::transport

namespace sonvex_core::server {

struct LifecycleSlot;
using WebServerSlot =
    runtime::Locked<std::shared_ptr<transport::WebServerHandle>, runtime::LockRank::StateSlot>;

[[nodiscard]] std::shared_ptr<const plugins::LifecycleProbe> lifecycle_probe(
    std::shared_ptr<LifecycleSlot> lifecycle);
[[nodiscard]] std::shared_ptr<const plugins::WebClientsProbe> web_clients_probe(
    std::shared_ptr<WebServerSlot> web_server);

}  // namespace sonvex_core::server
