/*
 * Runs run_screen against a terminal held in memory and checks which mode switches it makes, what
 * it draws and how it ends. FakeTerminal logs the mode calls by name, can fail one of them, and
 * hands out scripted input one chunk per wait. The fixture keeps the sending end of an event
 * channel for the test, while the receiving end moves into the loop. Once the script runs dry,
 * on_idle lets a test count the waits and queue the quit key.
 */
#include "sonvex-tui/tui/screen.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/draw.hpp"

namespace sonvex_tui::tui {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<void, std::string>;

// A terminal in memory that records the mode switches and plays scripted input.
class FakeTerminal final : public term::ScreenTerminal {
 public:
  std::vector<std::string> calls;
  std::string failing;  // the call that fails, with "broken"
  std::deque<std::string> input;
  term::MemoryBackend screen{{60, 12}};
  std::function<void()> on_idle;  // called when the script has nothing left

  // Logs the name before the failure check, so the failing call itself appears in calls: with
  // failing set to "mouse" the log ends in raw, alternate, mouse before any restore.
  Outcome step(const char* name) {
    calls.emplace_back(name);
    if (failing == name) return std::unexpected(std::string("broken"));
    return {};
  }
  Outcome enable_raw_mode() override { return step("raw"); }
  Outcome enter_alternate_screen() override { return step("alternate"); }
  Outcome enable_mouse() override { return step("mouse"); }
  Outcome hide_cursor() override { return step("hide"); }
  Outcome restore() override { return step("restore"); }
  std::expected<term::Size, std::string> size() override { return screen.size(); }
  Outcome write(std::string_view bytes) override { return screen.write(bytes); }
  // Ignores the timeout and the descriptor and returns at once, so a test with many idle passes
  // takes no real time.
  std::expected<Waited, std::string> wait_input(std::chrono::milliseconds, int) override {
    if (input.empty()) {
      // Runs before the empty result is returned, so input pushed here is delivered by the next
      // wait, not by this one.
      if (on_idle) on_idle();
      return Waited{};
    }
    auto bytes = std::move(input.front());
    input.pop_front();
    return Waited{std::move(bytes), false};
  }
};

class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { term::use_utf8_characters(); }
  ScreenTest() {
    auto [tx, rx] = sonvex_core::runtime::make_unbounded_channel<TuiEvent>();
    sender = std::move(tx);
    receiver.emplace(std::move(rx));
  }
  // Moves the receiver into the loop, so a second run needs a new channel first. Without a
  // make_app of its own, a test gets a default English state, which needs no server.
  Outcome run(ScreenParts parts = {}) {
    if (!parts.make_app)
      parts.make_app = [] {
        TuiApp app;
        app.lang = "en";
        return app;
      };
    return run_screen(terminal, std::move(*receiver), std::move(parts));
  }
  FakeTerminal terminal;
  EventSender sender;
  std::optional<EventReceiver> receiver;
};

TEST_F(ScreenTest, QuitKeyRestoresAndDropsTheReceiver) {
  terminal.input = {"\t", "q"};
  EXPECT_EQ(run(), Outcome{});
  EXPECT_EQ(terminal.calls,
            (std::vector<std::string>{"raw", "alternate", "mouse", "hide", "restore"}));
  // A failed send shows that the receiver was destroyed along with the finished loop.
  EXPECT_FALSE(sender.send(tui_event::Log{"late"}));
}

TEST_F(ScreenTest, QueuedLinesAppearInTheLogTab) {
  ASSERT_TRUE(sender.send(tui_event::Log{"[inf] [Server] started on port 18554 (wifi)"}));
  terminal.input = {"\x1b[D"};  // Left: the Logs tab
  int idle = 0;
  std::string shown;
  terminal.on_idle = [&] {
    // Quits on the second idle wait, which leaves the loop a pass to draw after the queued line
    // and the Left key.
    if (++idle == 2) terminal.input.push_back("\x1b");
  };
  ScreenParts parts;
  parts.draw = [&](TuiApp& app, term::Buffer& frame) {
    draw_ui(app, frame);
    // Overwritten by each frame, so the last one drawn is what gets checked. The expected row
    // lacks the blank that the sent line has between its two tags.
    shown = frame.row_text(4);
  };
  EXPECT_EQ(run(std::move(parts)), Outcome{});
  EXPECT_TRUE(shown.starts_with("│[inf][Server] started on port 18554 (wifi)")) << shown;
}

// Each case pairs a way to end with the exact calls expected. A failure after raw mode skips the
// remaining switches but still restores; a failure of raw mode itself has nothing to undo, so
// restore is absent. The throwing cases script no quit key, so the exception has to end the loop.
TEST_F(ScreenTest, EveryWayOutRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::function<void(FakeTerminal&, ScreenParts&)> arrange;
    Outcome want;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all{"raw", "alternate", "mouse", "hide", "restore"};
  const std::vector<Case> cases{
      {"throwing draw",
       [](FakeTerminal&, ScreenParts& p) {
         p.draw = [](TuiApp&, term::Buffer&) { throw std::runtime_error("bug"); };
       },
       std::unexpected(std::string(kRenderPanicked)), all},
      {"throwing event handler",
       [this](FakeTerminal&, ScreenParts& p) {
         (void)sender.send(tui_event::UdpWarning{});
         p.apply = [](TuiApp&, TuiEvent) { throw std::runtime_error("handler broke"); };
       },
       std::unexpected(std::string("handler broke")), all},
      {"failing mouse capture",
       [](FakeTerminal& t, ScreenParts&) { t.failing = "mouse"; },
       std::unexpected(std::string("broken")),
       {"raw", "alternate", "mouse", "restore"}},
      {"failing raw mode",
       [](FakeTerminal& t, ScreenParts&) { t.failing = "raw"; },
       std::unexpected(std::string("broken")),
       {"raw"}},
      {"failing restore",
       [](FakeTerminal& t, ScreenParts&) {
         t.failing = "restore";
         t.input = {"q"};
       },
       std::unexpected(std::string("broken")), all},
  };
  for (const auto& c : cases) {
    // The log must start empty and the previous run took the receiver, so both are replaced for
    // each case.
    terminal = FakeTerminal{};
    auto [tx, rx] = sonvex_core::runtime::make_unbounded_channel<TuiEvent>();
    sender = std::move(tx);
    receiver.emplace(std::move(rx));
    ScreenParts parts;
    // Called after sender was replaced, so the case that queues a message reaches this run's
    // channel.
    c.arrange(terminal, parts);
    EXPECT_EQ(run(std::move(parts)), c.want) << c.name;
    EXPECT_EQ(terminal.calls, c.calls) << c.name;
  }
}

// Twenty waits without a change must not cause another frame, and neither may the quit key that
// follows them.
TEST_F(ScreenTest, AnIdleScreenDrawsOnce) {
  int idle = 0;
  terminal.on_idle = [&] {
    if (++idle == 20) terminal.input.push_back("q");
  };
  int frames = 0;
  ScreenParts parts;
  parts.draw = [&](TuiApp& app, term::Buffer& frame) {
    ++frames;
    draw_ui(app, frame);
  };
  EXPECT_EQ(run(std::move(parts)), Outcome{});
  EXPECT_EQ(frames, 1);
}

}  // namespace
}  // namespace sonvex_tui::tui
