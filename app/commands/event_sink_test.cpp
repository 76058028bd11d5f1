/*
 * Checks DesktopEventSink against a fake application handle that records each successful emission
 * as a pair of name and payload. The first test calls the sink's operations one after another and
 * compares the whole recorded list. The others close the main window, make emissions fail, and try
 * valid and invalid event names.
 */
#include "app/commands/event_sink.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "app/commands/headless_app.hpp"

namespace sonvex::events {
namespace {

// A headless handle whose window "main" can be opened and closed.
class RecordingApp final : public app::AppHandle {
 public:
  // In order of emission. There is no lock, so the sink must be driven from one thread in these
  // tests.
  std::vector<std::pair<std::string, std::string>> events;
  bool main_open = true;
  // While set, emit returns an error and records nothing, which stands for a shell that no longer
  // accepts events.
  bool fail = false;

  std::shared_ptr<app::ShellWindow> window(std::string_view label) override {
    // Each request makes a new window object. That is enough here, because the sink only tests the
    // result for null.
    return label == "main" && main_open ? std::make_shared<Window>() : nullptr;
  }
  // From here on, apart from emit, the overrides are the least the interface needs: they refuse,
  // do nothing, or return an empty result.
  std::expected<std::shared_ptr<app::ShellWindow>, std::string> build_window(
      const app::WindowSettings&) override {
    return std::unexpected(std::string("no"));
  }
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    if (fail) return std::unexpected(std::string("closed"));
    events.emplace_back(event, std::move(payload));
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                           std::string) override {
    return {};
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> log_dir() const override { return {}; }
  std::optional<std::filesystem::path> data_dir() const override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return {}; }
  std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  void save_dialog(std::string,
                   std::function<void(std::optional<std::filesystem::path>)>) override {}
  std::expected<void, std::string> set_tray_strings(const app::TrayMenuStrings&) override {
    return {};
  }
  std::expected<void, std::string> set_tray_state(const app::TrayState&) override { return {}; }
  void exit(int) override {}
  std::shared_ptr<sonvex_core::server::ServerState> server_state() const override { return {}; }

 private:
  // Declared below its use in window(), which works because member function bodies are compiled as
  // if after the complete class.
  struct Window final : app::ShellWindow {
    std::string label() const override { return "main"; }
    std::expected<void, std::string> show() override { return {}; }
    std::expected<void, std::string> hide() override { return {}; }
    std::expected<void, std::string> minimize() override { return {}; }
    std::expected<void, std::string> unminimize() override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
  };
};

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(DesktopEventSink, EmitsEachOperationAsItsEvent) {
  auto app = std::make_shared<RecordingApp>();
  DesktopEventSink sink(app);
  namespace s = sonvex_core::session;
  sink.device_connected({"Pixel", "10.0.0.2", 30, s::ClientPlatform::Ios});
  sink.device_disconnected();
  // The infinite loss rate must come out as null, since JSON has no infinity. The initialiser
  // stops at the buffer duration, so the drop counters keep their defaults and appear as zeros in
  // the expected text.
  sink.audio_metrics({1, 2, 3, 4, std::numeric_limits<double>::infinity(), 0.25, 5});
  sink.udp_audio_warning();
  sink.mute_state_changed(true);
  sink.audio_level(42);
  // 0.5 and 0.25 are exact in binary, so the expected text does not depend on rounding.
  sink.audio_spectrum({0.5f}, {0.25f});
  sink.server_stopped();
  sink.web_client_count(1);
  sink.virtual_audio_install_progress("Configuring devices...");
  // The absent reason must still appear, as an explicit null, not as a missing key.
  sink.aec_status_changed({true, true, std::nullopt});
  sink.monitoring_enabled_changed(false);
  // A total of 0 is written as a number even though 10 bytes are reported as downloaded.
  sink.plugin_download_progress({"a.b", 10, 0, true});
  const Events want = {
      {"device-connected", R"({"name":"Pixel","ip":"10.0.0.2","latency":30,"platform":"ios"})"},
      {"device-disconnected", "null"},
      {"audio-metrics",
       R"({"bitrate":1,"sampleRate":2,"latencyMs":3,"networkLatencyMs":4,"packetLossRate":null,"jitterMs":0.25,"bufferDurationMs":5,)"
       R"("dropped":{"total":0,"channel_full":0,"not_this_stream":0,"late":0,"too_far_ahead":0,)"
       R"("buffer_full":0,"over_memory":0,"not_rebuilt":0,"undecodable":0,"underrun_at_ceiling":0,"output_full":0}})"},
      {"udp_audio_warning", "null"},
      {"mute-state-changed", "true"},
      {"audio-level", "42"},
      {"audio-spectrum", R"({"raw":[0.5],"processed":[0.25]})"},
      {"server-stopped", "null"},
      {"web-client-count", "1"},
      {"virtual-audio-install-progress", R"("Configuring devices...")"},
      {"aec-status-changed", R"({"available":true,"enabled":true,"reason":null})"},
      {"monitoring-enabled-changed", "false"},
      {"plugin-download-progress", R"({"id":"a.b","downloaded":10,"total":0,"done":true})"},
  };
  // Comparing the whole list also catches an extra, missing or reordered event, not just a wrong
  // payload.
  EXPECT_EQ(app->events, want);
}

TEST(DesktopEventSink, DropsTheSpectrumWithoutAMainWindowAndSurvivesFailedEmits) {
  auto app = std::make_shared<RecordingApp>();
  app->main_open = false;
  DesktopEventSink sink(app);
  // Emission would still succeed at this point, so the empty list proves that the window check
  // stopped the event.
  sink.audio_spectrum({1.0f}, {1.0f});
  EXPECT_TRUE(app->events.empty());
  app->fail = true;
  // The main window is still closed, but only the spectrum depends on it. This event reaches emit,
  // gets the error "closed", and the sink must return normally.
  sink.server_stopped();  // logged and lost
  EXPECT_TRUE(app->events.empty());
}

TEST(EventNames, FollowTheShellsRule) {
  EXPECT_TRUE(is_valid_event_name("udp_audio_warning"));
  // Covers the slash, colon and hyphen in one name; the name above covers the underscore.
  EXPECT_TRUE(is_valid_event_name("a/b:c-1"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("two words"));
}

}  // namespace
}  // namespace sonvex::events
