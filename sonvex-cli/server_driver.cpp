// The serve command's road into the core's server.
#include <fmt/format.h>

#include "sonvex-cli/serve.hpp"

namespace sonvex_cli::serve {
namespace {

// Stands in until the network services are part of the build: every start is
// refused with the start's own failure text, so serve ends cleanly with exit
// code 1 and releases the lock.
class CoreServerDriver final : public ServerDriver {
 public:
  std::expected<void, std::string> enable_usb_mode(std::uint16_t) override {
    return std::unexpected(std::string("ADB not found in PATH or common locations"));
  }
  std::expected<std::string, std::string> start(
      const sonvex_core::terminal::ServeOptions&,
      std::shared_ptr<sonvex_core::server::ServerEventSink>,
      std::shared_ptr<sonvex_core::plugins::FrontendServices>) override {
    return std::unexpected(
        std::string("Failed to start network server: the network services are not built"));
  }
  std::expected<std::string, std::string> stop() override {
    return std::unexpected(std::string("Server is not running"));
  }
  void shutdown_output() override {}
};

}  // namespace

std::unique_ptr<ServerDriver> make_server_driver() { return std::make_unique<CoreServerDriver>(); }

}  // namespace sonvex_cli::serve
