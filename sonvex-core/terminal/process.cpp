/*
 * Flushes by hand, the logger first, because std::_Exit runs no destructors or exit handlers.
 */
#include "sonvex-core/terminal/process.hpp"

#include <cstdio>
#include <cstdlib>

#include "sonvex-log/log.hpp"

namespace sonvex_core::terminal {

void end_process(int code) {
  sonvex_log::flush_all();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace sonvex_core::terminal
