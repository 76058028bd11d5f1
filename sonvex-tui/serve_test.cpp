/*
 * Tests serve::run with a fake driver and a fake screen that append to one list of calls, so the
 * order across both can be compared as text. run_with supplies the channel, the screen and a
 * temporary error file, then gathers what the run left behind. The table of failures checks which
 * later steps still happen after each one.
 */
#include "sonvex-tui/serve.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace sonvex_tui::serve {
namespace {

using Outcome = std::expected<void, std::string>;
namespace terminal = sonvex_core::terminal;

// Answers with whatever its three answer fields hold, successes by default, and records a call
// before answering, so a failing step still shows up in the list.
class FakeDriver final : public terminal::ServerDriver {
 public:
  std::expected<void, std::string> usb = {};
  std::expected<std::string, std::string> start_answer = std::string("Server started on port 1");
  std::expected<std::string, std::string> stop_answer = std::string("Server stopped");
  std::vector<std::string> calls;
  std::shared_ptr<sonvex_core::session::ServerEventSink> events;

  std::expected<void, std::string> enable_usb_mode(std::uint16_t port) override {
    calls.push_back("usb " + std::to_string(port));
    return usb;
  }
  std::expected<std::string, std::string> start(
      const terminal::ServeOptions&, std::shared_ptr<sonvex_core::session::ServerEventSink> e,
      std::shared_ptr<sonvex_core::plugins::FrontendServices>) override {
    calls.push_back("start");
    // The sink is kept only when the start succeeds, and shutdown_output lets it go again. After a
    // failed start it ends with the parameter.
    if (start_answer) events = std::move(e);
    return start_answer;
  }
  std::expected<std::string, std::string> stop() override {
    calls.push_back("stop");
    return stop_answer;
  }
  void shutdown_output() override {
    calls.push_back("shutdown");
    events.reset();
  }
};

struct Run {
  Outcome result;
  std::vector<std::string> calls;
  std::string err;
  bool screen_ran = false;
};

terminal::ServeOptions usb_options(std::uint16_t port) {
  terminal::ServeOptions options;
  options.port = port;
  options.mode = sonvex_core::config::ConnectionMode::Usb;
  return options;
}

// The fake screen captures locals by reference, which holds because run calls it before returning.
// It ignores its receiver, and as a by-value parameter that is destroyed when the screen is
// finished, as ScreenLoop demands.
Run run_with(FakeDriver& driver, terminal::ServeOptions options, Outcome screen_result) {
  auto [tx, rx] = sonvex_core::runtime::make_unbounded_channel<TuiEvent>();
  std::FILE* err = std::tmpfile();
  Run out;
  ScreenLoop screen = [&](EventReceiver, std::shared_ptr<sonvex_core::server::ServerState>,
                          std::uint16_t port, std::string mode) {
    out.screen_ran = true;
    // Port and mode become part of the entry, so the comparison also covers what run passes on:
    // port 18554 in usb mode reads "screen 18554 usb".
    driver.calls.push_back("screen " + std::to_string(port) + " " + mode);
    return screen_result;
  };
  out.result = run(std::move(tx), std::move(rx), options, {&driver, screen, err});
  // run leaves the position after its last write, so reading has to start over from the beginning.
  std::rewind(err);
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, err)) out.err.append(buf, n);
  std::fclose(err);
  out.calls = driver.calls;
  return out;
}

TEST(TuiServe, ScreenRunsBetweenStartAndStop) {
  FakeDriver driver;
  auto ran = run_with(driver, usb_options(18554), {});
  EXPECT_EQ(ran.result, Outcome{});
  EXPECT_EQ(ran.calls, (std::vector<std::string>{"usb 18554", "start", "screen 18554 usb", "stop",
                                                 "shutdown"}));
  EXPECT_EQ(ran.err, "");
}

TEST(TuiServe, FailuresAndTheirEnds) {
  struct Case {
    const char* name;
    std::function<void(FakeDriver&)> arrange;
    Outcome screen;
    Outcome want;
    std::vector<std::string> calls;
    std::string err;
  };
  // The first two cases fail before the screen opens, so their call lists end at the failing step.
  // The last two reach stop and shutdown. A failed stop shows only in the error text, while the
  // result stays a success.
  const std::vector<Case> cases{
      {"usb",
       [](FakeDriver& d) { d.usb = std::unexpected(std::string("ADB not found")); },
       {},
       std::unexpected(std::string("enable_usb_mode failed: ADB not found")),
       {"usb 8554"},
       ""},
      {"start",
       [](FakeDriver& d) { d.start_answer = std::unexpected(std::string("port in use")); },
       {},
       std::unexpected(std::string("port in use")),
       {"usb 8554", "start"},
       ""},
      {"screen",
       [](FakeDriver&) {},
       std::unexpected(std::string("terminal input closed")),
       std::unexpected(std::string("terminal input closed")),
       {"usb 8554", "start", "screen 8554 usb", "stop", "shutdown"},
       ""},
      {"stop",
       [](FakeDriver& d) { d.stop_answer = std::unexpected(std::string("Server is not running")); },
       {},
       Outcome{},
       {"usb 8554", "start", "screen 8554 usb", "stop", "shutdown"},
       "error while stopping: Server is not running\n"},
  };
  for (const auto& c : cases) {
    // A fresh driver for each case keeps its calls and answers out of the next one.
    FakeDriver driver;
    c.arrange(driver);
    auto ran = run_with(driver, usb_options(8554), c.screen);
    // EXPECT_EQ carries on after a mismatch, so the name tells which case it belongs to.
    EXPECT_EQ(ran.result, c.want) << c.name;
    EXPECT_EQ(ran.calls, c.calls) << c.name;
    EXPECT_EQ(ran.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace sonvex_tui::serve
