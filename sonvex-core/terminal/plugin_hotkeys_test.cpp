// A plugin's hotkey through the console programs' services, on a private X server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/terminal/counted_hotkey_manager_testing.hpp"
#include "sonvex-core/terminal/terminal_services.hpp"
#include "sonvex-core/testing/private_display.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::terminal {
namespace {

// Follows one key press from the X server through the hotkey manager and the host to the plugin's
// log.
TEST(PluginHotkeys, AKeyPressedOnTheDisplayReachesThePlugin) {
  testing::PrivateDisplay display;
  if (!display.available()) GTEST_SKIP() << testing::PrivateDisplay::why();
  ASSERT_TRUE(display.start([] { return make_system_hotkey_manager().has_value(); }));
  testing::ScopedConfigDir config;
  plugins::testing::install(plugins::testing::host_plugin("k"), "k");
  plugins::testing::save_enabled({{"dev.test.k", true}});
  // Shared by the factory and each manager it makes, so the count stays valid even if a manager
  // outlives the host.
  auto live = std::make_shared<std::atomic<int>>(0);
  auto platform = TerminalPlatform::system();
  platform.hotkeys = [live]() -> std::expected<std::unique_ptr<HotkeyManager>, std::string> {
    auto manager = make_system_hotkey_manager();
    if (!manager) return std::unexpected(manager.error());
    return std::make_unique<CountedManager>(std::move(*manager), live);
  };
  {
    // The host lives only in this block, so its shutdown begins before the count is checked.
    auto host =
        plugins::PluginHost::create({}, std::make_shared<TerminalFrontendServices>(platform));
    host->start();
    const std::string shortcut = "Ctrl+Shift+K";
    host->bus()->publish(sonvex_plugin::BusMessage::make("test", "dev.test.k", "do:hotkey",
                                                         {shortcut.begin(), shortcut.end()}));
    // The key is pressed only after the plugin has logged its hotkey line; a press before the grab
    // would produce no event.
    ASSERT_TRUE(plugins::testing::eventually(
        [&] { return plugins::testing::has_line(*host, "dev.test.k", "[INFO] hotkey 0 1"); }));
    ASSERT_TRUE(display.press("ctrl+shift+k"));
    EXPECT_TRUE(plugins::testing::eventually([&] {
      return plugins::testing::has_line(
          *host, "dev.test.k", R"([INFO] message host hotkey:1 {"shortcut":"Ctrl+Shift+K"})");
    }));
  }
  // Polled, because the hotkey thread may let go after the host is gone. CountedManager lowers the
  // count after destroying the inner manager, so 0 means the display is released. The display is
  // declared first and therefore destroyed last.
  EXPECT_TRUE(plugins::testing::eventually([&] { return live->load() == 0; }));
}

}  // namespace
}  // namespace sonvex_core::terminal
