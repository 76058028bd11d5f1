#include "app/commands/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "app/commands/event_sink.hpp"
#include "app/commands/headless_app.hpp"
#include "app/commands/records.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/platform/file_lock.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/settings/live_settings.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex::commands {
namespace {

using app::Answer;
using sonvex_audio::dsp::AudioDspSettings;

// Ample for a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(60);

class AudioSettings : public ::testing::Test {
 protected:
  AudioSettings() {
    app_ = std::make_shared<app::HeadlessApp>(nullptr, nullptr);
    state_ = sonvex_core::server::ServerState::create(
        std::make_shared<events::DesktopEventSink>(app_),
        std::make_shared<sonvex_core::plugins::NullFrontendServices>(), std::nullopt);
    app_->set_server_state(state_);
    std::filesystem::create_directories(config_.dir());
  }
  ~AudioSettings() override { state_->shutdown_output(); }

  // Invokes as the shell's main thread does; the answer comes later.
  std::future<Answer> start(std::string name, std::string payload = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::invoke_handler(runtime_, {std::move(name), std::move(payload), "main", app_,
                                               [promise](Answer a) { promise->set_value(a); }}));
    return future;
  }
  static Answer await(std::future<Answer>& f) {
    if (f.wait_for(kDeadline) != std::future_status::ready) {
      return std::unexpected(std::string("no answer"));
    }
    return f.get();
  }
  static std::string update_with_gain(float gain) {
    auto settings = AudioDspSettings::defaults();
    settings.gain_db = gain;
    return "{\"settings\":" + app::dsp_settings_text(settings) + "}";
  }
  float live_gain() const {
    return sonvex_core::settings::current_dsp_settings(state_->runtime_controls()).gain_db;
  }
  std::optional<double> stored_gain() const {
    std::ifstream in(config_.dir() / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = sonvex_core::config::parse_json_text(text);
    if (!json || !json->contains("gain")) return std::nullopt;
    return (*json)["gain"].get<double>();
  }

  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_core::runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<app::HeadlessApp> app_;
  std::shared_ptr<sonvex_core::server::ServerState> state_;
};

TEST_F(AudioSettings, SlidingNeverWaitsForTheDiskAndStoresTheLastValue) {
  // Another writer holds the folder: every save waits behind it.
  auto lock = sonvex_core::platform::FileLock::acquire(config_.dir());
  ASSERT_TRUE(lock) << lock.error();
  std::optional<sonvex_core::platform::FileLock> held(std::move(*lock));

  std::vector<std::future<Answer>> answers;
  std::promise<void> all_invoked;
  std::thread main_thread([&] {
    for (int step = 1; step <= 20; ++step) {
      answers.push_back(start("update_audio_settings", update_with_gain(float(step))));
    }
    all_invoked.set_value();
  });
  const bool returned = all_invoked.get_future().wait_for(kDeadline) == std::future_status::ready;
  held.reset();
  main_thread.join();
  ASSERT_TRUE(returned) << "the calling thread waited for the disk";

  for (auto& answer : answers) EXPECT_EQ(await(answer), Answer(R"("Settings updated")"));
  EXPECT_EQ(stored_gain(), 20.0);
  EXPECT_EQ(live_gain(), 20.0f);
}

TEST_F(AudioSettings, AFailedSaveIsAnsweredAndChangesNothingLive) {
  struct Row {
    const char* name;
    void (*block)(const std::filesystem::path& dir);
  };
  const Row rows[] = {
      {"a folder where the file goes",
       [](const std::filesystem::path& dir) {
         std::filesystem::remove(dir / "settings.json");
         std::filesystem::create_directories(dir / "settings.json");
       }},
      {"a file where the folder goes",
       [](const std::filesystem::path& dir) {
         std::filesystem::remove_all(dir);
         std::ofstream(dir) << "x";
       }},
  };
  auto first = start("update_audio_settings", update_with_gain(4.0f));
  ASSERT_EQ(await(first), Answer(R"("Settings updated")"));
  for (const auto& row : rows) {
    row.block(config_.dir());
    auto failed = start("update_audio_settings", update_with_gain(9.0f));
    const auto got = await(failed);
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().starts_with("Failed to persist settings: ")) << got.error();
    EXPECT_EQ(live_gain(), 4.0f) << row.name;

    std::filesystem::remove_all(config_.dir());
    std::filesystem::create_directories(config_.dir());
  }
}

}  // namespace
}  // namespace sonvex::commands
