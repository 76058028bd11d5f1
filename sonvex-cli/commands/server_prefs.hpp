#pragma once
// server get/set: the shared connection preferences in server.json, which
// every front end reads when it starts a server.
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

// One line per preference (all but muteSync), then the file's path.
void server_get(const Console& console = {});

// Changes one preference after checking its value by the key's own rule,
// saves the whole record and prints "KEY = VALUE" as typed. Nothing is saved
// when the value, the key or an allowed origin is refused.
[[nodiscard]] std::expected<void, std::string> server_set(std::string_view key,
                                                          std::string_view value,
                                                          const Console& console = {});

}  // namespace sonvex_cli::commands
