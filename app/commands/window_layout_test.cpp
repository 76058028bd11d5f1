/*
 * Checks that the two exact layout words map silently and that other words fall back to the full
 * layout with a warning, read back through a log capture.
 */
#include "app/commands/window_layout.hpp"

#include <gtest/gtest.h>

#include "sonvex-log/sink.hpp"

namespace sonvex::macos_window {
namespace {

TEST(WindowLayout, WordsAreComparedExactly) {
  sonvex_log::ScopedCapture capture;
  EXPECT_EQ(parse_window_layout("pocket"), WindowLayout::Pocket);
  EXPECT_EQ(parse_window_layout("full"), WindowLayout::Full);
  EXPECT_TRUE(capture.records().empty());
  // A capital letter or an empty word already counts as unknown, hence the two warnings expected
  // below.
  for (const char* word : {"Pocket", ""}) {
    EXPECT_EQ(parse_window_layout(word), WindowLayout::Full);
  }
  auto warned = capture.matching("unknown window layout");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].message, "unknown window layout \"Pocket\", using the full one");
  EXPECT_EQ(warned[0].target, "sonvex::macos_window");
  EXPECT_EQ(warned[0].level, sonvex_log::Level::Warn);
}

}  // namespace
}  // namespace sonvex::macos_window
