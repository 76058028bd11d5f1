/*
 * Exercises the process-wide registry through real loggers, so each test must put back the
 * thresholds and sinks it changes, by a ScopedCapture or by hand.
 */
#include "sonvex-log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "sonvex-log/sink.hpp"

namespace sonvex_log {
namespace {

// The capture lowers the default to Trace, so Warn has to be set after it is built.
TEST(Thresholds, LongestPrefixOnModuleBoundaries) {
  ScopedCapture capture;
  set_default_threshold(Level::Warn);
  set_threshold("sonvex_core", Level::Info);
  set_threshold("sonvex_core::transport", Level::Error);
  EXPECT_EQ(threshold_for("sonvex_core::config"), Level::Info);
  EXPECT_EQ(threshold_for("sonvex_core"), Level::Info);
  EXPECT_EQ(threshold_for("sonvex_core::transport::tcp"), Level::Error);
  EXPECT_EQ(threshold_for("sonvex_corex"), Level::Warn);  // not a module boundary
  EXPECT_EQ(threshold_for("wabt"), Level::Warn);

  get("sonvex_core::config")->info("kept");
  get("sonvex_core::transport::tcp")->warn("dropped");
  get("other")->info("dropped too");
  get("other")->warn("kept too");
  // Of four records two stay: info passes the Info rule of "sonvex_core" and warn the default; the
  // tcp warning falls below Error, and info from "other" below Warn.
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "sonvex_core::config");
  EXPECT_EQ(records[0].message, "kept");
  EXPECT_EQ(records[1].level, Level::Warn);
}

TEST(Thresholds, ChangesApplyToExistingLoggers) {
  ScopedCapture capture;
  // Fetched before either change, to show that a logger already held follows new rules.
  auto logger = get("sonvex_test::existing");
  set_threshold("sonvex_test", std::nullopt);
  logger->error("silenced");
  set_threshold("sonvex_test", Level::Debug);
  logger->debug("heard");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "heard");
}

TEST(ConsoleFormat, PrintsProductLevelNames) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(make_console_formatter());
  add_sink(sink);
  set_default_threshold(Level::Trace);
  auto logger = get("sonvex_test::console");
  logger->warn("[Config] careful");
  logger->error("bad {}", 1);
  logger->trace("fine");
  // The sink refers to the local stream while the registry lives on, so it must be removed before
  // the stream goes.
  remove_sink(sink);
  reset_thresholds();
  EXPECT_EQ(out.str(), "[warn] [Config] careful\n[error] bad 1\n[trace] fine\n");
}

}  // namespace
}  // namespace sonvex_log
