#pragma once
// What the console programs offer plugins: links open in the default browser,
// notifications go to the desktop's notification service, global hotkeys are
// grabbed by a thread of their own, and panel windows are refused.
//
// The hotkey thread "sonvex-hotkeys" starts with the first registration and
// owns the system hotkey facility and the callbacks; registrations reach it
// through a request queue and last until the services object is destroyed,
// which ends the thread within one pass of its loop (about 10 ms, plus a
// callback that is running).
//
// Thread: any; register_hotkey blocks its caller until the hotkey thread has
// answered. Callbacks run on the hotkey thread, one at a time.
// Owns: the sending end of the hotkey thread's request queue.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/terminal/hotkey.hpp"

namespace sonvex_core::terminal {

namespace detail {
class HotkeyRequestSender;
}  // namespace detail

using HotkeyManagerFactory =
    std::function<std::expected<std::unique_ptr<HotkeyManager>, std::string>()>;

// The platform facilities behind the services; tests replace them.
struct TerminalPlatform {
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  std::function<std::expected<void, std::string>(std::string_view title, std::string_view body)>
      notify;
  // Called on the hotkey thread, once per thread start.
  HotkeyManagerFactory hotkeys;

  // xdg-open, libnotify and X11.
  [[nodiscard]] static TerminalPlatform system();
};

class TerminalFrontendServices final : public plugins::FrontendServices {
 public:
  TerminalFrontendServices();
  explicit TerminalFrontendServices(TerminalPlatform platform);
  ~TerminalFrontendServices() override;
  TerminalFrontendServices(const TerminalFrontendServices&) = delete;
  TerminalFrontendServices& operator=(const TerminalFrontendServices&) = delete;

  // "open_url: {}" with the opener's error.
  std::expected<void, std::string> open_url(std::string_view url) override;
  // "notify: {}" with the notification service's error.
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  // Errors: "invalid hotkey: {}", "spawn hotkey thread: {}", "hotkey thread
  // exited during startup", "hotkey manager init failed: {}", "hotkey
  // register failed: {}", "hotkey thread exited". A failed thread start
  // leaves nothing behind, so the next call tries again. Called from a hotkey
  // callback, the registration is served at once on the hotkey thread.
  std::expected<void, std::string> register_hotkey(std::string_view shortcut,
                                                   plugins::HotkeyCallback callback) override;
  // Always "plugin {} requested a panel window, which terminal frontends cannot show".
  std::expected<void, std::string> open_window(std::string_view plugin_id,
                                               std::string_view panel_id,
                                               std::string_view title) override;

 private:
  const TerminalPlatform platform_;
  std::mutex hotkey_mutex_;
  // Empty until the first successful thread start; never cleared afterwards.
  std::unique_ptr<detail::HotkeyRequestSender> hotkey_requests_;  // guarded by hotkey_mutex_
  // Ends once the requests' queue closes; joined with a deadline on destruction.
  sonvex_audio::thread::NamedThread hotkey_thread_;  // guarded by hotkey_mutex_
};

}  // namespace sonvex_core::terminal
