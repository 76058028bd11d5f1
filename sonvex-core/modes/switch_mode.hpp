#pragma once
// Handing the serving role from the desktop program to a console program: stop
// the server, give back the lock, start sonvex-cli (serving) or sonvex-tui in a
// new terminal window, which takes the lock for itself.
//
//   auto answer = co_await modes::switch_mode(state, modes::SwitchTarget::Cli);
//
// Thread: any runtime task. One hand-over at a time per process.
// Log target: mode.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_core::server {
class ServerState;
}  // namespace sonvex_core::server

namespace sonvex_core::modes {

enum class SwitchTarget { Cli, Tui };

// "sonvex-cli" / "sonvex-tui".
[[nodiscard]] std::string_view program_name(SwitchTarget target);
// {"serve"} / {}.
[[nodiscard]] std::vector<std::string> program_args(SwitchTarget target);

// Marks a hand-over in progress while it lives. Move-only.
class ModeSwitchGuard {
 public:
  // The guard, or "another mode switch is already in progress" while one lives.
  [[nodiscard]] static std::expected<ModeSwitchGuard, std::string> try_begin(
      std::atomic<bool>& flag);
  ModeSwitchGuard(ModeSwitchGuard&& other) noexcept;
  ModeSwitchGuard& operator=(ModeSwitchGuard&&) = delete;
  ~ModeSwitchGuard();

 private:
  explicit ModeSwitchGuard(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<bool>* flag_;
};

using Answer = std::expected<std::string, std::string>;

// What a hand-over uses (see switch_mode over a ServerState for the real ones).
struct HandOver {
  // Stops the server: its answer or error text.
  std::function<boost::asio::awaitable<Answer>()> stop_server;
  // modes::locate_program.
  std::function<std::optional<std::filesystem::path>(std::string_view)> locate;
  // modes::open_in_terminal.
  std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                 const std::vector<std::string>&)>
      open_terminal;
};

// The hand-over with the given services. Errors: "another mode switch is already
// in progress", "{Cli|Tui} mode is already running (pid {}) - stop it first",
// "{program} binary not found - install it or add it to PATH" (all before anything
// is stopped), or the terminal's error after the gui lock was taken again.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> switch_mode(
    HandOver services, SwitchTarget target);
// Over the server state, with the real program search and terminal.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> switch_mode(
    std::shared_ptr<server::ServerState> state, SwitchTarget target);

}  // namespace sonvex_core::modes
