#pragma once
// The host commands of plugin-host: one server state as `sonvex-cli serve` builds
// it (console services, an event sink that prints nothing), whose plugin host is
// started before the first host command runs.
#include <expected>
#include <memory>
#include <string>
#include <vector>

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};
