#pragma once
// server get/set: the shared connection preferences in server.json, which
// every front end reads when it starts a server.
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-cli/commands/console.hpp"
#include "sonvex-cli/commands/failure.hpp"

namespace sonvex_cli::commands {

// One line per preference (all but muteSync), then the file's path.
void server_get(const Console& console = {});

// Changes one preference, after checking its value by the key's own rule, on top
// of what server.json holds now, and prints "KEY = VALUE" with the stored value.
// A refused key, value or allowed origin ends with kRefusedExit and saves nothing.
[[nodiscard]] Outcome server_set(std::string_view key, std::string_view value,
                                 const Console& console = {});

}  // namespace sonvex_cli::commands
