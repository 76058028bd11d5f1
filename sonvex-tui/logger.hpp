#pragma once
// The terminal program's log: every record that passes the console levels
// becomes one line ("[err]", "[warn]" or "[inf]", a blank, the message) on the
// screen's event channel. Once the screen loop has dropped its end, lines go
// to standard error instead, after the screen has been given back.
//
// Thread: any. The sink takes no lock of its own: the line is built on the
// logging thread, and the channel's send (or the one write to standard error)
// is the only section that excludes other threads.
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <string>

#include "sonvex-core/terminal/console_log.hpp"
#include "sonvex-tui/event.hpp"

namespace sonvex_tui {

class TuiLogger final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  TuiLogger(sonvex_core::terminal::ConsoleLogLevels levels, EventSender sender,
            std::FILE* fallback = stderr);

  // Installs the logger for every module with the console levels of the
  // environment (default info); false, nothing changed, when one is already
  // installed.
  static bool init(EventSender sender);

  [[nodiscard]] bool enabled(sonvex_log::Level level, std::string_view target) const noexcept;
  // "[err]" for errors, "[warn]" for warnings, "[inf]" for the rest.
  [[nodiscard]] static std::string_view tag(sonvex_log::Level level) noexcept;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  sonvex_core::terminal::ConsoleLogLevels levels_;
  EventSender sender_;
  std::FILE* fallback_;
};

}  // namespace sonvex_tui
