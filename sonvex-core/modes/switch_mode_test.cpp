/*
 * Runs hand-overs in a temporary tree where small shell scripts play the terminal and the console
 * programs. PATH is narrowed to the tree's bin folder and TERMINAL is unset, so terminals
 * installed on the machine are not picked up. In most cases services() keeps the real terminal
 * launch and the real search, started from a made-up program path, and replaces only the server
 * stop. The tests then look at the answer, the lock file, the captured log and the arguments the
 * fake terminal recorded.
 */
#include "sonvex-core/modes/switch_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-audio/resources/resource_dir.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/modes/program_locator.hpp"
#include "sonvex-core/modes/terminal_launcher.hpp"
#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::modes {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;

// The execute permission is what makes the lookup accept the file. The stream is closed before
// that, as Linux refuses to run a file that is still open for writing.
void write_program(const fs::path& path, const std::string& body = "exit 0\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A folder tree with a fake terminal that writes its arguments, one a line, to
// <root>/args and then creates <root>/args.done.
class HandOverTest : public ::testing::Test {
 protected:
  HandOverTest() {
    bin_ = dir_.root() / "bin";
    fs::create_directories(bin_);
  }
  void fake_terminal(const fs::path& path) {
    // Uses only what the shell has built in, because PATH leads to nothing but the test's own
    // folder.
    write_program(path, fmt::format("printf '%s\\n' \"$@\" > '{0}/args'\n: > '{0}/args.done'\n",
                                    dir_.root().string()));
  }
  // The lines the fake terminal wrote, once it has run (ample deadline).
  std::vector<std::string> terminal_args() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for args.done and not for args, which exists as soon as the shell opens it, before any
    // line is in it. Past the deadline the caller gets whatever is there, perhaps nothing, and its
    // comparison fails.
    while (!fs::exists(dir_.root() / "args.done") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    std::ifstream in(dir_.root() / "args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts the stops in *stops when given, so that integer must outlive the run. The stop answers
  // with an error, which a hand-over is expected to log and pass over.
  HandOver services(int* stops = nullptr) {
    HandOver h;
    h.stop_server = [stops]() -> boost::asio::awaitable<Answer> {
      if (stops) ++*stops;
      co_return std::unexpected("Server is not running");
    };
    h.locate = [this](std::string_view name) {
      // The file app/sonvex need not exist, since only its folder and the folder above are
      // searched.
      return locate_program(name, dir_.root() / "app" / "sonvex");
    };
    h.open_terminal = open_in_terminal;
    return h;
  }
  std::expected<void, std::string> run(HandOver h, SwitchTarget target) {
    runtime::Runtime rt({.worker_threads = 2});
    // The result has two layers: the outer one tells whether the task itself ran through, the
    // inner one is the hand-over's answer.
    auto result = rt.block_on(switch_mode(std::move(h), target));
    EXPECT_TRUE(result);
    return result ? *result : std::unexpected("task failed");
  }

  testing::ScopedConfigDir dir_;
  fs::path bin_;
  // Spells the folder out because bin_ is filled only in the constructor's body, after this member
  // is initialized. dir_ has to be declared before it.
  ScopedEnv path_{"PATH", (dir_.root() / "bin").string()};
  ScopedEnv terminal_{"TERMINAL", std::nullopt};
};

TEST_F(HandOverTest, LocatesBesideTheProgramBeforePath) {
  const auto app = dir_.root() / "app";
  // The copies are added from the last place searched to the first, so each new one must win over
  // those already there.
  write_program(bin_ / "sonvex-cli");
  EXPECT_EQ(locate_program("sonvex-cli", app / "sonvex"), bin_ / "sonvex-cli");
  write_program(app.parent_path() / "sonvex-cli");
  EXPECT_EQ(locate_program("sonvex-cli", app / "sonvex"), app.parent_path() / "sonvex-cli");
  write_program(app / "sonvex-cli");
  EXPECT_EQ(locate_program("sonvex-cli", app / "sonvex"), app / "sonvex-cli");

  // Neither file counts: one differs in case, the other lacks the execute permission.
  write_program(app / "Sonvex-Tui");
  std::ofstream(app / "sonvex-tui") << "not executable";
  EXPECT_EQ(locate_program("sonvex-tui", app / "sonvex"), std::nullopt);
  // That path does lead to an executable, so it is the slash in the name that rules it out.
  EXPECT_EQ(find_in_dir(app, "../app/sonvex-cli"), std::nullopt);
}

TEST_F(HandOverTest, TerminalRunsTheFixedScriptWithTheProgramAsParameters) {
  // This folder is not on PATH, so a search by name must not turn up this copy.
  write_program(dir_.root() / "term" / "my-term");
  fake_terminal(bin_ / "xterm");
  ScopedEnv terminal("TERMINAL", "/nonexistent/term");
  // The blank and the semicolon must arrive inside one argument, which shows that the path is
  // handed over as a parameter and not pasted into the script.
  ASSERT_TRUE(open_in_terminal("/opt/a b;c/sonvex-cli", {"serve"}));
  EXPECT_EQ(terminal_args(),
            (std::vector<std::string>{"-e", "/bin/sh", "-c", std::string(kKeepOpenScript),
                                      "/opt/a b;c/sonvex-cli", "serve"}));
  EXPECT_EQ(terminal_candidates(), std::vector<fs::path>{bin_ / "xterm"});

  // TERMINAL now holds a bare name, looked up on PATH. It ranks after x-terminal-emulator and
  // before xterm.
  ScopedEnv by_name("TERMINAL", "my-term");
  write_program(bin_ / "my-term");
  write_program(bin_ / "x-terminal-emulator");
  EXPECT_EQ(terminal_candidates(), (std::vector<fs::path>{bin_ / "x-terminal-emulator",
                                                          bin_ / "my-term", bin_ / "xterm"}));
}

TEST_F(HandOverTest, ScriptKeepsTheWindowForAFailingProgram) {
  // The quote, semicolon and blank in the path, and "$(x)" among the arguments, would break or run
  // as a command if the script expanded them a second time.
  const auto program = dir_.root() / "it's; here" / "fails";
  write_program(program, "echo \"args: $*\"\nexit 3\n");
  auto ran = platform::run_program(
      "/bin/sh", {"-c", std::string(kKeepOpenScript), program.string(), "serve", "$(x)"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, fmt::format("args: serve $(x)\n\n{} exited with status 3; press Enter to "
                                  "close\n",
                                  program.string()));
}

TEST_F(HandOverTest, StartsTheConsoleProgramAndGivesTheLockAway) {
  sonvex_log::ScopedCapture capture;
  write_program(dir_.root() / "app" / "sonvex-cli");
  fake_terminal(bin_ / "x-terminal-emulator");
  ASSERT_TRUE(mode_lock::acquire(mode_lock::FrontendMode::Gui));
  int stops = 0;
  EXPECT_TRUE(run(services(&stops), SwitchTarget::Cli));
  EXPECT_EQ(stops, 1);
  // The fake terminal never starts the program it is given, so nobody takes the lock after its
  // release.
  EXPECT_EQ(mode_lock::read_lock(), std::nullopt);
  const auto args = terminal_args();
  // Four fixed arguments, then the program at index 4 and "serve" at index 5.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[4], (dir_.root() / "app" / "sonvex-cli").string());
  EXPECT_EQ(args[5], "serve");
  for (const char* text : {"server was not running before the switch: Server is not running",
                           "switching GUI to Cli mode"}) {
    auto lines = capture.matching(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].target, "mode");
  }
}

TEST_F(HandOverTest, OverAServerStateFindsTheProgramBesideTheExecutable) {
  const auto exe = sonvex_audio::resources::executable_path();
  ASSERT_TRUE(exe);
  // The search starts from the test's own executable, so the case needs a built sonvex-tui in the
  // same folder.
  if (!fs::exists(exe->parent_path() / "sonvex-tui")) GTEST_SKIP() << "sonvex-tui is not built";
  sonvex_log::ScopedCapture capture;
  fake_terminal(bin_ / "x-terminal-emulator");
  server::ServerStateOptions options;
  // A fake backend, so the state needs no real sound device.
  options.output.backend = std::make_shared<sonvex_audio::engine::FakeBackend>();
  auto state = server::ServerState::create(std::make_shared<session::RecordingEventSink>(),
                                           std::make_shared<plugins::NullFrontendServices>(),
                                           std::nullopt, std::move(options));
  runtime::Runtime rt({.worker_threads = 2});
  auto answer = rt.block_on(switch_mode(state, SwitchTarget::Tui));
  // Comes before the assertions, since a failed ASSERT would leave the test without it.
  state->shutdown_output();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  const auto args = terminal_args();
  ASSERT_EQ(args.size(), 5u) << "the terminal program gets no argument";
  EXPECT_EQ(args[4], (exe->parent_path() / "sonvex-tui").string());
  EXPECT_EQ(
      capture.matching("server was not running before the switch: Server is not running").size(),
      1u);
}

// With an empty bin folder and no TERMINAL there is no candidate at all, so the answer is the
// fixed kNoTerminal text.
TEST_F(HandOverTest, TakesTheGuiLockAgainWhenNoTerminalStarts) {
  write_program(dir_.root() / "app" / "sonvex-tui");
  ASSERT_TRUE(mode_lock::acquire(mode_lock::FrontendMode::Gui));
  EXPECT_EQ(run(services(), SwitchTarget::Tui), std::unexpected(std::string(kNoTerminal)));
  auto lock = mode_lock::read_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->mode, mode_lock::FrontendMode::Gui);
  EXPECT_EQ(lock->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(HandOverTest, RefusesBeforeStoppingAnything) {
  int stops = 0;
  EXPECT_EQ(run(services(&stops), SwitchTarget::Tui),
            std::unexpected("sonvex-tui binary not found - install it or add it to PATH"));

  // With the program in place, only the lock can refuse now. This test process holds it itself,
  // which suffices because its pid is alive.
  write_program(dir_.root() / "app" / "sonvex-tui");
  ASSERT_TRUE(mode_lock::acquire(mode_lock::FrontendMode::Tui));
  EXPECT_EQ(run(services(&stops), SwitchTarget::Cli),
            std::unexpected(
                fmt::format("Tui mode is already running (pid {}) - stop it first", ::getpid())));
  EXPECT_EQ(stops, 0) << "the server keeps running";
  EXPECT_EQ(mode_lock::read_lock()->mode, mode_lock::FrontendMode::Tui);
}

TEST_F(HandOverTest, RefusesASecondHandOverMeanwhile) {
  write_program(dir_.root() / "app" / "sonvex-tui");
  std::optional<std::expected<void, std::string>> inner;
  HandOver h = services();
  // The second hand-over starts inside the first one's stop, when the first surely holds the
  // guard, so the overlap needs no timing. The outer answer is dropped, as no terminal exists
  // here.
  h.stop_server = [&]() -> boost::asio::awaitable<Answer> {
    inner = co_await switch_mode(services(), SwitchTarget::Tui);
    co_return "Server stopped";
  };
  (void)run(std::move(h), SwitchTarget::Tui);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, std::unexpected("another mode switch is already in progress"));
}

}  // namespace
}  // namespace sonvex_core::modes
