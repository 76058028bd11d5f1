/*
 * Runs the settings commands through the dispatch against a headless app and a scoped
 * configuration folder, then compares three things: the answer, the live gain and the file on
 * disk. start() invokes a command and hands back a future, which await() reads with a time limit.
 * To make a save wait, a test holds the folder's lock; to make it fail, it puts something else
 * where the file or folder belongs. The preview and the save queues in settings.cpp are
 * function-local statics, so they outlive a fixture and are shared by the tests of one process.
 */
#include "app/commands/settings.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string_view>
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
    // The event sink takes the app, so the app is made first without a state and is given the
    // state afterwards.
    state_ = sonvex_core::server::ServerState::create(
        std::make_shared<events::DesktopEventSink>(app_),
        std::make_shared<sonvex_core::plugins::NullFrontendServices>(), std::nullopt);
    app_->set_server_state(state_);
    // The folder must exist before a test watches it: inotify_add_watch fails on a missing path.
    std::filesystem::create_directories(config_.dir());
  }
  ~AudioSettings() override { state_->shutdown_output(); }

  // Invokes as the shell's main thread does; the answer comes later.
  std::future<Answer> start(std::string name, std::string payload = "{}") {
    // The answer may come after start() has returned, so the callback shares ownership of the
    // promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::invoke_handler(runtime_, {std::move(name), std::move(payload), "main", app_,
                                               [promise](Answer a) { promise->set_value(a); }}));
    return future;
  }
  // A command that never answers becomes the error "no answer" after the deadline, so the test
  // fails instead of hanging. get() empties the future: await each one once.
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
  // Reads the file itself, past any live value. Text that doesn't parse, or lacks "gain", gives
  // nullopt, which compares unequal to every number.
  std::optional<double> stored_gain() const {
    std::ifstream in(config_.dir() / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = sonvex_core::config::parse_json_text(text);
    if (!json || !json->contains("gain")) return std::nullopt;
    return (*json)["gain"].get<double>();
  }

  // Declared before the runtime and so destroyed after it: the runtime's threads write into this
  // folder.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_core::runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<app::HeadlessApp> app_;
  std::shared_ptr<sonvex_core::server::ServerState> state_;
};

TEST_F(AudioSettings, SlidingNeverWaitsForTheDiskAndStoresTheLastValue) {
  // Another writer holds the folder: every save waits behind it.
  auto lock = sonvex_core::platform::FileLock::acquire(config_.dir());
  ASSERT_TRUE(lock) << lock.error();
  // In an optional, so that reset() can release the lock at a chosen moment instead of at the end
  // of the scope.
  std::optional<sonvex_core::platform::FileLock> held(std::move(*lock));

  std::vector<std::future<Answer>> answers;
  std::promise<void> all_invoked;
  // The calls run on a thread of their own: if one blocked on the held lock, the test could still
  // time out and release it.
  std::thread main_thread([&] {
    for (int step = 1; step <= 20; ++step) {
      answers.push_back(start("update_audio_settings", update_with_gain(float(step))));
    }
    all_invoked.set_value();
  });
  const bool returned = all_invoked.get_future().wait_for(kDeadline) == std::future_status::ready;
  // The sound follows the slider while the file waits.
  const float live_while_held = live_gain();
  // Released before the join, since a caller stuck behind the lock would otherwise never finish.
  // The assertion waits until after the join: it returns from the test on failure, and destroying
  // a thread still joinable terminates the process.
  held.reset();
  main_thread.join();
  ASSERT_TRUE(returned) << "the calling thread waited for the disk";
  EXPECT_EQ(live_while_held, 20.0f);

  // All twenty calls are answered as saved, including those whose value a later step replaced
  // before it was written.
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
         // A regular file of that name would keep the directory from being made.
         std::filesystem::remove(dir / "settings.json");
         std::filesystem::create_directories(dir / "settings.json");
       }},
      {"a file where the folder goes",
       [](const std::filesystem::path& dir) {
         // With the folder gone, the stream creates a plain file under the folder's own path, so
         // nothing can be stored beneath it.
         std::filesystem::remove_all(dir);
         std::ofstream(dir) << "x";
       }},
  };
  // A good save first, so that there is a stored gain of 4 to return to. Both rows then remove
  // that file before the failing call, so the 4 expected back can't come from reading it again.
  auto first = start("update_audio_settings", update_with_gain(4.0f));
  ASSERT_EQ(await(first), Answer(R"("Settings updated")"));
  for (const auto& row : rows) {
    row.block(config_.dir());
    auto failed = start("update_audio_settings", update_with_gain(9.0f));
    const auto got = await(failed);
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().starts_with("Failed to persist settings: ")) << got.error();
    EXPECT_EQ(live_gain(), 4.0f) << row.name;

    // remove_all takes away either obstacle, a file or a folder, and the next row starts from an
    // empty folder.
    std::filesystem::remove_all(config_.dir());
    std::filesystem::create_directories(config_.dir());
  }
}

// Counts the renames onto settings.json in the folder from now on.
class FileReplacements {
 public:
  // Non-blocking, so that read() fails on an empty queue and count() can end. IN_MOVED_TO reports
  // the name a file was renamed to; a write made in place isn't counted.
  explicit FileReplacements(const std::filesystem::path& dir)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~FileReplacements() { close(fd_); }
  // Drains the queued events and adds to a running total, so a second call returns the earlier
  // matches too. Use one name per object.
  int count(std::string_view name) {
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const auto got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return count_;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) ++count_;
        // Events vary in length: a 16-byte header, then len bytes holding the padded name. With a
        // len of 16, the next event starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  int count_ = 0;
};

TEST_F(AudioSettings, ADragWritesAFewTimesASecondAndStoresTheLastValue) {
  // Watching starts before the first step, so no save of the drag is missed.
  FileReplacements replaced(config_.dir());
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<Answer>> answers;
  // A slider step every 10 ms, as a drag sends them.
  for (int step = 1; step <= 100; ++step) {
    answers.push_back(start("update_audio_settings", update_with_gain(float(step) / 10.0f)));
    // Checked right after the call, without awaiting its answer: the change is applied on the
    // calling thread. The comparison is exact, so the gain must survive the trip through JSON
    // text.
    EXPECT_EQ(live_gain(), float(step) / 10.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& answer : answers) EXPECT_EQ(await(answer), Answer(R"("Settings updated")"));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(stored_gain(), 10.0);
  // Saves start at least a quarter of a second apart, however slow the machine.
  const auto quarters = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 250;
  // The first save needs no wait, hence the extra one. If the drag took 1100 ms, that is 4 whole
  // quarters and at most 5 replacements for 100 steps.
  EXPECT_LE(replaced.count("settings.json"), quarters + 1) << "in " << quarters << " quarters";
}

TEST_F(AudioSettings, TheLastChangeIsWrittenWhenTheProgramEndsRightAfter) {
  auto first = start("update_audio_settings", update_with_gain(1.0f));
  ASSERT_EQ(await(first), Answer(R"("Settings updated")"));
  // Within the pause between two saves: this one waits for its turn.
  auto last = start("update_audio_settings", update_with_gain(2.0f));
  commands::settings::finish_saves();
  // Read before the answer is awaited: the value must be on disk by the time finish_saves()
  // returns.
  EXPECT_EQ(stored_gain(), 2.0);
  // The waiting caller still gets its answer, although its save was flushed early.
  EXPECT_EQ(await(last), Answer(R"("Settings updated")"));
}

TEST_F(AudioSettings, AFailedSaveInADragPutsTheStoredValueBackLive) {
  auto first = start("update_audio_settings", update_with_gain(4.0f));
  ASSERT_EQ(await(first), Answer(R"("Settings updated")"));
  std::filesystem::remove(config_.dir() / "settings.json");
  std::filesystem::create_directories(config_.dir() / "settings.json");
  std::vector<std::future<Answer>> answers;
  for (int step = 5; step <= 9; ++step) {
    answers.push_back(start("update_audio_settings", update_with_gain(float(step))));
  }
  // The pause after the first save holds back the failing one, so the slider's last value is still
  // live here.
  EXPECT_EQ(live_gain(), 9.0f);
  // Once the last step is answered with the error, the live gain must already be back at 4.
  EXPECT_FALSE(await(answers.back()));
  EXPECT_EQ(live_gain(), 4.0f);
}

// The preference saves leave the calling thread while another writer holds the folder.
TEST_F(AudioSettings, PreferenceSavesNeverWaitForTheDisk) {
  struct Row {
    const char* command;
    const char* payload;
    const char* file;
    const char* stored;
  };
  const Row rows[] = {
      {"save_server_prefs", R"({"prefs": {"port": 18700}})", "server.json", "18700"},
      {"save_ui_prefs", R"({"language": "zh", "themeColor": "blue"})", "ui.json", "\"zh\""},
      {"save_theme_colors",
       R"({"primary": "#111111", "secondary": "", "tertiary": "", "surface": "",
           "surfaceVariant": "", "onSurface": "", "error": ""})",
       "theme.json", "#111111"},
  };
  // The page saves what it changed on what it was shown.
  auto shown = start("get_server_prefs");
  ASSERT_TRUE(await(shown));
  for (const auto& row : rows) {
    auto lock = sonvex_core::platform::FileLock::acquire(config_.dir());
    ASSERT_TRUE(lock) << lock.error();
    std::optional<sonvex_core::platform::FileLock> held(std::move(*lock));
    // A promise of a future: it is fulfilled when start() returns, which shows that the call
    // didn't block, whatever the save itself is doing.
    std::promise<std::future<Answer>> invoked;
    std::thread main_thread([&] { invoked.set_value(start(row.command, row.payload)); });
    auto answer_future = invoked.get_future();
    const bool returned = answer_future.wait_for(kDeadline) == std::future_status::ready;
    held.reset();
    main_thread.join();
    ASSERT_TRUE(returned) << row.command << ": the calling thread waited for the disk";
    auto answer = answer_future.get();
    EXPECT_TRUE(await(answer)) << row.command;
    std::ifstream in(config_.dir() / row.file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Looks for the value as text anywhere in the file, so the test doesn't depend on the layout
    // of the JSON.
    EXPECT_NE(text.find(row.stored), std::string::npos) << row.command << ": " << text;
  }
}

}  // namespace
}  // namespace sonvex::commands
