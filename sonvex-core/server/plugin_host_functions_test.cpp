// The host functions on a real server state: the probes of its life cycle and the
// controls it attaches to its plugin host.
#include <gtest/gtest.h>

#include "sonvex-audio/dsp/settings_json.hpp"
#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/plugins/api.hpp"
#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-plugin/plugin_records.hpp"

namespace sonvex_core::server {
namespace {

namespace host_testing = plugins::testing;

// Gives each test a real ServerState over a fake sound system with one output device. The members'
// order matters: config_ is constructed before state_ and destroyed after it, so the scoped
// configuration directory is in place when create() clears leftovers and loads settings from it.
class ServerHostFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_->set_devices({{"mic",
                         "Sonvex Virtual Microphone",
                         {48000, 1, sonvex_audio::engine::SampleFormat::F32}}});
    ServerStateOptions options;
    options.output.backend = fake_;
    state_ = ServerState::create(std::make_shared<session::RecordingEventSink>(),
                                 std::make_shared<plugins::NullFrontendServices>(), std::nullopt,
                                 std::move(options));
  }
  std::shared_ptr<plugins::PluginHost> host() { return state_->plugins().shared_from_this(); }

  sonvex_core::testing::ScopedConfigDir config_;
  std::shared_ptr<sonvex_audio::engine::FakeBackend> fake_ =
      std::make_shared<sonvex_audio::engine::FakeBackend>();
  std::shared_ptr<ServerState> state_;
};

TEST_F(ServerHostFunctions, StreamingNeedsARunningLifeCycleThatIsNotHeld) {
  plugins::HostApiImpl api(host(), "p", "/nowhere");
  std::string record;
  sonvex_plugin::serialize(api.audio_state(), record);
  const auto parsed = nlohmann::ordered_json::parse(record);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  // ordered_json keeps the keys in the order of the text, so this checks the order in which the
  // record is written as well as its names.
  EXPECT_EQ(keys, (std::vector<std::string>{"streaming", "sampleRate", "channels", "inputLevel",
                                            "processedLevel", "queuedMs", "muted"}));
  EXPECT_EQ(parsed["streaming"], false);

  // The accessor gives a pointer to const; the cast lets the test occupy the reservation without a
  // phone connecting. That alone is not enough for streaming, as the next check shows while the
  // life cycle is still Stopped.
  std::const_pointer_cast<session::AudioReservation>(state_->pipeline_ownership().reservation())
      ->hand_over(session::PeerAddress::v4({127, 0, 0, 1}), std::nullopt, 1);
  EXPECT_FALSE(api.audio_state().streaming);  // stopped
  state_->lifecycle().value.state = LifecycleState::Running;
  EXPECT_TRUE(api.audio_state().streaming);
  {
    // A start or stop holds the lock: the answer comes at once, as not streaming.
    auto held = state_->lifecycle().mutex.try_lock();
    // Without the lock in hand the next check would prove nothing: it relies on the probe's own
    // try_lock failing while the state still says Running.
    ASSERT_TRUE(held);
    EXPECT_FALSE(api.audio_state().streaming);
  }
  // The block's end released the lock, so the same state reads as streaming again; the refused try
  // left nothing behind.
  EXPECT_TRUE(api.audio_state().streaming);
  state_->lifecycle().value.state = LifecycleState::Stopped;
}

TEST_F(ServerHostFunctions, ControlsActOnTheServer) {
  // Two plugins are needed: "k" makes the calls, and "k2" is the one whose log shows that the
  // event reached it.
  host_testing::install(host_testing::host_plugin("k"), "k");
  host_testing::install(host_testing::host_plugin("k2"), "k2");
  // Saved before start(), so that both plugins are already marked as enabled when the host starts.
  host_testing::save_enabled({{"dev.test.k", true}, {"dev.test.k2", true}});
  state_->plugins().start();
  plugins::HostApiImpl api(host(), "dev.test.k", plugins::plugins_dir() / "k");

  ASSERT_TRUE(api.set_monitoring(true));
  EXPECT_TRUE(api.get_monitoring().value());
  const std::string heard =
      R"([INFO] event monitoring_changed {"type":"monitoring_changed","enabled":true})";
  // The log line may arrive after set_monitoring has returned, so it is polled for. The count that
  // follows fails if a second copy has been logged by then.
  ASSERT_TRUE(host_testing::eventually(
      [&] { return host_testing::has_line(state_->plugins(), "dev.test.k2", heard); }));
  EXPECT_EQ(std::ranges::count(state_->plugins().logs().lines("dev.test.k2"), heard), 1);

  ASSERT_TRUE(api.set_muted(true));
  EXPECT_TRUE(api.get_muted().value());

  // Taken before the change, so that the later comparison covers the whole record: {"gain":3} must
  // set gain_db to 3 and leave each other setting as it was.
  const auto before = settings::current_dsp_settings(state_->runtime_controls());
  auto keys = nlohmann::ordered_json::parse(api.get_dsp_settings().value());
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.begin().key(), "gain");
  EXPECT_EQ((--keys.end()).key(), "equalizer");

  ASSERT_TRUE(api.set_dsp_settings(R"({"gain":3})"));
  auto expected = before;
  expected.gain_db = 3.0f;
  EXPECT_EQ(settings::current_dsp_settings(state_->runtime_controls()), expected);

  // An array that is never closed is not valid JSON. The refusal must change nothing, so the last
  // check expects the settings with gain 3 again.
  const auto refused = api.set_dsp_settings("[1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("invalid dsp json: "))
      << refused.error().display();
  EXPECT_EQ(settings::current_dsp_settings(state_->runtime_controls()), expected);
}

}  // namespace
}  // namespace sonvex_core::server
