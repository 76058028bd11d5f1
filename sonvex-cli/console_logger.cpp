/*
 * Connects the logging library to the console: records reach sink_it_(), which filters them by
 * level and target and queues them as text on a ConsoleWriter. install_console_logger() puts one
 * such sink in place for the process and sets the loggers' threshold to match.
 */
#include "sonvex-cli/console_logger.hpp"

#include <fmt/format.h>

#include <atomic>

#include "sonvex-log/log.hpp"

namespace sonvex_cli {

using sonvex_core::terminal::ConsoleLogLevels;

ConsoleLogger::ConsoleLogger(ConsoleLogLevels levels, std::FILE* out)
    : levels_(levels), out_(sonvex_core::terminal::ConsoleWriter::start(out)) {}

bool ConsoleLogger::enabled(sonvex_log::Level level, std::string_view target) const noexcept {
  return sonvex_core::terminal::console_log_target_filter(levels_, target, level);
}

void ConsoleLogger::sink_it_(const spdlog::details::log_msg& msg) {
  // A level with no counterpart in sonvex_log gives an empty result, and the record is skipped.
  auto level = sonvex_log::from_spdlog(msg.level);
  // The logger's name serves as the target. Name and payload are passed as pointer and length,
  // since spdlog's views need not end in a null character.
  if (!level || !enabled(*level, std::string_view(msg.logger_name.data(), msg.logger_name.size())))
    return;
  auto line = fmt::format("[{}] {}\n", sonvex_log::level_name(*level),
                          std::string_view(msg.payload.data(), msg.payload.size()));
  out_->write(std::move(line));
}

void ConsoleLogger::flush_() {
  (void)out_->flush_for(sonvex_core::terminal::ConsoleWriter::kStopLimit);
}

bool install_console_logger(sonvex_core::terminal::LevelFilter default_level) {
  static std::atomic<bool> installed{false};
  // The atomic exchange lets exactly one caller through, even if several threads call at once.
  if (installed.exchange(true)) return false;
  auto levels = sonvex_core::terminal::console_log_levels(default_level);
  sonvex_log::clear_sinks();
  sonvex_log::add_sink(std::make_shared<ConsoleLogger>(levels));
  sonvex_log::reset_thresholds();
  // This threshold is the wider of the two levels, so it cannot replace the check in the sink:
  // with Info and Warn, an info record of a Warn target is still produced and is stopped by
  // enabled().
  sonvex_log::set_default_threshold(sonvex_core::terminal::console_max_level(levels));
  return true;
}

}  // namespace sonvex_cli
