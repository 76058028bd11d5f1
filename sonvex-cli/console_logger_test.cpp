/*
 * Checks which records pass the two console levels and how they are printed, using two spdlog
 * loggers that share one sink and a captured stream.
 */
#include "sonvex-cli/console_logger.hpp"

#include <gtest/gtest.h>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_cli {
namespace {

using sonvex_log::Level;

TEST(ConsoleLogger, PrintsLevelAndMessageForRecordsThatPass) {
  testing::CapturedStream err;
  // The first level applies to the sonvex_core target, the second to the mdns one, so info passes
  // for the former only.
  auto sink = std::make_shared<ConsoleLogger>(
      sonvex_core::terminal::ConsoleLogLevels{Level::Info, Level::Warn}, err.file());
  spdlog::logger own("sonvex_core::config", sink);
  spdlog::logger library("mdns::responder", sink);
  // Opens the loggers fully, so that the sink's own filter decides and not spdlog's level check.
  own.set_level(spdlog::level::trace);
  library.set_level(spdlog::level::trace);

  own.warn("[Config] ignoring malformed {}: {}", "/x/server.json", "expected value at line 1");
  own.info("[Server] started on port 8554 (wifi)");
  own.debug("dropped");
  library.info("dropped too");
  library.error("kept");
  // Both loggers share the sink, so flushing one waits for the lines of both before the text is
  // read.
  own.flush();

  EXPECT_EQ(err.text(),
            "[warn] [Config] ignoring malformed /x/server.json: expected value at line 1\n"
            "[info] [Server] started on port 8554 (wifi)\n"
            "[error] kept\n");
}

}  // namespace
}  // namespace sonvex_cli
