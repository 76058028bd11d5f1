#pragma once
// About-page commands that reach outside services: the application update check
// and the sponsor list. Both block on the network, so they run on the blocking pool.
#include "app/commands/command_call.hpp"
#include "sonvex-core/runtime/runtime.hpp"

namespace sonvex::commands::about {

[[nodiscard]] boost::asio::awaitable<Answer> check_app_update(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> get_sponsors(CommandCall call);

}  // namespace sonvex::commands::about
