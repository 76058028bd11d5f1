/*
 * Carries out desktop requests: opening URLs, notifications, global hotkeys and plugin windows.
 * Hotkey grabs and window work go to the main thread through call_on_main, which hands the result
 * back, while shortcut parsing, URLs and notifications are called directly. Hotkey events come in
 * through a GLib watch on the manager's descriptor and go to the callback stored under the
 * hotkey's id.
 */
#include "app/shell/frontend_services.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

#include <unordered_map>

#include "app/shell/gtk_shell.hpp"
#include "app/shell/hotkey_event.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/plugin_window.hpp"
#include "app/shell/web_window.hpp"
#include "sonvex-core/platform/notifications.hpp"

namespace sonvex::shell {

using sonvex_core::terminal::Hotkey;

// The grabs and their callbacks; created, used and destroyed on the main thread.
struct DesktopFrontendServices::Hotkeys {
  // Empty until the first registration, so a run without hotkeys makes no manager.
  std::unique_ptr<sonvex_core::terminal::HotkeyManager> manager;
  std::unordered_map<std::uint32_t, std::pair<Hotkey, sonvex_core::plugins::HotkeyCallback>> keys;
  // Zero means that no watch is installed.
  guint watch = 0;

  // The watch holds a raw pointer to this object, so it has to go before the members it uses.
  ~Hotkeys() {
    if (watch) g_source_remove(watch);
  }

  void pump() {
    std::vector<sonvex_core::terminal::HotkeyEvent> events;
    manager->poll(events);
    for (const auto& event : events) {
      auto it = keys.find(event.id);
      if (it == keys.end()) continue;
      auto callback = it->second.second;  // a callback may register another hotkey
      (*callback)(hotkey_event_text(it->second.first, event.pressed));
    }
  }

  // GLib calls this when the descriptor has data; the return value keeps the watch in place for
  // later events.
  static gboolean readable(gint, GIOCondition, gpointer data) {
    static_cast<Hotkeys*>(data)->pump();
    return G_SOURCE_CONTINUE;
  }

  std::expected<void, std::string> add(const Hotkey& hotkey,
                                       sonvex_core::plugins::HotkeyCallback callback) {
    if (!manager) {
      auto made = sonvex_core::terminal::make_system_hotkey_manager();
      if (!made) return std::unexpected(made.error());
      manager = std::move(*made);
      if (int fd = manager->event_fd(); fd >= 0) {
        watch = g_unix_fd_add(fd, G_IO_IN, readable, this);
      }
    }
    // Checked before the grab, so a second registration neither grabs again nor replaces the first
    // callback.
    if (keys.contains(hotkey.id)) {
      return std::unexpected(std::string("the combination is already registered"));
    }
    auto grabbed = manager->register_hotkey(hotkey);
    if (!grabbed) return grabbed;
    // Stored only after the grab succeeded, so a failed one leaves no entry, and before the pump,
    // which can then find the new hotkey's events. Callbacks may thus run before add returns.
    keys.emplace(hotkey.id, std::pair{hotkey, std::move(callback)});
    // Events the registration's round trip queued are not on the socket any more.
    pump();
    return {};
  }
};

DesktopFrontendServices::DesktopFrontendServices(std::shared_ptr<GtkShell> shell)
    : shell_(std::move(shell)), hotkeys_(std::make_shared<Hotkeys>()) {}

DesktopFrontendServices::~DesktopFrontendServices() {
  // The grabs end on the main thread, which owns them.
  auto hotkeys = std::move(hotkeys_);
  post_to_main([hotkeys] {});
}

std::expected<void, std::string> DesktopFrontendServices::open_url(std::string_view url) {
  auto opened = shell_->open_url(url);
  if (!opened) return std::unexpected(fmt::format("open_url: {}", opened.error()));
  return {};
}

std::expected<void, std::string> DesktopFrontendServices::notify(std::string_view title,
                                                                 std::string_view body) {
  auto shown = sonvex_core::platform::show_notification(title, body);
  if (!shown) return std::unexpected(fmt::format("notify: {}", shown.error()));
  return {};
}

std::expected<void, std::string> DesktopFrontendServices::register_hotkey(
    std::string_view shortcut, sonvex_core::plugins::HotkeyCallback callback) {
  // A shortcut that cannot be parsed is refused here, without involving the main thread.
  auto hotkey = sonvex_core::terminal::parse_hotkey(shortcut);
  if (!hotkey) return std::unexpected(fmt::format("hotkey register: {}", hotkey.error()));
  // The references captured here stay valid because the call waits for the result.
  auto added = call_on_main([&] { return hotkeys_->add(*hotkey, std::move(callback)); });
  if (!added) return std::unexpected(fmt::format("hotkey register: {}", added.error()));
  return {};
}

std::expected<void, std::string> DesktopFrontendServices::open_window(std::string_view plugin_id,
                                                                      std::string_view panel_id,
                                                                      std::string_view title) {
  // The label depends on the plugin alone, so opening a second panel of the same plugin only
  // focuses the window already there.
  const auto label = plugin_window_label(plugin_id);
  return call_on_main([&]() -> std::expected<void, std::string> {
    if (auto existing = shell_->find(label)) return existing->set_focus();
    app::WindowSettings settings;
    settings.label = label;
    settings.url = plugin_window_path(plugin_id, panel_id);
    settings.title = std::string(title);
    settings.width = 520;
    settings.height = 720;
    settings.min_width = 360;
    settings.min_height = 480;
    settings.decorations = false;
    settings.transparent = true;
    auto built = shell_->build(settings, true);
    if (!built) return std::unexpected(built.error());
    return {};
  });
}

}  // namespace sonvex::shell
