#include "sonvex-core/voice/handed_blocks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonvex_core::voice {
namespace {

// Blocks of changing sizes cross the end of the sample ring many times and come out
// whole, in order, with their channel counts; a block that does not fit is refused
// whole, and fits once the reader has taken room.
TEST(HandedBlocks, KeepsBlocksWholeAndInOrderAcrossTheRingsEnd) {
  HandedBlocks blocks(1000);
  std::vector<float> out;
  float next = 0.0f;
  float expected = 0.0f;
  for (int round = 0; round < 50; ++round) {
    for (const std::size_t size : {300u, 170u, 1u, 0u, 400u}) {
      std::vector<float> block(size);
      for (auto& x : block) x = next++;
      ASSERT_TRUE(blocks.push(block, size % 2 + 1)) << round;
    }
    EXPECT_FALSE(blocks.push(std::vector<float>(200, -1.0f), 1));  // 871 of 1000 queued
    for (const std::size_t size : {300u, 170u, 1u, 0u, 400u}) {
      const auto channels = blocks.pop(out);
      ASSERT_TRUE(channels.has_value());
      EXPECT_EQ(*channels, size % 2 + 1);
      ASSERT_EQ(out.size(), size);
      for (const float x : out) ASSERT_EQ(x, expected++);
    }
    EXPECT_TRUE(blocks.empty());
  }
  EXPECT_FALSE(blocks.pop(out).has_value());
}

TEST(HandedBlocks, RefusesMoreBlocksThanItCounts) {
  HandedBlocks blocks;
  const std::vector<float> one{1.0f};
  for (std::size_t i = 0; i < HandedBlocks::kMaxBlocks; ++i) ASSERT_TRUE(blocks.push(one, 1));
  EXPECT_FALSE(blocks.push(one, 1));
  std::vector<float> out;
  ASSERT_TRUE(blocks.pop(out).has_value());
  EXPECT_TRUE(blocks.push(one, 1));
}

}  // namespace
}  // namespace sonvex_core::voice
