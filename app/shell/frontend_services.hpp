#pragma once
// What the desktop program offers plugins: links through the opener,
// notifications through the desktop's service, global hotkeys grabbed on the
// main thread (their callbacks run there too, with the key event as JSON text),
// and one panel window per plugin.
//
// Thread: any; the work is carried over to the main thread and waited for.
// Log target: sonvex::app.
#include <map>
#include <memory>

#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/terminal/hotkey.hpp"

namespace sonvex::shell {

class GtkShell;

class DesktopFrontendServices final : public sonvex_core::plugins::FrontendServices {
 public:
  explicit DesktopFrontendServices(std::shared_ptr<GtkShell> shell);
  ~DesktopFrontendServices() override;

  // "open_url: {}".
  std::expected<void, std::string> open_url(std::string_view url) override;
  // "notify: {}".
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  // "hotkey register: {}" with the parser's or the window system's text.
  std::expected<void, std::string> register_hotkey(
      std::string_view shortcut, sonvex_core::plugins::HotkeyCallback callback) override;
  // Focuses the plugin's window, or creates it (520 x 720, at least 360 x 480).
  std::expected<void, std::string> open_window(std::string_view plugin_id,
                                               std::string_view panel_id,
                                               std::string_view title) override;

 private:
  struct Hotkeys;
  const std::shared_ptr<GtkShell> shell_;
  std::shared_ptr<Hotkeys> hotkeys_;  // main thread
};

}  // namespace sonvex::shell
