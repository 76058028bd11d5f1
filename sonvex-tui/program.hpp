#pragma once
// The start of sonvex-tui: the command line, the log into the screen, the
// options, the front-end lock, the serve run, and the exit status (0 after a
// quit, help or version; 1 after "error: {}" on standard error; 2 for a
// refused command line).

namespace sonvex_tui {

// The process entry; never returns.
[[noreturn]] void main(int argc, char** argv);

}  // namespace sonvex_tui
