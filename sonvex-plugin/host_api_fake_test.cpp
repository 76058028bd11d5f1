/*
 * Drives the fake through a HostApi reference, one call per operation, then compares a few
 * recorded lines by index and checks the configured failure. The calls must stay in the
 * interface's order, because the indices used below are the operations' numbers.
 */
#include "sonvex-plugin/host_api_fake.hpp"

#include <gtest/gtest.h>

namespace sonvex_plugin::testing {
namespace {

// Every operation through the interface, in slot order, as a runtime bridge calls them.
TEST(RecordingHostApi, RecordsEachOfTheThirtyOneOperations) {
  RecordingHostApi fake;
  HostApi& host = fake;
  host.log(2, "hi");
  (void)host.get_config("k");
  (void)host.set_config("k", 1);
  (void)host.emit_event("t", {{"a", 1}});
  (void)host.send_message({MessageTarget::Kind::Local, "c.d"}, {1, 2});
  (void)host.plugin_dir();
  (void)host.register_hotkey("Ctrl+K");
  (void)host.open_window("p");
  (void)host.audio_state();
  (void)host.play_sound("a.wav");
  (void)host.fs_read("f");
  (void)host.fs_write("f", std::vector<std::uint8_t>{1});
  (void)host.connected_devices();
  (void)host.set_timeout(5, "x");
  (void)host.clear_timeout(1);
  (void)host.http_request("GET", "https://example.invalid/", "{}", {});
  (void)host.set_interval(5, "y");
  (void)host.clear_interval(3);
  (void)host.open_url("u");
  (void)host.notify("t", "b");
  (void)host.locale();
  (void)host.host_info();
  (void)host.clipboard_read();
  (void)host.clipboard_write("c");
  (void)host.set_panel_icon("p", "i");
  (void)host.get_muted();
  (void)host.set_muted(true);
  (void)host.get_monitoring();
  (void)host.set_monitoring(false);
  (void)host.get_dsp_settings();
  (void)host.set_dsp_settings("{}");
  const auto calls = fake.calls();
  // Fatal on a mismatch, since the indexing below would read past the end of a shorter list.
  ASSERT_EQ(calls.size(), 31u);
  EXPECT_EQ(calls[4], "send_message 0 c.d 2");
  EXPECT_EQ(calls[15], "http_request GET https://example.invalid/ {} 0");
  EXPECT_EQ(calls[30], "set_dsp_settings {}");

  // Set only after the full pass, so the calls above succeed. set_timeout must fail here, because
  // error() may be read only from a result that holds one.
  fake.fail_with = runtime_error("no");
  EXPECT_EQ(host.set_timeout(1, "").error(), runtime_error("no"));
}

}  // namespace
}  // namespace sonvex_plugin::testing
