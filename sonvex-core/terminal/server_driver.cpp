// A console program's road into the core's server: the server state with the
// program's sink and the terminal services, started and stopped by the core's
// service on the program's runtime.
#include "sonvex-core/terminal/server_driver.hpp"

#include <fmt/format.h>

#include "sonvex-core/platform/adb/adb.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/server/mdns_service_announcer.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/server/service.hpp"

namespace sonvex_core::terminal {
namespace {

class CoreServerDriver final : public ServerDriver {
 public:
  CoreServerDriver(runtime::Runtime& runtime, DriverOptions options)
      : runtime_(runtime), options_(options) {}

  std::expected<void, std::string> enable_usb_mode(std::uint16_t port) override {
    // Whether one phone was reversed, several were found or none: serving goes on.
    auto ready = platform::adb::enable_usb_mode(port);
    if (!ready) return std::unexpected(std::move(ready.error()));
    return {};
  }

  std::expected<std::string, std::string> start(
      const ServeOptions& options, std::shared_ptr<session::ServerEventSink> events,
      std::shared_ptr<plugins::FrontendServices> services) override {
    state_ = server::ServerState::create(std::move(events), std::move(services), std::nullopt);
    if (options_.spectrum_streaming) state_->set_spectrum_streaming(true);
    auto answer = answer_of(server::ServerService::start(
        state_, options.port, std::string(config::to_string(options.mode)), options.bind_address,
        options.output_device, service_options_));
    // The process ends right after a failed start, so the output thread is left
    // to it.
    if (!answer) state_.reset();
    return answer;
  }

  std::expected<std::string, std::string> stop() override {
    return answer_of(server::ServerService::stop(state_, service_options_));
  }

  std::shared_ptr<server::ServerState> state() const override { return state_; }

  void shutdown_output() override {
    if (state_) state_->shutdown_output();
    state_.reset();
  }

 private:
  // Runs a start or stop on the runtime and waits for it on this (plain) thread.
  std::expected<std::string, std::string> answer_of(
      boost::asio::awaitable<server::ServiceAnswer> operation) {
    auto ended = runtime_.block_on(std::move(operation));
    if (!ended) return std::unexpected(ended.error().message);
    return std::move(*ended);
  }

  runtime::Runtime& runtime_;
  const DriverOptions options_;
  std::shared_ptr<server::ServerState> state_;
  // The stop withdraws what the start announced, through the same announcer.
  server::ServiceOptions service_options_ = announcing();

  static server::ServiceOptions announcing() {
    server::ServiceOptions options;
    options.announcer = server::make_mdns_announcer();
    return options;
  }
};

}  // namespace

std::unique_ptr<ServerDriver> make_server_driver(runtime::Runtime& runtime, DriverOptions options) {
  return std::make_unique<CoreServerDriver>(runtime, options);
}

}  // namespace sonvex_core::terminal
