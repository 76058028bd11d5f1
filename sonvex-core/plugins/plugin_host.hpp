#pragma once
// The server's plugin host. A stand-in for what the server needs until plugins can
// be loaded: the message bus, the phone sender slot, the processing-node registry
// with the chain rewrite, the event dispatch (to no plugin yet) and the lent runtime
// controls. With no plugin loaded, start() finds nothing to enable.
//
// Thread: any.
// Owns: the bus, the registry and the phone sender slot; shares the front end's
// services.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/runtime_controls.hpp"
#include "sonvex-plugin/dsp/dsp_registry.hpp"
#include "sonvex-plugin/host_event.hpp"
#include "sonvex-plugin/message_bus.hpp"

namespace sonvex_core::plugins {

using sonvex_plugin::BusMessage;
using sonvex_plugin::HostEvent;
using sonvex_plugin::MessageBus;

// Holds the connected phone's control-channel sender while a TCP phone is active;
// written only by the settings module's set/clear operations.
using PhoneSenderSlot =
    runtime::Locked<std::optional<session::ControlSender>, runtime::LockRank::PhoneSender>;

// Rewrites a chain so that it names exactly the registered nodes: "Plugin:<id>" entries
// of unknown ids go, a node that may not repeat keeps its first entry, the first
// "Plugins" is replaced by the nodes that have no entry of their own, and any node
// still missing is inserted after the last node entry, else after "AEC", else at the
// end (at 0 in an empty chain).
void sync_plugin_nodes(std::vector<std::string>& chain, const std::vector<std::string>& node_ids,
                       const std::vector<std::string>& multi_ids);

class PluginHost : public std::enable_shared_from_this<PluginHost> {
 public:
  [[nodiscard]] static std::shared_ptr<PluginHost> create(
      std::shared_ptr<FrontendServices> services);

  // Keeps the first controls for the life of the host; a second call only warns. The
  // host keeps no reference to itself: controls() fills plugin_host in.
  void attach_controls(session::RuntimeControls controls);
  [[nodiscard]] std::optional<session::RuntimeControls> controls() const;

  // Enables the plugins marked enabled; never fails.
  void start();
  // Rewrites the live chain for the registered nodes under the settings' write lock
  // (the node ids are read first, so the two locks are never held together).
  void sync_dsp_chain(sonvex_audio::dsp::SharedDspSettings& settings) const;
  // The same rewrite on a caller's record, without locking.
  void apply_dsp_nodes(sonvex_audio::dsp::AudioDspSettings& settings) const;
  // Hands the event to every loaded plugin on the caller's thread.
  void dispatch_event(const HostEvent& event) const;

  // The bus's delivery callback: to the plugin named by the target, or to all.
  std::expected<void, sonvex_plugin::PluginError> route_message(const BusMessage& message) const;
  // Forwards a plugin's message to the phone through the phone sender slot, without
  // waiting. Errors: no phone, channel full or closed.
  [[nodiscard]] std::expected<void, std::string> send_to_phone(const BusMessage& message) const;

  [[nodiscard]] const std::shared_ptr<MessageBus>& bus() const { return bus_; }
  [[nodiscard]] const std::shared_ptr<PhoneSenderSlot>& phone_sender() const {
    return phone_sender_;
  }
  [[nodiscard]] const sonvex_plugin::dsp::DspRegistry& dsp_registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<FrontendServices>& services() const { return services_; }

 private:
  explicit PluginHost(std::shared_ptr<FrontendServices> services);

  std::shared_ptr<FrontendServices> services_;
  std::shared_ptr<MessageBus> bus_;
  std::shared_ptr<PhoneSenderSlot> phone_sender_;
  sonvex_plugin::dsp::DspRegistry registry_;
  mutable std::mutex controls_mutex_;
  std::optional<session::RuntimeControls> controls_;  // guarded by controls_mutex_; no plugin_host
};

}  // namespace sonvex_core::plugins
