#pragma once
// What the plugin host's tests share: the built test plugins copied into the
// configuration directory's plugins folder, saved flags, a front end that records
// hotkeys and refuses what it is told to, and waiting for a plugin's log line.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-plugin/plugin_manager.hpp"

namespace sonvex_core::plugins::testing {

inline std::filesystem::path build_dir() {
  const char* binary = std::getenv("SONVEX_BINARY_DIR");
  return binary != nullptr ? binary : SONVEX_BINARY_DIR;
}

// A variant of the host's test plugins ("hello", "k", "half", …).
inline std::filesystem::path host_plugin(const std::string& variant) {
  return build_dir() / "host-test-plugins" / variant;
}

// Copies a plugin folder into the plugins folder under `folder`; returns the copy.
inline std::filesystem::path install(const std::filesystem::path& from, const std::string& folder) {
  const auto to = plugins_dir() / folder;
  std::filesystem::create_directories(to);
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return to;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Saves the flags as the host would (scans first, so every folder has its entry).
inline void save_enabled(const std::vector<std::pair<std::string, bool>>& flags) {
  sonvex_plugin::PluginManager manager(plugins_dir(), plugin_state_path(), plugin_state_saver());
  (void)manager.scan();
  for (const auto& [id, on] : flags) (void)manager.set_enabled(id, on);
}

inline bool saved_enabled(const std::string& id) {
  sonvex_plugin::PluginManager manager(plugins_dir(), plugin_state_path(), plugin_state_saver());
  (void)manager.scan();
  auto on = manager.is_enabled(id);
  return on && *on;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool has_line(const PluginHost& host, const std::string& id, const std::string& line) {
  for (const auto& l : host.logs().lines(id)) {
    if (l == line) return true;
  }
  return false;
}

// Accepts every hotkey but those in `refuse`, keeps the callbacks to fire them, and
// refuses windows.
class RecordingServices final : public FrontendServices {
 public:
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> notify(std::string_view, std::string_view) override {
    return {};
  }
  std::expected<void, std::string> register_hotkey(std::string_view shortcut,
                                                   HotkeyCallback callback) override {
    std::lock_guard lock(mutex_);
    if (std::find(refuse.begin(), refuse.end(), shortcut) != refuse.end()) {
      return std::unexpected("the combination is taken by another program");
    }
    hotkeys_.emplace_back(std::string(shortcut), std::move(callback));
    return {};
  }
  std::expected<void, std::string> open_window(std::string_view, std::string_view,
                                               std::string_view title) override {
    std::lock_guard lock(mutex_);
    windows_.emplace_back(title);
    return std::unexpected("no windows here");
  }

  // Fires every registration of the shortcut once.
  void fire(std::string_view shortcut) {
    std::vector<HotkeyCallback> callbacks;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [s, c] : hotkeys_) {
        if (s == shortcut) callbacks.push_back(c);
      }
    }
    for (const auto& c : callbacks) (*c)("pressed");
  }
  std::vector<std::string> windows() {
    std::lock_guard lock(mutex_);
    return windows_;
  }

  std::vector<std::string> refuse;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, HotkeyCallback>> hotkeys_;  // guarded by mutex_
  std::vector<std::string> windows_;                             // guarded by mutex_
};

}  // namespace sonvex_core::plugins::testing
