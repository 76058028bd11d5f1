#pragma once
// The application handle without windows, for the command harness and tests:
// events go to a callback, window requests find no window ("main window not
// found" is the callers' text), the tray only stores what it is given, the save
// dialog answers a path set beforehand (else it is cancelled), and exit records
// its code for the owner to act on. Paths open only through an opener the owner
// sets.
//
// Thread: any. The event callback is called on the emitting thread, without a
// lock of this object held.
#include <atomic>
#include <mutex>

#include "app/commands/app_handle.hpp"

namespace sonvex::app {

class HeadlessApp final : public AppHandle {
 public:
  using EventCallback = std::function<void(std::string_view event, std::string_view payload)>;
  using ExitCallback = std::function<void(int code)>;
  using PathOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

  struct Folders {
    std::optional<std::filesystem::path> log, data, resources;
  };

  HeadlessApp(EventCallback on_event, ExitCallback on_exit, Folders folders = {});

  // Registers the server state (the desktop set-up's step); once.
  void set_server_state(std::shared_ptr<sonvex_core::server::ServerState> state);
  // What open_path hands its path to; without one, opening fails.
  void set_path_opener(PathOpener opener);
  // What every later save dialog answers; none cancels it.
  void set_save_choice(std::optional<std::filesystem::path> choice);

  std::shared_ptr<ShellWindow> window(std::string_view label) override;
  std::expected<std::shared_ptr<ShellWindow>, std::string> build_window(
      const WindowSettings& settings) override;
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string payload) override;
  void run_on_main(std::function<void()> fn) override;
  std::optional<std::filesystem::path> log_dir() const override { return folders_.log; }
  std::optional<std::filesystem::path> data_dir() const override { return folders_.data; }
  std::optional<std::filesystem::path> resource_dir() const override { return folders_.resources; }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  void save_dialog(std::string suggested_name,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  std::expected<void, std::string> set_tray_strings(const TrayMenuStrings& strings) override;
  std::expected<void, std::string> set_tray_state(const TrayState& state) override;
  void exit(int code) override;
  std::shared_ptr<sonvex_core::server::ServerState> server_state() const override;

  [[nodiscard]] TrayMenuStrings tray_strings() const;
  [[nodiscard]] TrayState tray_state() const;
  // The code of the first exit request, or none.
  [[nodiscard]] std::optional<int> exit_code() const;

 private:
  const EventCallback on_event_;
  const ExitCallback on_exit_;
  const Folders folders_;
  mutable std::mutex mutex_;
  std::shared_ptr<sonvex_core::server::ServerState> state_;  // guarded by mutex_
  TrayMenuStrings tray_strings_;                             // guarded by mutex_
  TrayState tray_state_;                                     // guarded by mutex_
  std::optional<int> exit_code_;                             // guarded by mutex_
  PathOpener opener_;                                        // guarded by mutex_
  std::optional<std::filesystem::path> save_choice_;         // guarded by mutex_
};

}  // namespace sonvex::app
