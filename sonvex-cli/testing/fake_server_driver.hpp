/*
 * Replaces the real server in serve tests: each overridden call is logged in order and returns a
 * preset answer. What start() receives stays stored, so a test can send events through the sink
 * while the run is waiting. A successful stop() reports through that same sink, which is how the
 * closing "[server] stopped" line reaches the console.
 */
#pragma once
// A ServerDriver that records the calls of a serve run and answers as told.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sonvex-core/terminal/server_driver.hpp"

namespace sonvex_cli::testing {

class FakeServerDriver final : public sonvex_core::terminal::ServerDriver {
 public:
  std::expected<void, std::string> usb_answer;
  // This text is fixed and does not follow the port in the options.
  std::expected<std::string, std::string> start_answer = std::string("Server started on port 8554");
  std::expected<std::string, std::string> stop_answer = std::string("Server stopped");
  std::function<void()> on_start;  // runs inside start, e.g. to look at the lock

  std::vector<std::string> calls;
  sonvex_core::terminal::ServeOptions options;
  std::shared_ptr<sonvex_core::session::ServerEventSink> events;
  std::shared_ptr<sonvex_core::plugins::FrontendServices> services;

  std::expected<void, std::string> enable_usb_mode(std::uint16_t port) override {
    calls.push_back("usb " + std::to_string(port));
    return usb_answer;
  }
  std::expected<std::string, std::string> start(
      const sonvex_core::terminal::ServeOptions& o,
      std::shared_ptr<sonvex_core::session::ServerEventSink> e,
      std::shared_ptr<sonvex_core::plugins::FrontendServices> s) override {
    calls.push_back("start");
    options = o;
    // Stored before on_start runs and even when start_answer is an error, so the hook can already
    // use the sink.
    events = std::move(e);
    services = std::move(s);
    if (on_start) on_start();
    return start_answer;
  }
  std::expected<std::string, std::string> stop() override {
    calls.push_back("stop");
    // The sink is told only of a stop that succeeds; with an error in stop_answer no "[server]
    // stopped" line appears. The null check covers a stop without an earlier start.
    if (events && stop_answer) events->server_stopped();
    return stop_answer;
  }
  void shutdown_output() override { calls.push_back("shutdown"); }
};

}  // namespace sonvex_cli::testing
