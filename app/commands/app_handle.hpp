#pragma once
// What the command bodies and the desktop event sink need of the desktop shell:
// windows by label, events to the pages, the main thread, the application's
// folders and file dialogs, the tray, the exit request and the one server state.
// The windowed shell implements it; HeadlessApp implements it without windows.
//
// Thread: any, unless an operation says otherwise.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/shell_records.hpp"

namespace sonvex_core::server {
class ServerState;
}  // namespace sonvex_core::server

namespace sonvex::app {

// One window of the shell. Each request answers nothing or the shell's error text.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  [[nodiscard]] virtual std::string label() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> show() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> hide() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> minimize() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unminimize() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_focus() = 0;
  // The platform's window effects (acrylic when on, none when off); windows
  // without effects answer success and change nothing.
  [[nodiscard]] virtual std::expected<void, std::string> set_effects(bool) { return {}; }
  // Hands the window to the window system's interactive move, following the
  // pointer while its first button is held; answers once the move has started, or at
  // once, starting none, when that button is no longer held.
  [[nodiscard]] virtual std::expected<void, std::string> start_move() {
    return std::unexpected(std::string("this window cannot be moved"));
  }
  // Called once, on the main thread, when the window is destroyed.
  virtual void on_destroyed(std::function<void()>) {}

 protected:
  ShellWindow() = default;
  ShellWindow(const ShellWindow&) = default;
  ShellWindow& operator=(const ShellWindow&) = default;
};

// What a new window is built from.
struct WindowSettings {
  std::string label;
  std::string url;  // inside the application's web assets, e.g. "index.html#/settings"
  std::string title;
  double width = 0, height = 0, min_width = 0, min_height = 0;  // logical pixels
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The window with this label, or null.
  [[nodiscard]] virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<std::shared_ptr<ShellWindow>, std::string> build_window(
      const WindowSettings& settings) = 0;

  // An event with a JSON payload text to every window, or to one window by label.
  [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event,
                                                              std::string payload) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> emit_to(std::string_view label,
                                                                 std::string_view event,
                                                                 std::string payload) = 0;

  // Runs fn on the shell's main thread, later or at once.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // The application's log, data and resource folders; none when the shell cannot
  // name one.
  [[nodiscard]] virtual std::optional<std::filesystem::path> log_dir() const = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> data_dir() const = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Opens a path with the system's default handler.
  [[nodiscard]] virtual std::expected<void, std::string> open_path(
      const std::filesystem::path& path) = 0;
  // Asks where to save; `done` gets the chosen path, or none when the user cancelled.
  virtual void save_dialog(std::string suggested_name,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // Stores the tray's texts or state and rebuilds its menu and tooltip.
  [[nodiscard]] virtual std::expected<void, std::string> set_tray_strings(
      const TrayMenuStrings& strings) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_tray_state(const TrayState& state) = 0;

  // Asks the shell to end the program with this code; returns at once.
  virtual void exit(int code) = 0;

  // The program's server state; null before the set-up registered it.
  [[nodiscard]] virtual std::shared_ptr<sonvex_core::server::ServerState> server_state() const = 0;

 protected:
  AppHandle() = default;
  AppHandle(const AppHandle&) = default;
  AppHandle& operator=(const AppHandle&) = default;
};

}  // namespace sonvex::app
