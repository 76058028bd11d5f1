#pragma once
// The application handle over real windows: GTK windows with web views on the
// main loop, the tray, the file dialogs, the opener and the exit request.
//
//   auto shell = GtkShell::create(runtime, options);   // main thread, display open
//   shell->build_window(main_settings);
//   shell->run();                                       // until exit(code)
//
// Thread: any for the AppHandle operations; the windows' GTK work runs on the
// main thread (see main_thread.hpp).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/app_handle.hpp"
#include "app/commands/shell_records.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace sonvex_core::runtime {
class Runtime;
}  // namespace sonvex_core::runtime

namespace sonvex::shell {

class WebWindow;
class Tray;
class CredentialStore;

// What the environment may change, read once at start.
struct ShellOptions {
  std::filesystem::path data_dir;  // web storage, icons
  std::filesystem::path log_dir;   // sonvex.log
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path executable;
  // Test seams (compiled in with the test hooks, empty otherwise).
  std::optional<std::filesystem::path> opener_log;  // addresses appended, not opened
  std::optional<std::string> file_dialog;           // the path every dialog answers; "" cancels
  std::optional<std::string> script_dialog;         // "accept" or "dismiss"
  std::optional<std::string> endpoints;             // JSON text for the pages
  std::optional<std::string> drop_page_ready;       // a window label whose ready mark is lost
};

class GtkShell final : public app::AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(sonvex_core::runtime::Runtime& runtime, ShellOptions options);
  ~GtkShell() override;

  // Main thread: runs the main loop until exit(); returns the exit code.
  int run();
  void set_server_state(std::shared_ptr<sonvex_core::server::ServerState> state);
  void set_tray(std::shared_ptr<Tray> tray);
  [[nodiscard]] std::shared_ptr<Tray> tray() const;

  std::shared_ptr<app::ShellWindow> window(std::string_view label) override;
  std::expected<std::shared_ptr<app::ShellWindow>, std::string> build_window(
      const app::WindowSettings& settings) override;
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string payload) override;
  void run_on_main(std::function<void()> fn) override;
  std::optional<std::filesystem::path> log_dir() const override { return options_.log_dir; }
  std::optional<std::filesystem::path> data_dir() const override { return options_.data_dir; }
  std::optional<std::filesystem::path> resource_dir() const override {
    return options_.resource_dir;
  }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  void save_dialog(std::string suggested_name,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  std::expected<void, std::string> set_tray_strings(const app::TrayMenuStrings& strings) override;
  std::expected<void, std::string> set_tray_state(const app::TrayState& state) override;
  void exit(int code) override;
  // Ends the program the way the exit command does (the server stopped, the lock
  // released), for those who cannot wait on a page: a signal, or a tray Exit that the
  // page did not carry out. Main thread.
  void exit_through_command();
  std::shared_ptr<sonvex_core::server::ServerState> server_state() const override;

  // Main thread. A window that was built with visible=false (the start hidden).
  std::expected<std::shared_ptr<WebWindow>, std::string> build(const app::WindowSettings& settings,
                                                               bool visible);
  [[nodiscard]] std::shared_ptr<WebWindow> find(std::string_view label) const;
  [[nodiscard]] std::vector<std::shared_ptr<WebWindow>> windows() const;
  void forget(const std::string& label);  // the window was destroyed
  // Main thread: tells the server whether any window shows the level now, so that
  // while none does the audio thread does not wake the events thread for it.
  void note_meters_wanted();

  // The bridge: a command from a page (main thread); reply gets the reply JSON text.
  void invoke(const std::shared_ptr<WebWindow>& from, std::string name, std::string args,
              std::function<void(std::string)> reply);
  void shell_operation(const std::shared_ptr<WebWindow>& from, const std::string& name,
                       const std::string& args, std::function<void(std::string)> reply);

  // Addresses for the system handler (or the test log).
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);
  // File chooser for opening; done gets the path or none (main thread).
  void open_dialog(const std::string& filters_json,
                   std::function<void(std::optional<std::string>)> done);

  [[nodiscard]] const ShellOptions& options() const { return options_; }
  [[nodiscard]] sonvex_core::runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] long uptime_ms() const;

 private:
  sonvex_core::runtime::Runtime& runtime_;
  const ShellOptions options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  WebKitWebContext* context_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;  // guarded by mutex_
  std::shared_ptr<sonvex_core::server::ServerState> state_;                 // guarded by mutex_
  std::shared_ptr<Tray> tray_;                                              // guarded by mutex_
  std::optional<int> exit_code_;                                            // guarded by mutex_
  std::shared_ptr<CredentialStore> credentials_;                            // main thread
};

}  // namespace sonvex::shell
