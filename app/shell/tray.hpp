#pragma once
// The tray icon: an AppIndicator "sonvex-main-tray" with the program's icon, the
// tooltip as its title and the seven-entry menu. Every click becomes the event
// "tray-action" to all windows; the page decides what it means. The texts and the
// two flags live in TrayContext, each behind its own lock, taken only for a copy
// or a store. Without a StatusNotifier host there is no icon to come back from.
//
// Thread: the Tray's operations on the main thread; TrayContext from any thread.
// Log target: tray.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/commands/app_handle.hpp"
#include "app/commands/shell_records.hpp"

typedef struct _AppIndicator AppIndicator;

namespace sonvex::shell {

class TrayContext {
 public:
  [[nodiscard]] app::TrayMenuStrings strings() const;
  [[nodiscard]] app::TrayState state() const;
  void set_strings(app::TrayMenuStrings strings);
  void set_state(app::TrayState state);

 private:
  mutable std::mutex strings_mutex_;
  app::TrayMenuStrings strings_;  // guarded by strings_mutex_
  mutable std::mutex state_mutex_;
  app::TrayState state_;  // guarded by state_mutex_
};

class Tray {
 public:
  // exit_anyway ends the program when the page has not done so exit_deadline after an
  // Exit click (a page whose web process died, or that hangs, answers nothing).
  static constexpr std::chrono::milliseconds kExitDeadline{3000};
  Tray(app::AppHandle& app, std::function<void()> exit_anyway,
       std::chrono::milliseconds exit_deadline = kExitDeadline)
      : app_(app), exit_anyway_(std::move(exit_anyway)), exit_deadline_(exit_deadline) {}
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Creates the indicator with the icon in icon_dir/{icon_name}.svg.
  [[nodiscard]] std::expected<void, std::string> create(const std::filesystem::path& icon_dir,
                                                        const std::string& icon_name);
  // Rebuilds the menu and the title; nothing when there is no indicator.
  [[nodiscard]] std::expected<void, std::string> refresh();
  [[nodiscard]] std::expected<void, std::string> set_strings(app::TrayMenuStrings strings);
  [[nodiscard]] std::expected<void, std::string> set_state(app::TrayState state);

  void on_menu_event(const std::string& id);
  // Whether a StatusNotifier host (org.kde.StatusNotifierWatcher on the session bus)
  // is there to show the icon; each change is sent to the pages as "tray-host-changed".
  [[nodiscard]] bool host_available() const { return host_available_; }
  void set_host_available(bool available);
  [[nodiscard]] TrayContext& context() { return context_; }
  [[nodiscard]] int rebuilds() const { return rebuilds_; }

 private:
  static int on_exit_deadline(void* data);

  app::AppHandle& app_;
  std::function<void()> exit_anyway_;
  std::chrono::milliseconds exit_deadline_;
  unsigned exit_timer_ = 0;  // GLib source while an Exit click waits for the page
  TrayContext context_;
  AppIndicator* indicator_ = nullptr;
  int rebuilds_ = 0;
  unsigned host_watch_ = 0;
  bool host_available_ = false;
};

}  // namespace sonvex::shell
