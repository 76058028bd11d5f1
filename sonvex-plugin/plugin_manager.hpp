#pragma once
// The table of plugins found in the plugins folder, with their saved state, and the
// map of loaded instances. The manager loads no plugin code: the host loads and
// initialises an instance and hands it over; the manager only asks it for its
// manifest and calls its deinit.
//
// Thread: any; every operation takes the manager by shared reference.
// Locks, in order: the update mutex (one state-file update at a time) before the
// table lock; the instance map lock before an instance's own lock and before the
// table lock. No plugin code runs under the map or the table lock: an instance is
// taken out of the map before its deinit runs under its own lock, so a deinit that
// sends a message (which needs the map) cannot wait for ever.
// Owns: the table, the map's shares of the instances, the saver.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/plugin_error.hpp"
#include "sonvex-plugin/plugin_instance.hpp"
#include "sonvex-plugin/poisonable.hpp"
#include "sonvex-plugin/state_file.hpp"

namespace sonvex_plugin {

struct PluginEntry {
  PluginManifest manifest;
  std::filesystem::path dir;
  bool enabled = false;
  bool operator==(const PluginEntry&) const = default;
};

struct ScanFailure {
  std::filesystem::path dir;
  std::string text;  // the error's display
  bool operator==(const ScanFailure&) const = default;
};

struct ScanReport {
  std::vector<PluginEntry> entries;  // in the folder's listing order
  std::vector<ScanFailure> failures;
};

class PluginManager {
 public:
  template <class T>
  using Result = std::expected<T, PluginError>;

  // Touches no file.
  PluginManager(std::filesystem::path plugins_dir, std::filesystem::path state_path,
                StateSaver save);
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Empty when the file is missing or does not read.
  [[nodiscard]] static PluginState load_state(const std::filesystem::path& path);
  // Writes the whole file from the state. StateIo with the saver's text.
  [[nodiscard]] Result<void> save_state(PluginState state) const;

  // Remakes the table from the plugins folder (a missing folder: an empty report and
  // the table as it was). Errors: Runtime, StateIo "read plugins dir: {}".
  [[nodiscard]] Result<ScanReport> scan();
  // Adds one newly installed folder, or replaces the entry of its id (an update),
  // with the saved enabled flag; the state file is not written.
  [[nodiscard]] Result<std::string> register_dir(const std::filesystem::path& dir);
  [[nodiscard]] Result<std::optional<PluginEntry>> entry(std::string_view id) const;
  // Empty when the table lock is poisoned.
  [[nodiscard]] std::vector<PluginEntry> entries() const;
  [[nodiscard]] Result<bool> is_enabled(std::string_view id) const;
  // Sets the flag and saves; a failed save leaves the new flag in the table.
  [[nodiscard]] Result<void> set_enabled(std::string_view id, bool enabled);
  // Saves or clears the plugin's "starting" mark, its other values as they are.
  [[nodiscard]] Result<void> set_starting(std::string_view id, bool starting);
  // The ids whose saved record still holds the mark.
  [[nodiscard]] std::vector<std::string> left_starting() const;
  // Writes one record per table entry with the table's flag and the saved config.
  // Refused (Runtime "plugin manager lock poisoned", file untouched) while the table
  // lock is poisoned, which would otherwise save an empty table over every record.
  [[nodiscard]] Result<void> persist_state() const;
  // A copy of the saved configuration object (empty when none). The file is read
  // again only when it changed (by its inode, size and times) since the last read.
  [[nodiscard]] Result<nlohmann::json> config(std::string_view id) const;
  // Validation when the key, the value or the plugin's whole configuration passes
  // its limit (host_limits.hpp); the file is then not touched.
  [[nodiscard]] Result<void> set_config_value(std::string_view id, std::string_view key,
                                              nlohmann::json value);

  // Stores an instance of an enabled entry; on any failure the instance is released
  // before the call returns.
  [[nodiscard]] Result<void> insert_instance(std::unique_ptr<PluginInstance> instance);
  // nullptr when none is loaded.
  [[nodiscard]] Result<SharedInstance> instance(std::string_view id) const;
  // Empty when the map lock is poisoned.
  [[nodiscard]] std::vector<SharedInstance> instances() const;
  // The ids of the loaded instances, in the map's order; empty when its lock is poisoned.
  [[nodiscard]] std::vector<std::string> loaded_ids() const;
  // False when the map lock is poisoned.
  [[nodiscard]] bool is_loaded(std::string_view id) const;
  // Takes the instance out, then runs its deinit (skipped when its lock is poisoned).
  [[nodiscard]] Result<void> unload(std::string_view id);
  // Takes the instance out and hands it back (nullptr when none is loaded), for a
  // caller that runs deinit outside its own locks.
  [[nodiscard]] Result<SharedInstance> take_instance(std::string_view id);
  // The instance's deinit under its own lock; skipped when that lock is poisoned.
  static void deinit(const SharedInstance& instance);
  // Unloads, drops the entry and saves.
  [[nodiscard]] Result<void> remove_entry(std::string_view id);
  // remove_entry, then removes the folder (StateIo "remove {}: {}").
  [[nodiscard]] Result<void> uninstall(std::string_view id);

  [[nodiscard]] const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
  [[nodiscard]] const std::filesystem::path& state_path() const { return state_path_; }

  void poison_table_for_testing() { table_.poison_for_testing(); }
  void poison_instances_for_testing() { instances_.poison_for_testing(); }

 private:
  using Table = std::unordered_map<std::string, PluginEntry>;
  using InstanceMap = std::unordered_map<std::string, SharedInstance>;

  // Under update_mutex_: keeps an unreadable file aside, then saves.
  [[nodiscard]] Result<void> save_update(const StateFileRead& read, PluginState state) const;
  // The saved state, read again only when the file changed.
  [[nodiscard]] std::shared_ptr<const PluginState> cached_state() const;

  struct FileStamp {
    bool present = false;
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct StateCache {
    FileStamp stamp;
    std::shared_ptr<const PluginState> state;
  };
  [[nodiscard]] FileStamp stamp() const;

  const std::filesystem::path plugins_dir_;
  const std::filesystem::path state_path_;
  const StateSaver save_;
  mutable std::mutex update_mutex_;  // serialises the two state-file update rules
  mutable Poisonable<Table, std::shared_mutex> table_;
  mutable Poisonable<InstanceMap> instances_;
  mutable std::mutex cache_mutex_;
  mutable std::optional<StateCache> cache_;  // guarded by cache_mutex_; dropped by each save
};

}  // namespace sonvex_plugin
