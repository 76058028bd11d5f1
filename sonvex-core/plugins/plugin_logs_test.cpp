/*
 * Checks the line limit, the separation of plugins and the mapping of level numbers to tags.
 */
#include "sonvex-core/plugins/plugin_logs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex_core::plugins {
namespace {

TEST(PluginLogs, KeepsTheLast500LinesOfEachPluginApart) {
  PluginLogs logs;
  // The 501st push drops "1", so the front is "2". These lines come to about 4.9 KB, so the byte
  // limit must be higher for the line limit to decide.
  for (int i = 1; i <= 501; ++i) logs.push("a", PluginLogLevel::Info, std::to_string(i));
  logs.push("b", PluginLogLevel::Error, "only");
  const auto a = logs.lines("a");
  ASSERT_EQ(a.size(), 500u);
  EXPECT_EQ(a.front(), "[INFO] 2");
  EXPECT_EQ(a.back(), "[INFO] 501");
  EXPECT_EQ(logs.lines("b"), (std::vector<std::string>{"[ERROR] only"}));
  EXPECT_TRUE(logs.lines("never").empty());
}

TEST(PluginLogs, LevelsOutsideTheFiveAreTrace) {
  struct Case {
    std::int32_t level;
    std::string_view tag;
  };
  // 5 and -1 sit just outside either end of the range.
  for (auto [level, want] : {Case{0, "ERROR"}, Case{1, "WARN"}, Case{2, "INFO"}, Case{3, "DEBUG"},
                             Case{4, "TRACE"}, Case{5, "TRACE"}, Case{-1, "TRACE"}}) {
    EXPECT_EQ(tag(plugin_log_level(level)), want) << level;
  }
}

}  // namespace
}  // namespace sonvex_core::plugins
