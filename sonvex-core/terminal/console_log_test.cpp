/*
 * Checks how the console thresholds are chosen and applied. Tables of named cases run through the
 * two-argument overload and the target filter, while a scoped environment variable covers the
 * overload that reads the environment. The last test compares pairs of thresholds, "off" included.
 */
#include "sonvex-core/terminal/console_log.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::terminal {
namespace {

using sonvex_log::Level;

TEST(ConsoleLogLevels, VariableNamingOneLevelAppliesToAllTargets) {
  struct Case {
    const char* name;
    std::optional<std::string_view> variable;
    LevelFilter default_level;
    ConsoleLogLevels want;
  };
  // The rows fall into two groups: a text naming exactly one level sets both thresholds, and
  // anything else falls back to the default, with the others capped at warn. The final row shows
  // that the cap never raises a stricter default.
  const Case cases[] = {
      {"unset, serving", std::nullopt, Level::Info, {Level::Info, Level::Warn}},
      {"unset, quiet", std::nullopt, Level::Warn, {Level::Warn, Level::Warn}},
      {"upper case", "DEBUG", Level::Warn, {Level::Debug, Level::Debug}},
      {"blanks around", " debug ", Level::Info, {Level::Debug, Level::Debug}},
      {"off", "off", Level::Info, {std::nullopt, std::nullopt}},
      {"trace", "Trace", Level::Warn, {Level::Trace, Level::Trace}},
      {"module directive", "sonvex=debug", Level::Info, {Level::Info, Level::Warn}},
      {"empty", "", Level::Info, {Level::Info, Level::Warn}},
      {"two names", "info debug", Level::Warn, {Level::Warn, Level::Warn}},
      {"product spelling only", "warning", Level::Info, {Level::Info, Level::Warn}},
      {"default error keeps others at error",
       std::nullopt,
       Level::Error,
       {Level::Error, Level::Error}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_log_levels(c.default_level, c.variable), c.want) << c.name;
  }
}

TEST(ConsoleLogLevels, ReadsTheEnvironment) {
  // An ideographic space stands before the name and a tab after it, so trimming has to cover more
  // than ASCII blanks.
  testing::ScopedEnv env(kLogLevelVariable, "\u3000ERROR\t");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(console_log_levels(Level::Info), (ConsoleLogLevels{Level::Error, Level::Error}));
}

TEST(ConsoleLogTargetFilter, SplitsOnTheFirstSixBytes) {
  const ConsoleLogLevels levels{Level::Info, Level::Warn};
  struct Case {
    const char* name;
    std::string_view target;
    Level level;
    bool want;
  };
  // With own at info and others at warn, an info record tells which threshold was used: it passes
  // for "sonvex" and is refused for "sonve" and "Sonvex_core".
  const Case cases[] = {
      {"own info", "sonvex_core::server::service", Level::Info, true},
      {"own debug", "sonvex_core::config", Level::Debug, false},
      {"bare product word", "sonvex", Level::Info, true},
      {"library info", "rustls::conn", Level::Info, false},
      {"library warn", "rustls::conn", Level::Warn, true},
      {"five bytes", "sonve", Level::Info, false},
      {"empty target", "", Level::Warn, true},
      {"case matters", "Sonvex_core", Level::Info, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_log_target_filter(levels, c.target, c.level), c.want) << c.name;
  }
  const ConsoleLogLevels off{std::nullopt, std::nullopt};
  // Error is the least detailed level, so its refusal shows that "off" lets nothing through.
  EXPECT_FALSE(console_log_target_filter(off, "sonvex_cli", Level::Error));
}

TEST(ConsoleMaxLevel, IsTheMoreDetailedThreshold) {
  EXPECT_EQ(console_max_level({Level::Info, Level::Warn}), LevelFilter(Level::Info));
  EXPECT_EQ(console_max_level({Level::Warn, Level::Trace}), LevelFilter(Level::Trace));
  // An absent threshold counts as the lowest, so the level on the other side wins whichever it is.
  EXPECT_EQ(console_max_level({std::nullopt, Level::Error}), LevelFilter(Level::Error));
  EXPECT_EQ(console_max_level({std::nullopt, std::nullopt}), LevelFilter());
}

}  // namespace
}  // namespace sonvex_core::terminal
