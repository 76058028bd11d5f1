#pragma once
// Ending the program. Threads that the server detached (a residual audio
// thread, the hotkey thread) may still run, so the process never returns
// through static destructors: it flushes what it printed and ends at once.
namespace sonvex_core::terminal {

// Flushes the logger, standard output and standard error, then ends the
// process with the code without running destructors.
[[noreturn]] void end_process(int code);

}  // namespace sonvex_core::terminal
