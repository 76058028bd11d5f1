#pragma once
// The host commands of plugin-host: one server state as `sonvex-cli serve` builds
// it (console services, an event sink that prints nothing), whose plugin host is
// started before the first host command runs.
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace sonvex_core::plugins {
class PluginHost;
}  // namespace sonvex_core::plugins

class HostCommands {
 public:
  HostCommands();
  ~HostCommands();
  HostCommands(const HostCommands&) = delete;
  HostCommands& operator=(const HostCommands&) = delete;

  // Whether args[0] names a host command.
  [[nodiscard]] static bool is_host_command(const std::vector<std::string>& args);
  // Runs one command; the error is the command's text.
  [[nodiscard]] std::expected<void, std::string> run(const std::vector<std::string>& args);
  // The server state's plugin host, made and started on first use.
  [[nodiscard]] sonvex_core::plugins::PluginHost& host();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
