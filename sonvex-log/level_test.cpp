/*
 * Checks that each level survives the trip to its name and back, and that near misses and empty
 * text give no level.
 */
#include "sonvex-log/level.hpp"

#include <gtest/gtest.h>

namespace sonvex_log {
namespace {

TEST(LevelNames, RoundTripAndRejectOtherSpellings) {
  for (auto l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(parse_level(level_name(l)), l);
  }
  for (auto bad : {"warning", "WARN", "bogus", "", "off", " info"}) {
    EXPECT_EQ(parse_level(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace sonvex_log
