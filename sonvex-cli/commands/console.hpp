#pragma once
// Where a command prints: results and status lines to out, error messages to
// err. Each text is written whole by one call and flushed.
#include <cstdio>
#include <string_view>

namespace sonvex_cli::commands {

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

inline void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace sonvex_cli::commands
