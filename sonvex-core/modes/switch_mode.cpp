/*
 * Runs a hand-over as one coroutine: everything that can refuse it is checked while the server
 * still runs, then the server stops, the lock is released and a terminal opens. If no terminal
 * starts, the GUI lock is requested again. The overload over a ServerState only fills a HandOver
 * with the real services and awaits the other one.
 */
#include "sonvex-core/modes/switch_mode.hpp"

#include <fmt/format.h>

#include <utility>

#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/modes/program_locator.hpp"
#include "sonvex-core/modes/terminal_launcher.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::modes {
namespace {

auto& logger() {
  static auto log = sonvex_log::get("mode");
  return log;
}

// One flag for the whole process, atomic because hand-overs may start on different threads.
std::atomic<bool> switching{false};

mode_lock::FrontendMode lock_mode(SwitchTarget target) {
  return target == SwitchTarget::Cli ? mode_lock::FrontendMode::Cli : mode_lock::FrontendMode::Tui;
}

}  // namespace

std::string_view program_name(SwitchTarget target) {
  return target == SwitchTarget::Cli ? "sonvex-cli" : "sonvex-tui";
}

std::vector<std::string> program_args(SwitchTarget target) {
  if (target == SwitchTarget::Cli) return {"serve"};
  return {};
}

std::expected<ModeSwitchGuard, std::string> ModeSwitchGuard::try_begin(std::atomic<bool>& flag) {
  bool expected = false;
  // Tests and sets in one step, so of two simultaneous callers only one finds false.
  if (!flag.compare_exchange_strong(expected, true)) {
    return std::unexpected("another mode switch is already in progress");
  }
  return ModeSwitchGuard(&flag);
}

// Emptying the source matters: try_begin() moves its guard into the result, and the moved-from
// guard's destructor would otherwise clear the flag at once.
ModeSwitchGuard::ModeSwitchGuard(ModeSwitchGuard&& other) noexcept
    : flag_(std::exchange(other.flag_, nullptr)) {}

ModeSwitchGuard::~ModeSwitchGuard() {
  if (flag_) flag_->store(false);
}

boost::asio::awaitable<std::expected<void, std::string>> switch_mode(HandOver services,
                                                                     SwitchTarget target) {
  // Lives in the coroutine's frame, so the flag stays set across the co_await and is cleared at
  // whichever co_return is reached.
  auto guard = ModeSwitchGuard::try_begin(switching);
  if (!guard) co_return std::unexpected(guard.error());

  // A GUI record passes because that is the side giving way, and a dead process's record passes as
  // stale.
  if (auto lock = mode_lock::read_lock();
      lock && lock->mode != mode_lock::FrontendMode::Gui && mode_lock::pid_alive(lock->pid)) {
    co_return std::unexpected(fmt::format("{} mode is already running (pid {}) - stop it first",
                                          mode_lock::short_name(lock->mode), lock->pid));
  }
  const auto program = services.locate(program_name(target));
  if (!program) {
    co_return std::unexpected(
        fmt::format("{} binary not found - install it or add it to PATH", program_name(target)));
  }

  // A failed stop is only logged, and the hand-over goes on.
  if (auto stopped = co_await services.stop_server(); !stopped) {
    logger()->info("server was not running before the switch: {}", stopped.error());
  }
  // Must come before the terminal opens, or the new program would find the lock held by this live
  // process.
  mode_lock::release();
  logger()->info("switching GUI to {} mode", mode_lock::short_name(lock_mode(target)));

  auto opened = services.open_terminal(*program, program_args(target));
  if (opened) co_return std::expected<void, std::string>{};
  // The caller still gets the terminal's error; a failure here goes only to the log.
  if (auto again = mode_lock::acquire(mode_lock::FrontendMode::Gui); !again) {
    logger()->error("failed to re-acquire the GUI lock: {}", again.error());
  }
  co_return std::unexpected(opened.error());
}

boost::asio::awaitable<std::expected<void, std::string>> switch_mode(
    std::shared_ptr<server::ServerState> state, SwitchTarget target) {
  HandOver services;
  // The captured state belongs to this lambda, not to the coroutine it returns, so the lambda must
  // outlive the call. The other switch_mode ensures that by holding services as a by-value
  // parameter.
  services.stop_server = [state]() -> boost::asio::awaitable<Answer> {
    co_return co_await server::ServerService::stop(state);
  };
  services.locate = [](std::string_view name) { return locate_program(name); };
  services.open_terminal = open_in_terminal;
  co_return co_await switch_mode(std::move(services), target);
}

}  // namespace sonvex_core::modes
