/*
 * Lets the plugin host ask for the life cycle and the browser count without waiting. Each probe
 * shares ownership of its slot and tries the lock once; a lock held elsewhere gives the same
 * answer as an idle server, "not running" or 0.
 */
#include "sonvex-core/server/plugin_probes.hpp"

#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/transport/web.hpp"

namespace sonvex_core::server {

namespace {

class SlotLifecycleProbe final : public plugins::LifecycleProbe {
 public:
  explicit SlotLifecycleProbe(std::shared_ptr<LifecycleSlot> slot) : slot_(std::move(slot)) {}
  bool running_now() const override {
    // `held` lives until the function returns, so the lock still covers the read of the state.
    // When the try fails, && stops before that read.
    auto held = slot_->mutex.try_lock();
    // The value is read only under the lock; a start or stop holds it throughout.
    return held && slot_->value.state == LifecycleState::Running;
  }

 private:
  std::shared_ptr<LifecycleSlot> slot_;
};

class SlotWebClientsProbe final : public plugins::WebClientsProbe {
 public:
  explicit SlotWebClientsProbe(std::shared_ptr<WebServerSlot> slot) : slot_(std::move(slot)) {}
  std::uint64_t web_clients_now() const override {
    // 0 has two meanings here: no web service is stored, or the slot was busy at this moment. The
    // count is taken inside the lock, while the handle cannot be replaced.
    return slot_
        ->try_with_lock([](const std::shared_ptr<transport::WebServerHandle>& handle) {
          return handle ? transport::web::web_client_count(*handle) : std::uint64_t{0};
        })
        .value_or(0);
  }

 private:
  std::shared_ptr<WebServerSlot> slot_;
};

}  // namespace

std::shared_ptr<const plugins::LifecycleProbe> lifecycle_probe(
    std::shared_ptr<LifecycleSlot> lifecycle) {
  return std::make_shared<SlotLifecycleProbe>(std::move(lifecycle));
}

std::shared_ptr<const plugins::WebClientsProbe> web_clients_probe(
    std::shared_ptr<WebServerSlot> web_server) {
  return std::make_shared<SlotWebClientsProbe>(std::move(web_server));
}

}  // namespace sonvex_core::server
