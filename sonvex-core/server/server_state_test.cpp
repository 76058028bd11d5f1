#include "sonvex-core/server/server_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::server {
namespace {

class ServerStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerState> make() {
    fake_->set_devices(
        {{"mic", "Sonvex Virtual Microphone",
          sonvex_audio::engine::DeviceConfig{48000, 1, sonvex_audio::engine::SampleFormat::F32}}});
    ServerStateOptions options;
    options.output.backend = fake_;
    return ServerState::create(sink_, std::make_shared<plugins::NullFrontendServices>(),
                               std::nullopt, std::move(options));
  }

  sonvex_core::testing::ScopedConfigDir config_;
  std::shared_ptr<sonvex_audio::engine::FakeBackend> fake_ =
      std::make_shared<sonvex_audio::engine::FakeBackend>();
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
};

TEST_F(ServerStateTest, StartsStoppedWithEmptySlotsAndItsOutputThreadRunning) {
  auto state = make();
  EXPECT_EQ(state->lifecycle->value.state, LifecycleState::Stopped);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state->lifecycle->value.audio));
  EXPECT_FALSE(state->session_token->with_lock([](auto& t) { return t.has_value(); }));
  EXPECT_FALSE(state->active_client->with_lock([](auto& c) { return c.has_value(); }));
  EXPECT_TRUE(state->reservation->is_free());
  EXPECT_TRUE(state->output->has_thread());
  EXPECT_EQ(state->dsp_settings->value, sonvex_audio::dsp::AudioDspSettings{});
  EXPECT_FALSE(state->monitoring->load());
  EXPECT_FALSE(state->spectrum_streaming->load());
  EXPECT_FALSE(state->audio_state->is_muted());
  EXPECT_FALSE(state->resource_dir);
  EXPECT_TRUE(state->network_tasks->with_lock([](auto& t) { return t.empty(); }));

  // The plugin host holds the same shared parts.
  auto controls = state->plugins->controls();
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->dsp_settings, state->dsp_settings);
  EXPECT_EQ(controls->active_client, state->active_client);
  EXPECT_EQ(controls->output, state->output);
  EXPECT_EQ(controls->plugin_host, state->plugins);

  state->set_spectrum_streaming(true);
  EXPECT_TRUE(state->spectrum_streaming->load());
  EXPECT_TRUE(state->prepare_output_device());
  state->shutdown_output();
  EXPECT_FALSE(state->output->has_thread());
}

TEST_F(ServerStateTest, LoadsTheSavedProcessingSettings) {
  auto settings = sonvex_audio::dsp::AudioDspSettings{};
  settings.gain_db = 6.0f;
  settings.output_buffer_ms = 500;
  ASSERT_TRUE(config::save_dsp_settings(settings));
  auto state = make();
  EXPECT_EQ(state->dsp_settings->value.gain_db, 6.0f);
  EXPECT_EQ(state->dsp_settings->value.output_buffer_ms, 500u);
}

}  // namespace
}  // namespace sonvex_core::server
