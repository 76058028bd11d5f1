#pragma once
// The server's plugin host: the table of installed plugins and their saved state
// (the manager, behind the host lock), the loaded instances, the message bus
// between plugins, the host, the front end and the phone, the processing-node
// registry, the log ring, hotkeys, panel icons and the front end's services. One
// per program, made by the server state; it lives until the program ends.
//
//   auto host = PluginHost::create(handles, services);
//   host->start();                          // enables what is saved as enabled
//   host->set_enabled("a.b", true);         // and rewrites the live chain
//
// Thread: any. The host lock is never held while plugin code runs: enabling
// releases it before loading, and disabling and removal take the instance out
// under it and run deinit after releasing it, so a plugin may call back into the
// host (configuration, windows) from init, from deinit and from its handlers.
// Messages and events run on the receiving plugin's own thread (plugin_workers.hpp),
// never on the thread that raised or published them; an instance busy at that moment
// misses them, and one whose queue is full loses them (with a throttled warning). The registry, the
// phone link, the log ring and the panel icons each have their own lock, never held together with
// the host lock. Log target: sonvex_core::plugins.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/plugins/control_operations.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/plugins/hotkeys.hpp"
#include "sonvex-core/plugins/install/update_info.hpp"
#include "sonvex-core/plugins/phone_link.hpp"
#include "sonvex-core/plugins/plugin_info.hpp"
#include "sonvex-core/plugins/plugin_logs.hpp"
#include "sonvex-core/plugins/plugin_workers.hpp"
#include "sonvex-core/plugins/server_handles.hpp"
#include "sonvex-core/plugins/timer.hpp"
#include "sonvex-core/runtime/lock_rank.hpp"
#include "sonvex-core/session/runtime_controls.hpp"
#include "sonvex-plugin/dsp/dsp_registry.hpp"
#include "sonvex-plugin/host_event.hpp"
#include "sonvex-plugin/message_bus.hpp"
#include "sonvex-plugin/plugin_manager.hpp"
#include "sonvex-plugin/poisonable.hpp"

namespace sonvex_core::plugins {

using sonvex_plugin::HostEvent;
using sonvex_plugin::MessageBus;
using sonvex_plugin::PluginManager;

// The manager behind the host lock, shared with the bus's delivery.
using LockedManager = sonvex_plugin::Poisonable<std::unique_ptr<PluginManager>>;

// Runtime "plugin host lock poisoned".
[[nodiscard]] PluginError host_lock_poisoned();

class PluginHost : public std::enable_shared_from_this<PluginHost> {
 public:
  template <class T>
  using Result = std::expected<T, PluginError>;
  template <class T>
  using TextResult = std::expected<T, std::string>;
  using PanelIcons = std::map<std::string, std::string>;

  // The manager works on config_dir()/"plugins" and config_dir()/"plugin-state.json";
  // nothing is read or created on disk here.
  [[nodiscard]] static std::shared_ptr<PluginHost> create(
      ServerHandles server, std::shared_ptr<FrontendServices> services);
  // Releases the loaded plugins, waiting for their deinit only up to a deadline.
  ~PluginHost();

  // Keeps the first controls (and the operations the host functions call on them)
  // for the life of the host; a second call only warns. The host keeps no reference
  // to itself: controls() fills plugin_host in.
  void attach_controls(session::RuntimeControls controls, ControlOperations operations = {});
  [[nodiscard]] std::optional<session::RuntimeControls> controls() const;
  // The attached controls with their operations, when both are there.
  [[nodiscard]] std::optional<std::pair<session::RuntimeControls, ControlOperations>>
  controls_with_operations() const;

  // Scans the plugins folder and enables every plugin saved as enabled, in the
  // folder's order; failures are logged per plugin. Loaded plugins stay as they are.
  // A plugin whose start mark was left (it ended or hung the program while starting)
  // is disabled instead, with an error line naming it.
  void start();

  // Loads and initialises the plugin (its required dependencies must be installed,
  // saved as enabled and of a matching version), marks it enabled and, for kind
  // "dsp", registers its node. Already loaded: nothing happens. A failed load or
  // init leaves the plugin unloaded and its saved state unchanged, except that a
  // native init that does not return within kPluginStartDeadline is left running and
  // the plugin is saved as disabled. A native plugin's start mark is saved before its
  // library loads and cleared once its init returns.
  Result<void> enable(std::string_view id);
  // Removes its nodes, unloads it (deinit outside the host lock), marks it disabled.
  Result<void> disable(std::string_view id);
  // Removes its nodes, unloads it, drops its entry and saved state and its folder.
  Result<void> remove(std::string_view id);

  // The front end's operations: errors as display texts; the first two rewrite the
  // live chain afterwards whatever the outcome.
  TextResult<void> set_enabled(std::string_view id, bool enabled);
  TextResult<void> uninstall(std::string_view id);
  // One record per installed plugin; enabled ones that are not loaded are enabled
  // again and a failure is put into the record's error (its loaded flag stays).
  TextResult<std::vector<PluginInfo>> list();
  TextResult<nlohmann::json> config(std::string_view id) const;
  // Saves the value and tells the plugin "config:changed" {"key":…,"value":…}.
  TextResult<void> set_config(std::string_view id, std::string_view key, nlohmann::json value);
  // The markup of the first panel with that id. Errors: "unknown plugin {}",
  // "unknown panel {}", the path rule's text, "read {}: {}".
  TextResult<std::string> panel_html(std::string_view id, std::string_view panel_id) const;
  [[nodiscard]] PanelIcons panel_icons(std::string_view id) const;
  // Whether a phone's control channel is registered.
  [[nodiscard]] bool sync_status() const { return phone_link_->is_connected(); }
  // The plugins folder, created when missing. "create plugins dir: {}".
  TextResult<std::filesystem::path> ensure_plugins_dir() const;

  // A message from "ui" with the topic "ui:{action}": the payload as given, or
  // {"action":"{action}"} when it is empty.
  void trigger_ui_action(std::string_view id, std::string_view action,
                         std::string_view payload) const;
  // Queues the event for every loaded plugin that is not busy, on its own thread;
  // returns without waiting for any handler.
  void dispatch_event(const HostEvent& event) const;
  // Waits until every event and message queued so far (and those their handlers
  // queue) has been handled, up to the deadline; false when some were still
  // queued or running then. For callers that read the handlers' effects next.
  [[nodiscard]] bool drain_handlers(std::chrono::milliseconds deadline) const {
    return workers_->drain(deadline);
  }
  // The bus's delivery: queued for the plugin the target names, or for every loaded
  // plugin, on its own thread. Busy receivers are skipped with a warning; a failing
  // handler is logged (throttled), and the publisher is not told.
  static Result<void> route_message(LockedManager& manager, PluginWorkers& workers,
                                    const sonvex_plugin::BusMessage& message);

  // Rewrites the live chain for the registered nodes under the settings' write lock
  // (the node ids are read first, so the two locks are never held together).
  void sync_dsp_chain(sonvex_audio::dsp::SharedDspSettings& settings) const;
  // The same rewrite on a caller's record, without locking.
  void apply_dsp_nodes(sonvex_audio::dsp::AudioDspSettings& settings) const;
  // sync_dsp_chain on the attached controls' settings; nothing before they are attached.
  void sync_chain_if_attached() const;

  // What the host functions of a plugin reach.
  [[nodiscard]] LockedManager& manager() const { return *manager_; }
  [[nodiscard]] const std::shared_ptr<MessageBus>& bus() const { return bus_; }
  [[nodiscard]] PhoneLink& phone_link() const { return *phone_link_; }
  [[nodiscard]] const std::shared_ptr<PhoneSenderSlot>& phone_sender() const {
    return phone_link_->slot();
  }
  [[nodiscard]] const sonvex_plugin::dsp::DspRegistry& dsp_registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<FrontendServices>& services() const { return services_; }
  [[nodiscard]] HotkeyRegistrar& hotkeys() { return hotkeys_; }
  [[nodiscard]] const ServerHandles& server() const { return server_; }
  [[nodiscard]] PluginLogs& logs() { return logs_; }
  [[nodiscard]] const PluginLogs& logs() const { return logs_; }
  // The one thread of every plugin's timers.
  [[nodiscard]] TimerService& timers() { return timers_; }
  // Stores the icon text of one panel, replacing an earlier one; false (nothing
  // stored) for a new panel of a plugin that holds limits::kMaxPanelIcons already.
  bool set_panel_icon(std::string_view id, std::string_view panel_id, std::string_view icon);

  // The list of the last completed update check; nothing before the first.
  [[nodiscard]] std::optional<std::vector<install::PluginUpdateInfo>> cached_updates() const {
    std::lock_guard lock(update_cache_mutex_);
    return update_cache_;
  }
  void store_updates(std::vector<install::PluginUpdateInfo> updates) {
    std::lock_guard lock(update_cache_mutex_);
    update_cache_ = std::move(updates);
  }

 private:
  PluginHost(ServerHandles server, std::shared_ptr<FrontendServices> services);

  // Step 4 of enabling, under the host lock.
  static Result<void> check_dependencies(const PluginManager& manager,
                                         const sonvex_plugin::PluginManifest& manifest);
  // Takes the instance out under the host lock, then deinit and drop without it.
  Result<void> unload_outside_lock(std::string_view id);
  // Saves or clears the start mark; a failure is only logged.
  void set_starting_mark(std::string_view id, bool starting);

  std::shared_ptr<LockedManager> manager_;
  sonvex_plugin::dsp::DspRegistry registry_;
  std::shared_ptr<PhoneLink> phone_link_;
  std::shared_ptr<PluginWorkers> workers_;  // shared with the bus's delivery
  std::shared_ptr<MessageBus> bus_;
  std::shared_ptr<FrontendServices> services_;
  HotkeyRegistrar hotkeys_;
  ServerHandles server_;
  PluginLogs logs_;
  mutable runtime::RankedMutex<runtime::LockRank::Leaf> icons_mutex_;
  std::map<std::string, PanelIcons, std::less<>> panel_icons_;  // guarded by icons_mutex_
  mutable runtime::RankedMutex<runtime::LockRank::Leaf> controls_mutex_;
  std::optional<session::RuntimeControls> controls_;  // guarded by controls_mutex_; no plugin_host
  ControlOperations control_operations_;              // guarded by controls_mutex_
  mutable runtime::RankedMutex<runtime::LockRank::Leaf> update_cache_mutex_;
  std::optional<std::vector<install::PluginUpdateInfo>> update_cache_;  // guarded by it
  TimerService timers_;  // last: its thread stops before the rest goes
};

}  // namespace sonvex_core::plugins
