/*
 * Implements the application handle without any windows: requests are answered from stored values
 * or passed to callbacks supplied by the owner. Values that can change after construction are read
 * and written under one mutex, while the callbacks and folders are const and need no lock.
 * Callbacks run after the mutex is released, so they may call back into this object.
 */
#include "app/commands/headless_app.hpp"

#include <fmt/format.h>

namespace sonvex::app {

HeadlessApp::HeadlessApp(EventCallback on_event, ExitCallback on_exit, Folders folders)
    : on_event_(std::move(on_event)), on_exit_(std::move(on_exit)), folders_(std::move(folders)) {}

void HeadlessApp::set_server_state(std::shared_ptr<sonvex_core::server::ServerState> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void HeadlessApp::set_path_opener(PathOpener opener) {
  std::lock_guard lock(mutex_);
  opener_ = std::move(opener);
}

// With this handle DesktopEventSink drops audio-spectrum, because it finds no main window.
std::shared_ptr<ShellWindow> HeadlessApp::window(std::string_view) { return nullptr; }

std::expected<std::shared_ptr<ShellWindow>, std::string> HeadlessApp::build_window(
    const WindowSettings& settings) {
  return std::unexpected(fmt::format("cannot build window {}: no windows here", settings.label));
}

std::expected<void, std::string> HeadlessApp::emit(std::string_view event, std::string payload) {
  // The callback may be empty; the event then disappears and still counts as sent. The views it
  // receives are valid only during the call.
  if (on_event_) on_event_(event, payload);
  return {};
}

std::expected<void, std::string> HeadlessApp::emit_to(std::string_view label, std::string_view,
                                                      std::string) {
  return std::unexpected(fmt::format("window {} not found", label));
}

// Runs fn on the calling thread and returns after it, so a caller must not hold a lock that fn
// takes.
void HeadlessApp::run_on_main(std::function<void()> fn) { fn(); }

std::expected<void, std::string> HeadlessApp::open_path(const std::filesystem::path& path) {
  PathOpener opener;
  {
    std::lock_guard lock(mutex_);
    // The opener is copied so that it can run unlocked; the mutex is not recursive, and an opener
    // calling set_path_opener would otherwise deadlock.
    opener = opener_;
  }
  if (opener) return opener(path);
  return std::unexpected(fmt::format("cannot open {}: no file manager here", path.string()));
}

void HeadlessApp::set_save_choice(std::optional<std::filesystem::path> choice) {
  std::lock_guard lock(mutex_);
  save_choice_ = std::move(choice);
}

void HeadlessApp::save_dialog(std::string,
                              std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> choice;
  {
    std::lock_guard lock(mutex_);
    // Copied, not moved, so the same choice answers later dialogs as well.
    choice = save_choice_;
  }
  // The answer arrives before save_dialog returns, on the caller's thread.
  done(std::move(choice));
}

std::expected<void, std::string> HeadlessApp::set_tray_strings(const TrayMenuStrings& strings) {
  std::lock_guard lock(mutex_);
  tray_strings_ = strings;
  return {};
}

std::expected<void, std::string> HeadlessApp::set_tray_state(const TrayState& state) {
  std::lock_guard lock(mutex_);
  tray_state_ = state;
  return {};
}

void HeadlessApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first request wins: after exit(3), a call of exit(0) leaves the code at 3 and does not
    // run the callback again.
    if (exit_code_) return;
    exit_code_ = code;
  }
  if (on_exit_) on_exit_(code);
}

std::shared_ptr<sonvex_core::server::ServerState> HeadlessApp::server_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

TrayMenuStrings HeadlessApp::tray_strings() const {
  std::lock_guard lock(mutex_);
  return tray_strings_;
}

TrayState HeadlessApp::tray_state() const {
  std::lock_guard lock(mutex_);
  return tray_state_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace sonvex::app
