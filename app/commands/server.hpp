#pragma once
// Starting and stopping the server, its streaming status, and leaving the program.
// The bodies add no settings reads or events of their own: the core's start and
// stop answer and report.
#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.hpp"

namespace sonvex::commands::server {

[[nodiscard]] boost::asio::awaitable<Answer> start_server(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> stop_server(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> get_streaming_status(CommandCall call);
// Stops the server (an error only logged), releases the lock if this process holds
// it, asks the shell to exit with 0, then answers null. Log target: tray.
[[nodiscard]] boost::asio::awaitable<Answer> exit_app(CommandCall call);

}  // namespace sonvex::commands::server
