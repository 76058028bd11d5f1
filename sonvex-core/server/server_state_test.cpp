/*
 * Checks what a freshly created ServerState holds, which parts it lends out and what its creation
 * does with files in the configuration directory. The tests share a fixture that pairs a temporary
 * configuration directory with a fake audio backend and a recording event sink, and googletest
 * builds a new one for each test. Creation reads and tidies the directory, so a test that depends
 * on files there puts them in place before calling make(). The sharing checks compare addresses,
 * since an equal copy would pass a value comparison yet miss later changes.
 */
#include "sonvex-core/server/server_state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/tcp.hpp"
#include "sonvex-core/transport/udp.hpp"
#include "sonvex-core/voice/audio_pipeline.hpp"

namespace sonvex_core::server {
namespace {

class ServerStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerState> make() {
    // The device list is filled before create(), which already starts the output thread on this
    // backend.
    fake_->set_devices(
        {{"mic", "Sonvex Virtual Microphone",
          sonvex_audio::engine::DeviceConfig{48000, 1, sonvex_audio::engine::SampleFormat::F32}}});
    ServerStateOptions options;
    options.output.backend = fake_;
    return ServerState::create(sink_, std::make_shared<plugins::NullFrontendServices>(),
                               std::nullopt, std::move(options));
  }

  // Declared first, so it is built before the other members and destroyed after them.
  sonvex_core::testing::ScopedConfigDir config_;
  std::shared_ptr<sonvex_audio::engine::FakeBackend> fake_ =
      std::make_shared<sonvex_audio::engine::FakeBackend>();
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
};

TEST_F(ServerStateTest, StartsStoppedWithEmptySlotsAndItsOutputThreadRunning) {
  auto state = make();
  EXPECT_EQ(state->lifecycle().value.state, LifecycleState::Stopped);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state->lifecycle().value.audio));
  // The lambda returns a plain bool, so no reference to the guarded slot outlives the lock.
  EXPECT_FALSE(state->session_token().with_lock([](auto& t) { return t.has_value(); }));
  const auto controls = state->runtime_controls();
  EXPECT_FALSE(controls.active_client->with_lock([](auto& c) { return c.has_value(); }));
  EXPECT_TRUE(state->pipeline_ownership().reservation()->is_free());
  EXPECT_TRUE(controls.output->has_thread());
  EXPECT_EQ(state->dsp_settings().value, sonvex_audio::dsp::AudioDspSettings{});
  EXPECT_FALSE(controls.monitoring->load());
  EXPECT_FALSE(state->is_spectrum_streaming());
  EXPECT_FALSE(state->audio_state().is_muted());
  EXPECT_FALSE(state->resource_dir());
  EXPECT_TRUE(state->network_tasks().with_lock([](auto& t) { return t.empty(); }));

  // The plugin host and every narrow record hold the state's own shared parts.
  auto lent = state->plugins().controls();
  // An assertion rather than an expectation, because the following lines dereference the result.
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->dsp_settings.get(), &state->dsp_settings());
  EXPECT_EQ(lent->active_client, state->pipeline_ownership().active_client());
  EXPECT_EQ(lent->output, controls.output);
  EXPECT_EQ(lent->plugin_host.get(), &state->plugins());
  EXPECT_EQ(controls.live_audio.get(), &state->audio_state());
  EXPECT_EQ(controls.events, sink_);

  state->set_spectrum_streaming(true);
  EXPECT_TRUE(state->is_spectrum_streaming());
  EXPECT_TRUE(state->prepare_output_device());
  state->shutdown_output();
  // The handle was taken before the shutdown, so seeing its thread gone shows that it refers to
  // the state's own output.
  EXPECT_FALSE(controls.output->has_thread());
}

TEST_F(ServerStateTest, HandsTheTransportsAndTheAudioThreadItsOwnParts) {
  auto state = make();
  // Never run: the contexts are only built and inspected, and the TCP one needs just an executor.
  boost::asio::io_context io;
  runtime::CancellationToken session;
  const auto tcp = state->tcp_context(io.get_executor(), {}, session, config::ConnectionMode::Usb,
                                      transport::tcp::ConnectionDeadlines{});
  EXPECT_EQ(tcp.ownership.get(), &state->pipeline_ownership());
  EXPECT_EQ(tcp.live.get(), &state->audio_state());
  EXPECT_EQ(tcp.plugins.get(), &state->plugins());
  EXPECT_EQ(tcp.events, sink_);
  EXPECT_EQ(tcp.mode, config::ConnectionMode::Usb);
  // Cancelled only after the context was built, so the next check passes only if the context's
  // token shares its state with this one.
  session.cancel();
  EXPECT_TRUE(tcp.session.is_cancelled());

  const auto udp = state->udp_context({}, session);
  EXPECT_EQ(udp.ownership.get(), &state->pipeline_ownership());
  EXPECT_EQ(udp.live.get(), &state->audio_state());

  const auto audio = state->audio_thread_context({}, "mic", true, nullptr);
  EXPECT_EQ(audio.reservation, state->pipeline_ownership().reservation());
  EXPECT_EQ(audio.dsp_settings.get(), &state->dsp_settings());
  EXPECT_EQ(audio.live.get(), &state->audio_state());
  EXPECT_EQ(audio.output_handle, state->runtime_controls().output);
  EXPECT_EQ(audio.monitoring_flag, state->runtime_controls().monitoring);
  EXPECT_EQ(audio.output_device, "mic");
  EXPECT_TRUE(audio.browser_mode);
  state->shutdown_output();
}

TEST_F(ServerStateTest, RemovesTheTemporaryFilesOfKilledSaves) {
  // An ofstream does not create missing directories, so without this the leftovers would silently
  // not be written.
  std::filesystem::create_directories(config_.dir());
  const pid_t dead = ::fork();
  // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so the
  // child leaves no trace in the test's output.
  if (dead == 0) ::_exit(0);
  // A failed fork gives -1, which waitpid would take as "any child".
  ASSERT_GT(dead, 0);
  // Reaping matters: an ended child that was not waited for still occupies its process id and can
  // look alive.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // Builds names such as settings.json.4711.tmp for process 4711. The temporary stream closes at
  // the end of its statement, so the file is on disk before the state is created.
  const auto leftover = [&](const char* name, long pid) {
    auto path = config_.dir() / fmt::format("{}.{}.tmp", name, pid);
    std::ofstream(path) << "{";
    return path;
  };
  const auto settings = leftover("settings.json", dead);
  const auto plugin_state = leftover("plugin-state.json", dead);
  // This test's own process id stands for a writer that is still alive.
  const auto in_progress = leftover("server.json", ::getpid());
  auto state = make();
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_FALSE(std::filesystem::exists(plugin_state));
  EXPECT_TRUE(std::filesystem::exists(in_progress)) << "a live process may be saving";
}

TEST_F(ServerStateTest, LoadsTheSavedProcessingSettings) {
  auto settings = sonvex_audio::dsp::AudioDspSettings{};
  settings.gain_db = 6.0f;
  settings.output_buffer_ms = 500;
  // Saved before make(), because the state picks up the settings when it is created.
  ASSERT_TRUE(config::save_dsp_settings(settings));
  auto state = make();
  EXPECT_EQ(state->dsp_settings().value.gain_db, 6.0f);
  EXPECT_EQ(state->dsp_settings().value.output_buffer_ms, 500u);
}

}  // namespace
}  // namespace sonvex_core::server
