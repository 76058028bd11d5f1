/*
 * Connects a built shell to its tray, server state and plugins, then leaves slow start-up work to
 * detached threads. The tray comes first, then the server state with a sink and services built
 * around the shell; plugins are started before the shell receives the state. The update check and
 * the output device preparation run on threads that share ownership of the state. A failed icon,
 * tray, thread, lock or update check is logged and start-up goes on.
 */
#include "app/shell/setup.hpp"

#include <fstream>
#include <functional>
#include <string>

#include "app/commands/event_sink.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/frontend_services.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/tray.hpp"
#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

const auto& app_log() {
  static auto l = sonvex_log::get("sonvex::app");
  return l;
}

// The program's own icon, from the embedded front end, where the indicator's
// host can read it.
std::optional<std::filesystem::path> write_icon(const std::filesystem::path& dir) {
  auto icon = find_asset("sonvex.svg");
  if (!icon) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / "sonvex.svg", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(icon->bytes.data()), std::streamsize(icon->bytes.size()));
  // Closing first flushes the buffer, so the test below also catches a failed last write; a folder
  // that could not be created shows up here as well.
  out.close();
  if (!out) return std::nullopt;
  return dir;
}

// A start-up chore that ends by itself; no one waits for it.
void detach_thread(std::string name, std::move_only_function<void()> body) {
  auto thread = sonvex_audio::thread::NamedThread::start(name, std::move(body));
  if (!thread) {
    app_log()->warn("[App] no {} thread: {}", name, thread.error());
    return;
  }
  thread->detach();
}

}  // namespace

void startup_plugin_update_check(std::shared_ptr<sonvex_core::plugins::PluginHost> host,
                                 const PluginUpdateCheck& check, std::chrono::milliseconds delay) {
  // Blocks the calling thread for the whole delay, so this belongs on a thread of its own.
  std::this_thread::sleep_for(delay);
  auto found = check(*host);
  if (!found) {
    app_log()->warn("[plugins] startup update check failed: {}", found.error());
  } else if (*found > 0) {
    app_log()->info("[plugins] startup update check: {} update(s) available", *found);
  } else {
    app_log()->info("[plugins] startup update check: everything up to date");
  }
}

void setup(const std::shared_ptr<GtkShell>& shell, PluginUpdateCheck check) {
  // The tray's callback holds the shell weakly, so it does not keep the shell alive and does
  // nothing once the shell is gone.
  std::weak_ptr<GtkShell> weak = shell;
  auto tray = std::make_shared<Tray>(*shell, [weak] {
    if (auto alive = weak.lock()) alive->exit_through_command();
  });
  shell->set_tray(tray);
  auto icon_dir = write_icon(shell->options().data_dir / "icons");
  auto built = icon_dir ? tray->create(*icon_dir, "sonvex")
                        : std::expected<void, std::string>(
                              std::unexpected(std::string("asset not found: default window icon")));
  if (!built) sonvex_log::get("tray")->warn("failed to build tray: {}", built.error());

  auto sink = std::make_shared<events::DesktopEventSink>(shell);
  auto services = std::make_shared<DesktopFrontendServices>(shell);
  auto state = sonvex_core::server::ServerState::create(sink, services, shell->resource_dir());
  state->plugins().start();
  shell->set_server_state(state);

  // Points at the plugin host but shares ownership of the whole state, so the host stays valid
  // while the update thread uses it.
  std::shared_ptr<sonvex_core::plugins::PluginHost> host(state, &state->plugins());
  detach_thread("sonvex-plugin-upd", [host, check = std::move(check)] {
    startup_plugin_update_check(host, check, std::chrono::seconds(2));
  });

  auto mode_log = sonvex_log::get("mode");
  if (auto held = sonvex_core::mode_lock::acquire(sonvex_core::mode_lock::FrontendMode::Gui)) {
    mode_log->info("GUI mode lock acquired");
  } else {
    mode_log->warn("GUI mode lock not acquired: {}", held.error());
  }

  // The lambda's copy of the state keeps it alive until the device work is done.
  detach_thread("sonvex-prepare", [state] {
    if (state->prepare_output_device()) {
      app_log()->info("[Audio] Virtual device ready at app startup");
    }
  });
}

}  // namespace sonvex::shell
