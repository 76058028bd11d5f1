#include "sonvex-cli/program.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "sonvex-cli/cli.hpp"
#include "sonvex-cli/console_logger.hpp"
#include "sonvex-cli/dispatch.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/terminal/process.hpp"

namespace sonvex_cli {

void main(int argc, char** argv) {
  // A closed output pipe must not end a serving process (and leave its lock).
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<sonvex_core::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<sonvex_core::runtime::Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  auto cli = Cli::parse(argc, argv);
  install_console_logger(default_log_level(cli.command));
  int code = dispatch(cli.command, {}, {runtime.get(), nullptr, {}, {}});
  // A failed command ends at once; only success shuts the runtime down first.
  if (code == 0) runtime->shutdown();
  sonvex_core::terminal::end_process(code);
}

}  // namespace sonvex_cli
