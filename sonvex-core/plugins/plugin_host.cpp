/*
 * Runs the plugins' life from the start-up scan to release, and carries events, bus messages and
 * settings to them. The manager's records and instances sit behind one lock that plugin code may
 * need when it calls back, so it is let go before code is loaded, released or sent a message.
 * Handlers run as jobs on the workers, and a job locks its instance by itself. DSP plugins also
 * have a node in the registry, from which the audio chain is synced.
 */
#include "sonvex-core/plugins/plugin_host.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "sonvex-core/plugins/api.hpp"
#include "sonvex-core/plugins/chain.hpp"
#include "sonvex-core/plugins/plugin_startup.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-log/throttle.hpp"
#include "sonvex-plugin/host_limits.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/plugin_loader.hpp"
#include "sonvex-plugin/plugin_paths.hpp"
#include "sonvex-plugin/plugin_records.hpp"
#include "sonvex-plugin/semver.hpp"

namespace sonvex_core::plugins {

namespace {

using sonvex_plugin::BusMessage;
using sonvex_plugin::PluginErrorKind;
using sonvex_plugin::runtime_error;
using sonvex_plugin::SharedInstance;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins");
  return l;
}

PluginError unknown_plugin(std::string_view id) {
  return PluginError::make(PluginErrorKind::UnknownPlugin, std::string(id));
}

// Invalid UTF-8 is replaced here, where dump() by default would throw.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

sonvex_protocol::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

PluginError host_lock_poisoned() { return runtime_error("plugin host lock poisoned"); }

// The host must be held by a shared_ptr: controls() uses shared_from_this(), which throws without
// one, and enable() hands weak_from_this() to the plugin's API object.
std::shared_ptr<PluginHost> PluginHost::create(ServerHandles server,
                                               std::shared_ptr<FrontendServices> services) {
  std::shared_ptr<PluginHost> host(new PluginHost(std::move(server), std::move(services)));
  return host;
}

// The bus's handler holds the manager and the workers, not the host, so a bus kept elsewhere
// neither keeps the host alive nor calls into a destroyed one. It is built from manager_, workers_
// and phone_link_, which must therefore stay declared before bus_.
PluginHost::PluginHost(ServerHandles server, std::shared_ptr<FrontendServices> services)
    : manager_(std::make_shared<LockedManager>(std::make_unique<PluginManager>(
          plugins_dir(), plugin_state_path(), plugin_state_saver()))),
      phone_link_(std::make_shared<PhoneLink>(std::make_shared<PhoneSenderSlot>())),
      workers_(std::make_shared<PluginWorkers>()),
      bus_(std::make_shared<MessageBus>(
          phone_link_,
          [manager = manager_, workers = workers_](const BusMessage& m) -> Result<void> {
            return route_message(*manager, *workers, m);
          })),
      services_(std::move(services)),
      server_(std::move(server)) {
  hotkeys_.services = services_;
  hotkeys_.bus = bus_;
}

// The first call wins; a later one leaves the stored values alone and is just logged, after the
// lock is released.
void PluginHost::attach_controls(session::RuntimeControls controls, ControlOperations operations) {
  // The controls name this host; kept as they are they would keep it alive forever.
  controls.plugin_host.reset();
  {
    std::lock_guard lock(controls_mutex_);
    if (!controls_) {
      controls_ = std::move(controls);
      control_operations_ = operations;
      return;
    }
  }
  logger()->warn("[plugins] runtime controls attached twice, keeping the first");
}

// The stored copy has no host pointer, so it is put back on the way out. Whoever holds the result
// keeps the host alive for that long, so it must not be stored inside the host.
std::optional<session::RuntimeControls> PluginHost::controls() const {
  std::optional<session::RuntimeControls> controls;
  {
    std::lock_guard lock(controls_mutex_);
    controls = controls_;
  }
  if (controls) controls->plugin_host = std::const_pointer_cast<PluginHost>(shared_from_this());
  return controls;
}

std::optional<std::pair<session::RuntimeControls, ControlOperations>>
PluginHost::controls_with_operations() const {
  // Read in its own scope because controls() locks the same mutex, and a std::mutex must not be
  // locked twice by one thread.
  ControlOperations operations;
  {
    std::lock_guard lock(controls_mutex_);
    operations = control_operations_;
  }
  auto attached = controls();
  if (!attached || !operations.complete()) return std::nullopt;
  return std::pair(std::move(*attached), operations);
}

// The workers are stopped before the instances are taken, and nodes leave the registry before
// their instances are released. The release runs with the manager unlocked, since a deinit may
// call the host.
PluginHost::~PluginHost() {
  // Native code may hang in its handlers or its deinit; the program's end waits for
  // it only up to the deadlines.
  workers_->stop_all();
  std::vector<std::pair<std::string, SharedInstance>> loaded;
  if (auto manager = manager_->lock()) {
    for (const auto& id : (**manager)->loaded_ids()) {
      registry_.unregister_plugin(id);
      if (auto taken = (**manager)->take_instance(id); taken && *taken) {
        loaded.emplace_back(id, std::move(*taken));
      }
    }
  }
  release_instances(std::move(loaded));
}

// Scanning and clearing up after a crash happen under one hold of the lock; starting does not,
// because enable() takes that lock itself. A failed scan starts nothing, while a plugin that fails
// to start is logged and the rest go on.
void PluginHost::start() {
  sonvex_plugin::ScanReport report;
  std::vector<std::string> crashed;
  {
    auto manager = manager_->lock();
    if (!manager) {
      logger()->warn("[plugins] scan failed: {}", host_lock_poisoned().display());
      return;
    }
    auto scanned = (**manager)->scan();
    if (!scanned) {
      logger()->warn("[plugins] scan failed: {}", scanned.error().display());
      return;
    }
    report = std::move(*scanned);
    // Marked before its code ran and never cleared: it took the program down (or
    // hung it until it was killed) while starting. Started again it would do so again.
    for (auto& id : (**manager)->left_starting()) {
      if ((**manager)->is_loaded(id)) continue;
      // A mark whose plugin is no longer installed is cleared without touching an enabled flag.
      // Both results are ignored: a failed save must not keep the other plugins from starting.
      if (auto entry = (**manager)->entry(id); entry && *entry) {
        (void)(**manager)->set_enabled(id, false);
      }
      (void)(**manager)->set_starting(id, false);
      crashed.push_back(std::move(id));
    }
  }
  for (const auto& id : crashed) {
    logger()->error(
        "[plugins] {} ended or hung the program while it was starting last time; it is "
        "disabled (enable it again to retry)",
        id);
  }
  for (const auto& failure : report.failures) {
    logger()->warn("[plugins] skipped {}: {}", failure.dir.string(), failure.text);
  }
  // In the folder's order: the dependency check reads saved flags, not loaded
  // instances, so a dependency later in the order does not block its dependant.
  for (const auto& entry : report.entries) {
    if (!entry.enabled) continue;
    // The report was made before the crashed plugins were disabled, so its enabled flag is still
    // true for them.
    if (std::find(crashed.begin(), crashed.end(), entry.manifest.id) != crashed.end()) continue;
    if (auto enabled = enable(entry.manifest.id); !enabled) {
      logger()->warn("[plugins] failed to start {}: {}", entry.manifest.id,
                     enabled.error().display());
    }
  }
}

// Stops at the first dependency that fails. Optional ones are skipped entirely, so neither their
// absence nor a wrong version blocks the plugin, and a dependency with no version given passes at
// any version. The caller must hold the manager's lock.
PluginHost::Result<void> PluginHost::check_dependencies(
    const PluginManager& manager, const sonvex_plugin::PluginManifest& manifest) {
  for (const auto& dependency : manifest.dependencies) {
    if (dependency.optional) continue;
    auto entry = manager.entry(dependency.id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) {
      return std::unexpected(runtime_error(fmt::format(
          "dependency {} is not installed (required by {})", dependency.id, manifest.id)));
    }
    if (!(*entry)->enabled) {
      return std::unexpected(
          runtime_error(fmt::format("dependency {} is disabled (enable it first, required by {})",
                                    dependency.id, manifest.id)));
    }
    if (dependency.version.empty()) continue;
    // The requirement is read before the dependency's own version.
    auto requirement = sonvex_plugin::semver::parse_requirement(dependency.version);
    if (!requirement) {
      return std::unexpected(
          runtime_error(fmt::format("invalid version req: {}", requirement.error())));
    }
    auto version = sonvex_plugin::semver::parse_version((*entry)->manifest.version);
    if (!version) {
      return std::unexpected(runtime_error(fmt::format("dep version parse: {}", version.error())));
    }
    if (!requirement->matches(*version)) {
      return std::unexpected(runtime_error(
          fmt::format("dependency {} version {} does not satisfy {} (required by {})",
                      dependency.id, (*entry)->manifest.version, dependency.version, manifest.id)));
    }
  }
  return {};
}

// Starts a plugin in stages: copy its entry, check dependencies, load and init with no lock held,
// then lock again to record it. A plugin already loaded is a success with nothing done. Two calls
// for one plugin can both get past that first check; the one that comes second to the recording
// gets AlreadyExists.
PluginHost::Result<void> PluginHost::enable(std::string_view id) {
  sonvex_plugin::PluginEntry entry;
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(host_lock_poisoned());
    if ((**manager)->is_loaded(id)) return {};
    auto found = (**manager)->entry(id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(unknown_plugin(id));
    entry = std::move(**found);
  }
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(host_lock_poisoned());
    if (auto checked = check_dependencies(***manager, entry.manifest); !checked) return checked;
  }

  // Loading and init run plugin code, which may call back into the host.
  std::vector<std::filesystem::path> code{
      sonvex_plugin::manifest::entry_artifact_name(entry.manifest, entry.dir)};
  if (auto named = sonvex_plugin::resolve_plugin_path(entry.dir, entry.manifest.entry)) {
    code.push_back(std::move(*named));
  }
  auto api = std::make_shared<HostApiImpl>(weak_from_this(), entry.manifest.id, entry.dir,
                                           std::move(code));
  // Native code runs from the library's load on, outside any bound: the mark names
  // it if it takes the program down before its init returns.
  const bool native = entry.manifest.runtime == sonvex_plugin::PluginRuntime::Native;
  if (native) set_starting_mark(id, true);
  auto started = start_instance(entry.manifest, entry.dir, api);
  // This rests on the opening words of start_instance()'s error text; changing them there would
  // leave a hanging plugin enabled. The flag goes off before the mark is cleared, so if the
  // program ends in between, start() still finds the mark.
  if (!started && native && started.error().text.starts_with("did not finish starting")) {
    // Hung in its init: the next start would hang the same way.
    if (auto manager = manager_->lock()) (void)(**manager)->set_enabled(id, false);
  }
  // Cleared on failure too: an init that returns an error is no crash, and a mark left behind
  // would have the next start() disable the plugin.
  if (native) set_starting_mark(id, false);
  if (!started) return std::unexpected(std::move(started.error()));
  auto instance = std::move(*started);

  SharedInstance shared;
  Result<void> stored;
  {
    // The chain ends at its first failure. Whether the plugin is loaded is asked again because the
    // lock was free while plugin code ran.
    auto manager = manager_->lock();
    if (!manager) {
      stored = std::unexpected(host_lock_poisoned());
    } else if (auto marked = (**manager)->set_enabled(id, true); !marked) {
      stored = std::unexpected(std::move(marked.error()));
    } else if ((**manager)->is_loaded(id)) {
      // Another enable got there first; this instance is released below, unlocked.
      stored = std::unexpected(PluginError::make(
          PluginErrorKind::AlreadyExists, fmt::format("instance for {} already loaded", id)));
    } else if (auto inserted = (**manager)->insert_instance(std::move(instance)); !inserted) {
      stored = std::unexpected(std::move(inserted.error()));
    } else if (auto got = (**manager)->instance(id); !got) {
      stored = std::unexpected(std::move(got.error()));
    } else {
      shared = std::move(*got);
    }
  }
  // Done outside the lock's scope: tearing an instance down may run plugin code that calls the
  // host and waits for that same lock.
  instance.reset();
  if (!stored) return stored;

  // A manifest without a dsp section gives a node with both flags false and no insert_after. The
  // node shares the manager's instance, so disable() and remove() unregister it before they
  // release that instance.
  if (entry.manifest.kind == sonvex_plugin::PluginKind::Dsp) {
    if (!shared) {
      return std::unexpected(PluginError::make(PluginErrorKind::NotLoaded, std::string(id)));
    }
    const auto& dsp = entry.manifest.dsp;
    sonvex_plugin::dsp::DspNode node(std::string(id), dsp && dsp->first,
                                     dsp && dsp->allow_multiple_nodes, shared,
                                     dsp ? dsp->insert_after : std::nullopt);
    if (auto registered = registry_.register_node(std::move(node)); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
  }
  logger()->info("[plugins] enabled {}", id);
  return {};
}

// A mark that cannot be saved does not stop the start; the failure is just logged.
void PluginHost::set_starting_mark(std::string_view id, bool starting) {
  auto manager = manager_->lock();
  if (!manager) return;
  if (auto saved = (**manager)->set_starting(id, starting); !saved) {
    logger()->warn("[plugins] could not save the start mark of {}: {}", id,
                   saved.error().display());
  }
}

// The instance leaves the manager first, so later lookups by dispatch_event() and route_message()
// find nothing to post to. Stopping the worker then clears what was queued earlier, and the
// release comes last.
PluginHost::Result<void> PluginHost::unload_outside_lock(std::string_view id) {
  SharedInstance taken;
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(host_lock_poisoned());
    auto got = (**manager)->take_instance(id);
    if (!got) return std::unexpected(std::move(got.error()));
    taken = std::move(*got);
  }
  // Queued events and messages go first; a handler still running is waited for
  // only up to the workers' deadline.
  workers_->stop(id);
  // deinit may call back into the host (configuration, windows), which takes the lock,
  // and may hang: it is waited for only up to the release deadline.
  release_instances({{std::string(id), std::move(taken)}});
  return {};
}

// The node goes first, so the registry no longer offers an instance that is being released. The
// flag is saved last: if unloading fails, the plugin stays enabled in the records.
PluginHost::Result<void> PluginHost::disable(std::string_view id) {
  registry_.unregister_plugin(std::string(id));
  if (auto unloaded = unload_outside_lock(id); !unloaded) return unloaded;
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(host_lock_poisoned());
    if (auto marked = (**manager)->set_enabled(id, false); !marked) return marked;
  }
  logger()->info("[plugins] disabled {}", id);
  return {};
}

// Same order as disable(), with the uninstall in place of the flag, so a failed unload leaves the
// plugin installed.
PluginHost::Result<void> PluginHost::remove(std::string_view id) {
  registry_.unregister_plugin(std::string(id));
  if (auto unloaded = unload_outside_lock(id); !unloaded) return unloaded;
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(host_lock_poisoned());
    if (auto removed = (**manager)->uninstall(id); !removed) return removed;
  }
  logger()->info("[plugins] uninstalled {}", id);
  return {};
}

// The chain is synced even after a failure, because disable() drops the node before the steps that
// can fail, and the chain must follow the registry. uninstall() does the same for remove().
PluginHost::TextResult<void> PluginHost::set_enabled(std::string_view id, bool enabled) {
  auto outcome = enabled ? enable(id) : disable(id);
  sync_chain_if_attached();
  if (!outcome) return std::unexpected(outcome.error().display());
  return {};
}

PluginHost::TextResult<void> PluginHost::uninstall(std::string_view id) {
  auto outcome = remove(id);
  sync_chain_if_attached();
  if (!outcome) return std::unexpected(outcome.error().display());
  return {};
}

// Listing is not a pure read: a plugin that is enabled but not loaded is started again, and a
// failure's text goes into its row. With one plugin loaded, one disabled and one enabled but not
// loaded, just the third is retried. The rows are filled first because enable() takes the
// manager's lock itself.
PluginHost::TextResult<std::vector<PluginInfo>> PluginHost::list() {
  std::vector<PluginInfo> infos;
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(std::string("plugin manager lock poisoned"));
    const auto nodes = registry_.node_ids();
    for (const auto& entry : (**manager)->entries()) {
      auto info = plugin_info(entry.manifest);
      info.enabled = entry.enabled;
      info.loaded = (**manager)->is_loaded(entry.manifest.id);
      info.dsp_node = std::find(nodes.begin(), nodes.end(), entry.manifest.id) != nodes.end();
      infos.push_back(std::move(info));
    }
  }
  bool retried = false;
  for (auto& info : infos) {
    if (!info.enabled || info.loaded) continue;
    retried = true;
    if (auto enabled = enable(info.id); !enabled) info.error = enabled.error().display();
  }
  if (retried) sync_chain_if_attached();
  return infos;
}

PluginHost::TextResult<nlohmann::json> PluginHost::config(std::string_view id) const {
  auto manager = manager_->lock();
  if (!manager) return std::unexpected(host_lock_poisoned().display());
  auto got = (**manager)->config(id);
  if (!got) return std::unexpected(got.error().display());
  return std::move(*got);
}

PluginHost::TextResult<void> PluginHost::set_config(std::string_view id, std::string_view key,
                                                    nlohmann::json value) {
  // Made before value is moved into the manager; afterwards there would be nothing left to quote.
  const std::string notice = compact(nlohmann::json{{"key", std::string(key)}, {"value", value}});
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(host_lock_poisoned().display());
    if (auto stored = (**manager)->set_config_value(id, key, std::move(value)); !stored) {
      return std::unexpected(stored.error().display());
    }
  }
  // Published after the lock is released, since delivery goes through route_message(), which takes
  // it again, and after the value is stored, so a plugin that reads its configuration on this
  // notice finds the change.
  bus_->publish(BusMessage::make("host", id, "config:changed", bytes(notice)));
  return {};
}

// The panel id is looked up in the manifest, so a caller names a declared panel and not a file.
// The panel's path still goes through the path rule. The lock is held until the file has been
// read.
PluginHost::TextResult<std::string> PluginHost::panel_html(std::string_view id,
                                                           std::string_view panel_id) const {
  auto manager = manager_->lock();
  if (!manager) return std::unexpected(host_lock_poisoned().display());
  auto entry = (**manager)->entry(id);
  if (!entry) return std::unexpected(entry.error().display());
  if (!*entry) return std::unexpected(fmt::format("unknown plugin {}", id));
  const auto& ui = (*entry)->manifest.ui;
  const sonvex_plugin::UiPanel* panel = nullptr;
  if (ui) {
    for (const auto& p : ui->panels) {
      if (p.id == panel_id) {
        panel = &p;
        break;
      }
    }
  }
  if (panel == nullptr) return std::unexpected(fmt::format("unknown panel {}", panel_id));
  auto path = sonvex_plugin::resolve_plugin_file((*entry)->dir, panel->entry);
  // The path rule's own text: the front end shows it as it stands.
  if (!path) return std::unexpected(path.error().text);
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("read {}: {}", path->string(),
                                       std::error_code(errno, std::generic_category()).message()));
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PluginHost::PanelIcons PluginHost::panel_icons(std::string_view id) const {
  std::lock_guard lock(icons_mutex_);
  auto it = panel_icons_.find(id);
  return it == panel_icons_.end() ? PanelIcons{} : it->second;
}

bool PluginHost::set_panel_icon(std::string_view id, std::string_view panel_id,
                                std::string_view icon) {
  std::lock_guard lock(icons_mutex_);
  auto it = panel_icons_.find(id);
  if (it == panel_icons_.end()) it = panel_icons_.emplace(std::string(id), PanelIcons{}).first;
  auto& icons = it->second;
  const std::string panel(panel_id);
  // The limit holds for new panels alone: once it is reached, the icon of a panel already known
  // can still change, and an unknown panel gets false with no icon stored.
  if (!icons.contains(panel) && icons.size() >= sonvex_plugin::limits::kMaxPanelIcons) return false;
  icons[panel] = std::string(icon);
  return true;
}

PluginHost::TextResult<std::filesystem::path> PluginHost::ensure_plugins_dir() const {
  std::filesystem::path dir;
  {
    auto manager = manager_->lock();
    if (!manager) return std::unexpected(std::string("plugin manager lock poisoned"));
    dir = (**manager)->plugins_dir();
  }
  // The lock is released by now, so a slow disk holds nobody up. A folder that already exists is
  // no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create plugins dir: {}", ec.message()));
  return dir;
}

void PluginHost::trigger_ui_action(std::string_view id, std::string_view action,
                                   std::string_view payload) const {
  // An empty payload becomes a small object: action "refresh" goes out on topic "ui:refresh" with
  // {"action":"refresh"}. Any other payload is passed on unchanged, without a check that it is
  // JSON.
  const std::string body = payload.empty()
                               ? compact(nlohmann::json{{"action", std::string(action)}})
                               : std::string(payload);
  bus_->publish(BusMessage::make("ui", id, fmt::format("ui:{}", action), bytes(body)));
}

namespace {

// Lines a plugin can make the host repeat at will.
sonvex_log::Throttle& busy_lines() {
  static sonvex_log::Throttle t(10, std::chrono::seconds(1));
  return t;
}
sonvex_log::Throttle& failure_lines() {
  static sonvex_log::Throttle t(10, std::chrono::seconds(1));
  return t;
}
sonvex_log::Throttle& dropped_lines() {
  static sonvex_log::Throttle t(10, std::chrono::seconds(1));
  return t;
}

void note_dropped(std::string_view id, std::string_view what) {
  if (auto held = dropped_lines().pass()) {
    logger()->warn("[plugins] {} dropped for {}: its queue is full{}", what, id,
                   sonvex_log::held_back(*held));
  }
}

}  // namespace

// Hands the event to the workers and returns without waiting for handlers. The loaded instances
// are collected under the lock and posted to after its release; the shared handles stay valid even
// if a plugin is unloaded in between.
void PluginHost::dispatch_event(const HostEvent& event) const {
  std::vector<std::pair<std::string, SharedInstance>> instances;
  {
    auto manager = manager_->lock();
    if (!manager) {
      logger()->error("[plugins] manager lock poisoned, event {} dropped",
                      sonvex_plugin::describe(event));
      return;
    }
    for (auto& id : (**manager)->loaded_ids()) {
      auto got = (**manager)->instance(id);
      if (got && *got) instances.emplace_back(std::move(id), std::move(*got));
    }
  }
  for (auto& [id, instance] : instances) {
    // The raiser itself, from inside its own handler, misses it.
    if (workers_->runs_on(id)) continue;
    auto job = [instance, event] {
      // The instance's own lock keeps two threads out of its code at once. If the instance has
      // been emptied since the job was posted, the job ends quietly.
      auto locked = instance->lock();
      if (!locked || !**locked) return;
      if (auto handled = (**locked)->handle_event(event); !handled) {
        if (auto held = failure_lines().pass()) {
          logger()->warn("[plugins] event handler failed: {}{}", handled.error().display(),
                         sonvex_log::held_back(*held));
        }
      }
    };
    if (!workers_->post(id, std::move(job))) note_dropped(id, "event");
  }
}

// Finds who should get the message and posts a job for each receiver. An empty target means all
// loaded plugins; a named one that is not loaded is passed over, and the result is still success.
// Success does not say that the message was handled, or even queued.
PluginHost::Result<void> PluginHost::route_message(LockedManager& manager, PluginWorkers& workers,
                                                   const BusMessage& message) {
  std::vector<std::string> receivers;
  {
    auto m = manager.lock();
    if (!m) return std::unexpected(host_lock_poisoned());
    if (!message.target.empty()) {
      receivers.push_back(message.target);
    } else {
      receivers = (**m)->loaded_ids();
    }
  }
  for (const auto& id : receivers) {
    // Looked up again for each receiver, with the lock free in between, so a plugin unloaded since
    // the list was made is skipped. A failure here ends the loop after earlier receivers may
    // already have been served.
    SharedInstance instance;
    {
      auto m = manager.lock();
      if (!m) return std::unexpected(host_lock_poisoned());
      auto got = (**m)->instance(id);
      if (!got) return std::unexpected(std::move(got.error()));
      instance = std::move(*got);
    }
    if (!instance) continue;
    // A plugin sending to itself from inside its own handler misses the message.
    if (workers.runs_on(id)) {
      if (auto held = busy_lines().pass()) {
        logger()->warn("[plugins] skip message for busy instance {}{}", id,
                       sonvex_log::held_back(*held));
      }
      continue;
    }
    // The job may run after this call has returned, so it keeps its own copies of the message and
    // of the id used in the log line.
    auto job = [instance, message, id] {
      auto locked = instance->lock();
      if (!locked || !**locked) return;
      auto handled = (**locked)->handle_message(message.source, message.topic, message.payload);
      if (handled) return;
      if (auto held = failure_lines().pass()) {
        logger()->warn("[plugins] {} failed to handle {}: {}{}", id, message.topic,
                       handled.error().display(), sonvex_log::held_back(*held));
      }
    };
    if (!workers.post(id, std::move(job))) note_dropped(id, "message " + message.topic);
  }
  return {};
}

// The registry is read before the settings lock is taken, so other users of the settings wait just
// for the edit of the chain.
void PluginHost::sync_dsp_chain(sonvex_audio::dsp::SharedDspSettings& settings) const {
  const auto ids = registry_.node_ids();
  const auto multi = registry_.multi_node_list();
  std::unique_lock lock(settings.mutex);
  chain::sync_plugin_nodes(settings.value.processing_chain, ids, multi);
}

// Takes no lock on the settings: the caller must be their sole user during the call.
void PluginHost::apply_dsp_nodes(sonvex_audio::dsp::AudioDspSettings& settings) const {
  chain::sync_plugin_nodes(settings.processing_chain, registry_.node_ids(),
                           registry_.multi_node_list());
}

void PluginHost::sync_chain_if_attached() const {
  std::shared_ptr<sonvex_audio::dsp::SharedDspSettings> dsp;
  {
    // The shared pointer is copied out so that the settings lock is not taken inside
    // controls_mutex_. Before controls are attached there is no chain to sync, and nothing
    // happens.
    std::lock_guard lock(controls_mutex_);
    if (controls_) dsp = controls_->dsp_settings;
  }
  if (dsp) sync_dsp_chain(*dsp);
}

}  // namespace sonvex_core::plugins
