/*
 * Checks the server commands through the dispatcher, on a headless app whose emitted events are
 * recorded. Commands are started without waiting, so a test can keep several in flight and look at
 * how they overlap. Holding the state's operation lock stands in for a start or stop under way:
 * commands that need it stay pending until the test lets go. The tests cover status during such a
 * wait, drop counts, muting without a phone and two competing mode switches.
 */
#include "app/commands/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "app/commands/event_sink.hpp"
#include "app/commands/headless_app.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex::commands {
namespace {

using app::Answer;

// A headless program with its server state, as the desktop set-up builds it.
class WithState : public ::testing::Test {
 protected:
  WithState() {
    app_ = std::make_shared<app::HeadlessApp>(
        [this](std::string_view event, std::string_view payload) {
          // Events may be emitted from a runtime thread while the test reads the list, so both
          // sides take the mutex.
          std::lock_guard lock(mutex_);
          events_.push_back(std::string(event) + " " + std::string(payload));
        },
        nullptr);
    state_ = sonvex_core::server::ServerState::create(
        std::make_shared<events::DesktopEventSink>(app_),
        std::make_shared<sonvex_core::plugins::NullFrontendServices>(), std::nullopt);
    app_->set_server_state(state_);
  }
  // Runs before any member is destroyed, so output ends while the app and the runtime still exist.
  ~WithState() override { state_->shutdown_output(); }

  // Returns at once with a future. The shared promise stays alive in the callback even if the test
  // drops that future.
  std::future<Answer> start(std::string name, std::string payload = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::invoke_handler(runtime_, {std::move(name), std::move(payload), "main", app_,
                                               [promise](Answer a) { promise->set_value(a); }}));
    return future;
  }
  static Answer await(std::future<Answer>& f) {
    // Ample for a loaded machine.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  std::vector<std::string> events() {
    // Returns a copy made under the lock, so the caller can compare it while more events arrive.
    std::lock_guard lock(mutex_);
    return events_;
  }

  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_core::runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<app::HeadlessApp> app_;
  std::shared_ptr<sonvex_core::server::ServerState> state_;
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(WithState, StatusAnswersWhileAStartOrStopHoldsTheOperationLock) {
  // Taken before any command starts, so the stop below cannot get ahead of the status query.
  auto held = state_->operation_lock().try_lock();
  ASSERT_TRUE(held);
  auto stop = start("stop_server");
  auto status = start("get_streaming_status");
  EXPECT_EQ(
      await(status),
      Answer(
          R"({"isServerRunning":false,"isConnected":false,"isMuted":false,"platform":"unknown","outputDevice":null,"outputIsVirtual":false,)"
          R"("dropped":{"total":0,"channel_full":0,"not_this_stream":0,"late":0,"too_far_ahead":0,"buffer_full":0,"over_memory":0,"not_rebuilt":0,"undecodable":0,"underrun_at_ceiling":0,"output_full":0}})"));
  // A zero wait only polls: the stop is still pending although the status, asked for later, has
  // been answered.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Gives up the lock. The stop can now run, and it finds no server to stop.
  held.reset();
  EXPECT_EQ(await(stop), Answer(std::unexpected(std::string("Server is not running"))));
}

TEST_F(WithState, StatusCountsWhatTheVoicesPathDropped) {
  // Two late drops plus one channel_full, which uses the default count of 1, make the total of 3
  // expected below.
  state_->audio_state().drops->add(sonvex_core::session::DropReason::Late, 2);
  state_->audio_state().drops->add(sonvex_core::session::DropReason::ChannelFull);
  auto status = start("get_streaming_status");
  const auto answer = await(status);
  ASSERT_TRUE(answer);
  // Checks only the start of the dropped object, up to the comma, so reasons added later do not
  // break the test.
  EXPECT_NE(answer->find(R"("dropped":{"total":3,"channel_full":1,)"), std::string::npos)
      << *answer;
  EXPECT_NE(answer->find(R"("late":2,)"), std::string::npos) << *answer;
}

TEST_F(WithState, MuteWithoutAPhoneStillTellsTheWindows) {
  auto mute = start("set_mute_state", R"({"isMuted": true})");
  EXPECT_EQ(await(mute), Answer("null"));
  // Comparing the whole list also proves that nothing else was emitted. Each entry is the event
  // name, a space and the payload.
  EXPECT_EQ(events(), std::vector<std::string>{"mute-state-changed true"});
  // The mute must show in the status as well as in the event, so it was stored and not just
  // announced.
  auto status = start("get_streaming_status");
  EXPECT_NE(await(status)->find(R"("isMuted":true)"), std::string::npos);
}

TEST_F(WithState, RefusesASecondHandOverWhileOneRuns) {
  // No terminal can start, so the hand-over that proceeds ends with an error of its own.
  sonvex_core::testing::ScopedEnv path("PATH", config_.root().string()),
      terminal("TERMINAL", std::nullopt);
  // Keeps the winning switch from finishing, so the two calls are sure to overlap.
  auto held = state_->operation_lock().try_lock();
  ASSERT_TRUE(held);
  // Either call may claim the switch first, so the test must not assume which one is refused.
  std::future<Answer> calls[] = {start("switch_to_tui"), start("switch_to_cli")};
  // The one that claimed the switch waits for the operation lock in its stop; the
  // other answers at once.
  int refused = -1;
  // Polls both futures in turn, 5 ms each, until one is ready or 60 seconds have passed; refused
  // then holds its index.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (refused < 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2 && refused < 0; ++i) {
      if (calls[i].wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) refused = i;
    }
  }
  ASSERT_GE(refused, 0);
  auto got = calls[refused].get();
  // Must come before the wait below, since the other call needs this lock to go on.
  held.reset();
  // With two calls, 1 - refused is the other index: 0 gives 1 and 1 gives 0.
  auto other = await(calls[1 - refused]);
  // Checked only after both calls have ended, so a skip leaves no command running while the
  // fixture is torn down.
  if (!got && got.error().find("binary not found") != std::string::npos) {
    GTEST_SKIP() << "the console programs are not built beside the tests";
  }
  EXPECT_EQ(got,
            Answer(std::unexpected(std::string("another mode switch is already in progress"))));
  // Only failure is required here; the text of this error is left open.
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace sonvex::commands
