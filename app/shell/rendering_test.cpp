/*
 * Builds a device folder step by step in the temporary directory and checks the answer after each
 * step. Plain files stand in for device nodes, since only the names are looked at.
 */
#include "app/shell/rendering.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace sonvex::shell {
namespace {

TEST(Rendering, OnlyARenderNodeCountsAsAGpu) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sonvex-rendering-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(has_render_node(dir)) << "a missing folder";
  std::filesystem::create_directories(dir / "by-path");
  std::ofstream(dir / "card0").put('x');
  EXPECT_FALSE(has_render_node(dir)) << "a display card alone";
  std::ofstream(dir / "renderD128").put('x');
  EXPECT_TRUE(has_render_node(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sonvex::shell
