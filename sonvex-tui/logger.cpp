/*
 * Turns log records into events for the screen. init clears the existing sinks and installs one
 * TuiLogger; from then on a record goes through level conversion, the console filter and tagging
 * before it is sent as a tui_event::Log. When the send fails, the same line goes to the fallback
 * stream.
 */
#include "sonvex-tui/logger.hpp"

#include <fmt/format.h>

#include <atomic>

#include "sonvex-log/log.hpp"

namespace sonvex_tui {

namespace terminal = sonvex_core::terminal;

TuiLogger::TuiLogger(terminal::ConsoleLogLevels levels, EventSender sender, std::FILE* fallback)
    : levels_(levels), sender_(std::move(sender)), fallback_(fallback) {}

bool TuiLogger::init(EventSender sender) {
  static std::atomic<bool> installed{false};
  // exchange sets the flag and reads its old value in one step, so of two racing callers only one
  // gets past.
  if (installed.exchange(true)) return false;
  auto levels = terminal::console_log_levels(sonvex_log::Level::Info);
  sonvex_log::clear_sinks();
  sonvex_log::add_sink(std::make_shared<TuiLogger>(levels, std::move(sender)));
  sonvex_log::reset_thresholds();
  sonvex_log::set_default_threshold(terminal::console_max_level(levels));
  return true;
}

bool TuiLogger::enabled(sonvex_log::Level level, std::string_view target) const noexcept {
  return terminal::console_log_target_filter(levels_, target, level);
}

std::string_view TuiLogger::tag(sonvex_log::Level level) noexcept {
  switch (level) {
    case sonvex_log::Level::Error:
      return "[err]";
    case sonvex_log::Level::Warn:
      return "[warn]";
    default:
      return "[inf]";
  }
}

void TuiLogger::sink_it_(const spdlog::details::log_msg& msg) {
  auto level = sonvex_log::from_spdlog(msg.level);
  if (!level || !enabled(*level, std::string_view(msg.logger_name.data(), msg.logger_name.size())))
    return;
  auto line =
      fmt::format("{} {}", tag(*level), std::string_view(msg.payload.data(), msg.payload.size()));
  auto sent = sender_.send(tui_event::Log{std::move(line)});
  if (sent) return;
  // By now `line` has been moved from. The failed send hands the event back inside its error, so
  // the text is taken from there.
  auto& back = std::get<tui_event::Log>(sent.error()).line;
  back += '\n';
  // One write per line; a failed write is lost.
  (void)std::fwrite(back.data(), 1, back.size(), fallback_);
  std::fflush(fallback_);
}

}  // namespace sonvex_tui
