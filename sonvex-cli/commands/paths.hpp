#pragma once
// status, stop and config: who holds the front-end lock and where the
// configuration lives. They only read; a lock file that cannot be read counts
// as no lock, and a holder that has ended is reported like a live one.
#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

void status(const Console& console = {});
// Explains how the holder is stopped; sends it nothing.
void stop(const Console& console = {});
void config_paths(const Console& console = {});

}  // namespace sonvex_cli::commands
