#pragma once
// Handing the serving role to a console program, and the front-end lock's status.
#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.hpp"

namespace sonvex::commands::mode {

[[nodiscard]] boost::asio::awaitable<Answer> switch_to_cli(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> switch_to_tui(CommandCall call);
[[nodiscard]] Answer get_mode_status(CommandCall& call);
// Removes the lock only when it names the desktop mode and this process.
[[nodiscard]] Answer release_gui_lock(CommandCall& call);

}  // namespace sonvex::commands::mode
