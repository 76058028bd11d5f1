/*
 * Hands the serving role to a console front end and reports or drops the front-end lock. Both
 * switch commands pass their target to one coroutine, while the lock commands finish within the
 * call.
 */
#include "app/commands/mode.hpp"

#include <unistd.h>

#include "app/commands/records.hpp"
#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/modes/switch_mode.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/server_state.hpp"

namespace sonvex::commands::mode {
namespace {

namespace lock = sonvex_core::mode_lock;
using sonvex_core::modes::SwitchTarget;

// Taken by value so that the coroutine's frame owns the call while it is suspended; the callers
// return before it ends.
boost::asio::awaitable<Answer> switch_to(CommandCall call, SwitchTarget target) {
  auto done = co_await sonvex_core::modes::switch_mode(call.state, target);
  co_return answer_void(done);
}

}  // namespace

boost::asio::awaitable<Answer> switch_to_cli(CommandCall call) {
  return switch_to(std::move(call), SwitchTarget::Cli);
}

boost::asio::awaitable<Answer> switch_to_tui(CommandCall call) {
  return switch_to(std::move(call), SwitchTarget::Tui);
}

Answer get_mode_status(CommandCall&) { return answer(app::to_json(lock::current_holder())); }

Answer release_gui_lock(CommandCall&) {
  auto held = lock::read_lock();
  // Without a match the lock stays and the answer is still null.
  if (held && held->mode == lock::FrontendMode::Gui &&
      held->pid == static_cast<std::uint32_t>(::getpid())) {
    lock::release();
  }
  return answer_null();
}

}  // namespace sonvex::commands::mode
