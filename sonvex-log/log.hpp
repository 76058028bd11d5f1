#pragma once
// Logging for every Sonvex module.
//
// Each module logs through its own logger, named after its target (namespace plus
// file, e.g. "sonvex_core::server::service"). All loggers share one set of sinks,
// so a front end adds its console, file or log-view sink once. Thresholds are set
// per target prefix; the longest matching prefix wins.
//
// Thread: every function may be called from any thread. Never call from a
// real-time audio callback.
// First, so that spdlog's templates find the formatting core declared extern.
#include "sonvex-log/fmt_extern.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-log/level.hpp"

namespace sonvex_log {

[[nodiscard]] spdlog::level::level_enum to_spdlog(Level level);
[[nodiscard]] std::optional<Level> from_spdlog(spdlog::level::level_enum level);

// The logger of a target, created on first use. Loggers are never destroyed, so
// threads that outlive main may still log.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

// Threshold for the target and every target below it ("sonvex_core" covers
// "sonvex_core::config"). std::nullopt switches the prefix off entirely.
void set_threshold(std::string_view target_prefix, std::optional<Level> level);
// Threshold for targets no prefix matches (Info unless set).
void set_default_threshold(std::optional<Level> level);
// Drops every per-target threshold and restores the default of Info.
void reset_thresholds();
// The threshold that applies to a target now.
[[nodiscard]] std::optional<Level> threshold_for(std::string_view target);

// Sinks shared by all loggers.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void clear_sinks();

// "[{level}] {msg}" with the product's level names.
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_console_formatter();
// A console sink on standard error with the console formatter.
[[nodiscard]] std::shared_ptr<spdlog::sinks::sink> make_stderr_sink();
// A file sink with time, level and target on each line.
[[nodiscard]] std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::string& path);

// Flushes every sink; console programs call it before ending the process.
void flush_all();

}  // namespace sonvex_log
