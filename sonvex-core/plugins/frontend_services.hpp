#pragma once
// What a front end offers to plugins: opening links, notifications, global
// hotkeys and plugin panels. The desktop program and the console programs each
// implement it and hand it to the server state, which passes it to the plugin
// host unchanged.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sonvex_core::plugins {

// Delivers the hotkey message to the plugin that registered the hotkey. Takes the
// front end's description of the key event, which the host does not use.
// Thread: any; shared by the front end's hotkey machinery.
using HotkeyCallback = std::shared_ptr<const std::function<void(std::string_view)>>;

// Thread: any; plugins call in from the thread their host call runs on.
// Every operation answers success or an error text that goes back to the plugin.
class FrontendServices {
 public:
  virtual ~FrontendServices() = default;

  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> notify(std::string_view title,
                                                  std::string_view body) = 0;
  virtual std::expected<void, std::string> register_hotkey(std::string_view shortcut,
                                                           HotkeyCallback callback) = 0;
  virtual std::expected<void, std::string> open_window(std::string_view plugin_id,
                                                       std::string_view panel_id,
                                                       std::string_view title) = 0;

 protected:
  FrontendServices() = default;
  FrontendServices(const FrontendServices&) = default;
  FrontendServices& operator=(const FrontendServices&) = default;
};

// Does nothing and always succeeds; for programs and tests without a front end.
class NullFrontendServices final : public FrontendServices {
 public:
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> notify(std::string_view, std::string_view) override {
    return {};
  }
  std::expected<void, std::string> register_hotkey(std::string_view, HotkeyCallback) override {
    return {};
  }
  std::expected<void, std::string> open_window(std::string_view, std::string_view,
                                               std::string_view) override {
    return {};
  }
};

}  // namespace sonvex_core::plugins
