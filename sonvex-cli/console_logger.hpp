#pragma once
// The log output of sonvex-cli: one line "[{level}] {message}" on standard
// error per record that the console rule lets through (the target is not
// printed).
//
// Thread: any; the lines go through a ConsoleWriter, so logging never waits for a
// stalled console; flush() waits for it at most the writer's one second.
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "sonvex-core/terminal/console_log.hpp"
#include "sonvex-core/terminal/console_writer.hpp"

namespace sonvex_cli {

class ConsoleLogger final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleLogger(sonvex_core::terminal::ConsoleLogLevels levels, std::FILE* out = stderr);

  // Whether a record of this level and target is written.
  [[nodiscard]] bool enabled(sonvex_log::Level level, std::string_view target) const noexcept;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  const sonvex_core::terminal::ConsoleLogLevels levels_;
  const std::shared_ptr<sonvex_core::terminal::ConsoleWriter> out_;
};

// Makes a ConsoleLogger with the levels for this default (SONVEX_LOG applied)
// the process's only log output and lets every logger produce records up to
// the more detailed of the two levels. Done once per process; a second call
// changes nothing and returns false.
bool install_console_logger(sonvex_core::terminal::LevelFilter default_level);

}  // namespace sonvex_cli
