#pragma once
// The command line of sonvex-tui: --port, --mode, --device and --bind, each
// optional (server.json decides what is not given), plus --help and
// --version.
#include <string>
#include <variant>
#include <vector>

#include "sonvex-core/terminal/serve_options.hpp"

namespace sonvex_tui {

// The parser ended the run: help or version (status 0), or a refused command
// line (status 2), with what to print.
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

[[nodiscard]] std::variant<sonvex_core::terminal::ServeArgs, ParseExit> parse_args(
    const std::vector<std::string>& args);

}  // namespace sonvex_tui
