#pragma once
// The desktop program's log: every record at info or above goes to standard output
// and to sonvex.log, one line each, "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] msg" in
// UTC. A line that would take the file past kLogFileLimit bytes first moves the
// file to sonvex.log.1 (replacing an older one), so the log keeps the newest lines.
//
// Thread: any; the sink serialises its writes.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "sonvex-log/level.hpp"

namespace sonvex::shell {

inline constexpr std::size_t kLogFileLimit = 40000;

// "INFO", "WARN", "ERROR", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_word(sonvex_log::Level level);

// One line with its newline.
[[nodiscard]] std::string log_line(std::chrono::system_clock::time_point when,
                                   std::string_view target, sonvex_log::Level level,
                                   std::string_view message);

// A sink writing the lines to the file (and to standard output when asked).
// The folder is created when missing; a file that cannot be opened leaves only
// standard output.
[[nodiscard]] std::shared_ptr<spdlog::sinks::sink> make_log_sink(std::filesystem::path file,
                                                                 bool to_stdout);

// Installs the program's log: the sink above on `folder`/sonvex.log, info for every
// target. Returns the file's path.
std::filesystem::path install_program_log(const std::filesystem::path& folder);

}  // namespace sonvex::shell
