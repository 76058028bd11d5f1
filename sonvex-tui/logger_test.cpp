/*
 * Checks the line format, the level filter and the fallback of TuiLogger through real spdlog
 * loggers, with a temporary file in place of standard error. Both loggers share one sink, so their
 * lines arrive in a single queue in call order.
 */
#include "sonvex-tui/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "sonvex-log/log.hpp"

namespace sonvex_tui {
namespace {

using sonvex_log::Level;

std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(TuiLogger, LinesGoToTheScreenThenToTheFallbackOnceItIsGone) {
  auto [tx, rx] = sonvex_core::runtime::make_unbounded_channel<TuiEvent>();
  std::optional<EventReceiver> receiver(std::move(rx));
  std::FILE* fallback = std::tmpfile();
  ASSERT_NE(fallback, nullptr);
  auto logger = std::make_shared<TuiLogger>(
      sonvex_core::terminal::ConsoleLogLevels{Level::Info, Level::Warn}, std::move(tx), fallback);
  spdlog::logger own("sonvex_core::server::service", logger);
  spdlog::logger other("libfoo", logger);
  // The loggers themselves let every level through, so a line missing from the result was held
  // back by the sink's own filter.
  own.set_level(spdlog::level::trace);
  other.set_level(spdlog::level::trace);

  own.info("[Server] started");
  own.error("bad {}", 1);
  own.warn("careful");
  own.debug("hidden");
  other.info("hidden too");
  other.warn("shown");
  std::vector<std::string> lines;
  while (auto e = receiver->try_receive()) lines.push_back(std::get<tui_event::Log>(*e).line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[inf] [Server] started", "[err] bad 1",
                                             "[warn] careful", "[warn] shown"}));

  // Destroying the receiver makes the next send fail, which is what moves the following line to
  // the file.
  receiver.reset();
  own.info("[Server] stopped");
  EXPECT_EQ(read_all(fallback), "[inf] [Server] stopped\n");
  std::fclose(fallback);
}

TEST(TuiLogger, DebugAndTraceAreTaggedInfo) {
  EXPECT_EQ(TuiLogger::tag(Level::Debug), "[inf]");
  EXPECT_EQ(TuiLogger::tag(Level::Trace), "[inf]");
}

}  // namespace
}  // namespace sonvex_tui
