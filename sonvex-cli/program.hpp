#pragma once
// The start of sonvex-cli: parse the command line, install the console
// logger with the command's level, run the command and turn its outcome into
// the exit code (0; 1 after "error: {}" on standard error; 2 and 0 for usage
// errors and help, decided by the parser).

namespace sonvex_cli {

// The process entry; never returns.
[[noreturn]] void main(int argc, char** argv);

}  // namespace sonvex_cli
