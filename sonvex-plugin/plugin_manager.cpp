/*
 * Keeps a table of plugin entries and a map of loaded instances in memory, and carries flags,
 * marks and configurations to and from one state file. Scanning or registering a folder fills the
 * table; an instance is accepted only for an entry that is enabled there. Changes to saved values
 * reread the file under the update mutex, alter a copy and go through save_update to save_state.
 * Configuration reads use a cache checked against the file's stamp. Unloading takes the instance
 * out of its map first and runs its deinit afterwards.
 */
#include "sonvex-plugin/plugin_manager.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "sonvex-log/log.hpp"
#include "sonvex-plugin/host_limits.hpp"
#include "sonvex-plugin/limit_checks.hpp"
#include "sonvex-plugin/manifest_rules.hpp"

namespace sonvex_plugin {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_plugin::plugin_manager");
  return l;
}

// The file's reader keeps 127 levels; a configuration object sits two levels down.
constexpr std::size_t kMaxSavedConfigDepth = 125;

PluginError lock_poisoned() { return runtime_error("plugin manager lock poisoned"); }

PluginError unknown(std::string_view id) {
  return PluginError::make(PluginErrorKind::UnknownPlugin, std::string(id));
}

}  // namespace

PluginManager::PluginManager(std::filesystem::path plugins_dir, std::filesystem::path state_path,
                             StateSaver save)
    : plugins_dir_(std::move(plugins_dir)),
      state_path_(std::move(state_path)),
      save_(std::move(save)) {}

// Drops the reader's unreadable flag, so a damaged file looks the same as an empty one. The
// updating methods call read_state_file themselves because they need that flag.
PluginState PluginManager::load_state(const std::filesystem::path& path) {
  return read_state_file(path).state;
}

PluginManager::Result<void> PluginManager::save_state(PluginState state) const {
  // The writer recurses once per level, and the reader would refuse the file: a value
  // nested past what the file can hold is not written at all.
  for (const auto& [id, record] : state) {
    // The depth counts the configuration object itself: a value of 124 levels under a key makes
    // 125 and passes, one of 125 levels makes 126 and is refused. The loop ends before the cache
    // or the file is touched, so one bad record stops the save as a whole.
    if (json_depth(record.config, kMaxSavedConfigDepth) > kMaxSavedConfigDepth) {
      return std::unexpected(PluginError::make(
          PluginErrorKind::StateIo, fmt::format("configuration of {} nests too deep", id)));
    }
  }
  {
    // The cache goes before the write, whether or not the write succeeds; a failed save costs one
    // more read. The lock ends with this block, so readers do not wait for the disk.
    std::lock_guard lock(cache_mutex_);
    cache_.reset();
  }
  if (auto saved = save_(state_path_, state_document(state)); !saved) {
    return std::unexpected(PluginError::make(PluginErrorKind::StateIo, saved.error()));
  }
  return {};
}

PluginManager::Result<void> PluginManager::save_update(const StateFileRead& read,
                                                       PluginState state) const {
  // Only the flag of the earlier read is used here; the new contents come entirely from the second
  // argument. When the rename fails, nothing is written and the unreadable file stays where it
  // was.
  if (read.unreadable) {
    // The file's values would be lost by the rewrite: keep its text beside it.
    auto kept = state_path_;
    kept += ".unreadable";
    std::error_code ec;
    std::filesystem::rename(state_path_, kept, ec);
    if (ec) {
      return std::unexpected(PluginError::make(
          PluginErrorKind::StateIo, fmt::format("keep {}: {}", kept.string(), ec.message())));
    }
    logger()->warn("[plugins] unreadable plugin-state.json kept as {}", kept.string());
  }
  return save_state(std::move(state));
}

PluginManager::Result<ScanReport> PluginManager::scan() {
  std::error_code ec;
  const auto status = std::filesystem::status(plugins_dir_, ec);
  // Returns before the table lock is taken, so a missing folder leaves the table as it was. Past
  // this point the table is cleared, and a folder that cannot be opened leaves it empty.
  if (ec || !std::filesystem::exists(status)) return ScanReport{};

  // Held exclusively until the scan returns, so readers of the table never see it half filled.
  // Loaded instances live in the other map and are not affected.
  auto table = table_.lock();
  if (!table) return std::unexpected(lock_poisoned());
  (*table)->clear();
  const PluginState saved = load_state(state_path_);

  std::filesystem::directory_iterator it(plugins_dir_, ec);
  if (ec) {
    return std::unexpected(PluginError::make(PluginErrorKind::StateIo,
                                             fmt::format("read plugins dir: {}", ec.message())));
  }
  ScanReport report;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code item_ec;
    // An entry that cannot be examined is passed over. Its error has a variable of its own because
    // ec decides whether the loop goes on.
    if (!it->is_directory(item_ec) || item_ec) continue;
    const auto dir = it->path();
    auto manifest = manifest::load_from_dir(dir);
    if (!manifest) {
      report.failures.push_back({dir, manifest.error().display()});
      continue;
    }
    // Copied out before the manifest is moved into the entry; the id is still needed as the table
    // key.
    const std::string id = manifest->id;
    const auto record = saved.find(id);
    // A plugin without a saved record starts disabled. When two folders carry one id, both are
    // reported and the later one listed overwrites the earlier in the table.
    PluginEntry entry{std::move(*manifest), dir, record != saved.end() && record->second.enabled};
    (**table)[id] = entry;
    report.entries.push_back(std::move(entry));
  }
  return report;
}

PluginManager::Result<std::string> PluginManager::register_dir(const std::filesystem::path& dir) {
  auto manifest = manifest::load_from_dir(dir);
  if (!manifest) return std::unexpected(manifest.error());
  std::string id = manifest->id;
  // Manifest and state file are both read before the table lock is taken, so no disk access
  // happens under it.
  const PluginState saved = load_state(state_path_);
  const auto record = saved.find(id);
  const bool enabled = record != saved.end() && record->second.enabled;

  // An entry of the same id is replaced: an update or a reinstall reads its folder anew.
  auto table = table_.lock();
  if (!table) return std::unexpected(lock_poisoned());
  (**table)[id] = PluginEntry{std::move(*manifest), dir, enabled};
  return id;
}

// Three outcomes: an error for a poisoned lock, an empty optional for an unknown id, or a copy
// that stays valid after the lock is released.
PluginManager::Result<std::optional<PluginEntry>> PluginManager::entry(std::string_view id) const {
  auto table = table_.lock_shared();
  if (!table) return std::unexpected(lock_poisoned());
  auto it = (*table)->find(std::string(id));
  if (it == (*table)->end()) return std::optional<PluginEntry>{};
  return std::optional<PluginEntry>(it->second);
}

std::vector<PluginEntry> PluginManager::entries() const {
  std::vector<PluginEntry> out;
  auto table = table_.lock_shared();
  if (!table) return out;
  for (const auto& [id, e] : **table) out.push_back(e);
  return out;
}

PluginManager::Result<bool> PluginManager::is_enabled(std::string_view id) const {
  auto e = entry(id);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::unexpected(unknown(id));
  return (*e)->enabled;
}

// The table lock must end before persist_state, which takes the update mutex and then this same
// lock. Still holding it would block the thread on itself and reverse the lock order.
PluginManager::Result<void> PluginManager::set_enabled(std::string_view id, bool enabled) {
  {
    auto table = table_.lock();
    if (!table) return std::unexpected(lock_poisoned());
    auto it = (*table)->find(std::string(id));
    if (it == (*table)->end()) return std::unexpected(unknown(id));
    it->second.enabled = enabled;
  }
  return persist_state();
}

PluginManager::Result<void> PluginManager::set_starting(std::string_view id, bool starting) {
  std::lock_guard update(update_mutex_);
  StateFileRead read = read_state_file(state_path_);
  PluginState next = read.state;
  auto& record = next[std::string(id)];
  // An unchanged mark costs no write, and the record that the lookup may have added is dropped
  // with the copy. An unreadable file is rewritten even so, which moves the old text aside.
  if (record.starting == starting && !read.unreadable) return {};
  record.starting = starting;
  return save_update(read, std::move(next));
}

std::vector<std::string> PluginManager::left_starting() const {
  std::vector<std::string> ids;
  for (const auto& [id, record] : load_state(state_path_)) {
    if (record.starting) ids.push_back(id);
  }
  // Sorted so that the result does not depend on the order in which the state is walked.
  std::sort(ids.begin(), ids.end());
  return ids;
}

PluginManager::Result<void> PluginManager::persist_state() const {
  std::lock_guard update(update_mutex_);
  StateFileRead read = read_state_file(state_path_);
  PluginState next;
  {
    // The shared lock covers just the building of the new state and is released before the file is
    // written.
    auto table = table_.lock_shared();
    if (!table) return std::unexpected(lock_poisoned());
    for (const auto& [id, e] : **table) {
      PluginPersistedState record;
      if (auto it = read.state.find(id); it != read.state.end()) record = std::move(it->second);
      record.enabled = e.enabled;
      next.emplace(id, std::move(record));
    }
  }
  return save_update(read, std::move(next));
}

PluginManager::FileStamp PluginManager::stamp() const {
  struct stat st {};
  // A file that cannot be examined gives the default stamp. Two such stamps are equal, so the
  // state of an absent file is cached as well.
  if (::stat(state_path_.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2,000,000,005.
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          ns(st.st_mtim), ns(st.st_ctim)};
}

std::shared_ptr<const PluginState> PluginManager::cached_state() const {
  // The stamp is taken before the read: a write in between changes it again, so a
  // stale read is never kept under the new file's stamp.
  const FileStamp now = stamp();
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && cache_->stamp == now) return cache_->state;
  }
  // The file is read outside the cache lock, so two threads may both read it; the later one to
  // finish leaves its result in the cache.
  auto state = std::make_shared<const PluginState>(load_state(state_path_));
  std::lock_guard lock(cache_mutex_);
  cache_ = StateCache{now, state};
  return state;
}

PluginManager::Result<nlohmann::json> PluginManager::config(std::string_view id) const {
  auto e = entry(id);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::unexpected(unknown(id));
  // The shared pointer keeps this state alive for the lookup even if a save drops the cache
  // meanwhile.
  const auto saved = cached_state();
  if (auto it = saved->find(std::string(id)); it != saved->end()) return it->second.config;
  return nlohmann::json::object();
}

PluginManager::Result<void> PluginManager::set_config_value(std::string_view id,
                                                            std::string_view key,
                                                            nlohmann::json value) {
  auto e = entry(id);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::unexpected(unknown(id));
  // Key and value are checked before the update mutex is taken and the file is read.
  if (auto ok = check_length(key, limits::kMaxKeyBytes, "config key"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto text = checked_json_text(value, "config value"); !text) {
    return std::unexpected(std::move(text.error()));
  }
  std::lock_guard update(update_mutex_);
  StateFileRead read = read_state_file(state_path_);
  PluginState next = read.state;
  auto& config = next[std::string(id)].config;
  config[std::string(key)] = std::move(value);
  // The limit applies to the compact text of the whole configuration with the new value in it, so
  // a small value can be refused when the rest is already large. Invalid UTF-8 is replaced while
  // measuring, because the default handler would throw.
  if (config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() >
      limits::kMaxConfigBytes) {
    return std::unexpected(refusal_error(fmt::format(
        "configuration of {} would be larger than {} bytes", id, limits::kMaxConfigBytes)));
  }
  return save_update(read, std::move(next));
}

PluginManager::Result<void> PluginManager::insert_instance(std::unique_ptr<PluginInstance> given) {
  // Owned here, so a refused instance is released before the call returns.
  std::unique_ptr<PluginInstance> instance = std::move(given);
  const std::string id = instance->manifest().id;
  auto enabled = is_enabled(id);
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) {
    return std::unexpected(PluginError::make(
        PluginErrorKind::NotLoaded, fmt::format("{} is disabled; enable it before loading", id)));
  }
  // Declared after the local instance, so on a refusal the map lock is released first and the
  // plugin's own cleanup runs without it.
  auto map = instances_.lock();
  if (!map) return std::unexpected(lock_poisoned());
  if ((*map)->contains(id)) {
    return std::unexpected(PluginError::make(PluginErrorKind::AlreadyExists,
                                             fmt::format("instance for {} already loaded", id)));
  }
  (**map)[id] = std::make_shared<LockedInstance>(std::move(instance));
  return {};
}

// The caller gets a share, so the instance outlives an unload that happens while it is in use. An
// id that is not loaded gives a null pointer and no error.
PluginManager::Result<SharedInstance> PluginManager::instance(std::string_view id) const {
  auto map = instances_.lock();
  if (!map) return std::unexpected(lock_poisoned());
  auto it = (*map)->find(std::string(id));
  if (it == (*map)->end()) return SharedInstance{};
  return it->second;
}

// A snapshot: the caller can lock each instance in turn without holding the map lock.
std::vector<SharedInstance> PluginManager::instances() const {
  std::vector<SharedInstance> out;
  auto map = instances_.lock();
  if (!map) return out;
  for (const auto& [id, i] : **map) out.push_back(i);
  return out;
}

std::vector<std::string> PluginManager::loaded_ids() const {
  std::vector<std::string> ids;
  auto map = instances_.lock();
  if (!map) return ids;
  ids.reserve((*map)->size());
  for (const auto& [id, instance] : **map) ids.push_back(id);
  return ids;
}

bool PluginManager::is_loaded(std::string_view id) const {
  auto map = instances_.lock();
  return map && (*map)->contains(std::string(id));
}

PluginManager::Result<SharedInstance> PluginManager::take_instance(std::string_view id) {
  auto map = instances_.lock();
  if (!map) return std::unexpected(lock_poisoned());
  // Extracting removes the id and hands over the map's share in one step, so of two concurrent
  // callers just one receives the instance.
  auto node = (*map)->extract(std::string(id));
  if (node.empty()) return SharedInstance{};
  return std::move(node.mapped());
}

void PluginManager::deinit(const SharedInstance& instance) {
  // A null instance is accepted, which lets unload and remove_entry pass on the result for a
  // plugin that is not loaded.
  if (!instance) return;
  if (auto locked = instance->lock()) (**locked)->deinit();
}

PluginManager::Result<void> PluginManager::unload(std::string_view id) {
  auto taken = take_instance(id);
  if (!taken) return std::unexpected(taken.error());
  deinit(*taken);
  return {};
}

PluginManager::Result<void> PluginManager::remove_entry(std::string_view id) {
  auto taken = take_instance(id);
  if (!taken) return std::unexpected(taken.error());
  deinit(*taken);
  // Gives up this share before the entry goes and the state is saved. The instance itself is freed
  // here unless another caller still holds a share.
  taken->reset();
  {
    auto table = table_.lock();
    if (!table) return std::unexpected(lock_poisoned());
    (*table)->erase(std::string(id));
  }
  return persist_state();
}

PluginManager::Result<void> PluginManager::uninstall(std::string_view id) {
  auto e = entry(id);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::unexpected(unknown(id));
  // Copied because remove_entry erases the table entry that holds it.
  const auto dir = (*e)->dir;
  // A failure here leaves the folder in place. If deleting the folder fails instead, the entry and
  // its record are already gone, and a later scan can find what is left of the folder.
  if (auto removed = remove_entry(id); !removed) return removed;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    return std::unexpected(PluginError::make(
        PluginErrorKind::StateIo, fmt::format("remove {}: {}", dir.string(), ec.message())));
  }
  return {};
}

}  // namespace sonvex_plugin
