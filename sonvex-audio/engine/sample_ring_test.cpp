/*
 * Checks the ring's sizing rule, its index arithmetic on a tiny ring, its shutdown, and its
 * ordering under two real threads. The single-threaded tests drive both ends in turn, so the fill
 * after each step is exact; the threaded one relies on the sample values themselves to reveal a
 * loss, repeat or swap.
 */
#include "sonvex-audio/engine/sample_ring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace sonvex_audio::engine {
namespace {

using ::testing::ElementsAre;

TEST(RingCapacity, FollowsRateBufferAndChannelsWithAFloor) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t ms, channels, want;
  };
  // The 100 ms case computes 48000 * 100 * 2 / 1000 = 9600 and is raised to the floor; the last
  // two cases sit on either side of the comparison.
  const Case cases[] = {
      {"48kStereo300ms", 48000, 300, 2, 28800},    {"48kStereo100msFloor", 48000, 100, 2, 16384},
      {"48kStereo1200ms", 48000, 1200, 2, 115200}, {"44k1Stereo300ms", 44100, 300, 2, 26460},
      {"ExactlyTheFloor", 16384, 1000, 1, 16384},  {"JustAboveTheFloor", 16385, 1000, 1, 16385},
  };
  for (const auto& c : cases) EXPECT_EQ(ring_capacity(c.rate, c.ms, c.channels), c.want) << c.name;
}

TEST(SampleRing, WrapsAroundAndTellsFullFromEmpty) {
  auto [producer, consumer] = make_ring(4);
  std::vector<float> out(8);
  EXPECT_EQ(producer.push(std::vector<float>{1, 2, 3, 4, 5, 6}), 4u);  // the rest is discarded
  EXPECT_EQ(producer.size(), 4u);
  // Write index 4 and read index 0 share slot 0, yet the fill is 4, so nothing is taken.
  EXPECT_EQ(producer.push(std::vector<float>{7}), 0u);
  EXPECT_EQ(consumer.pop(std::span(out).first(3)), 3u);
  EXPECT_THAT(std::vector(out.begin(), out.begin() + 3), ElementsAre(1, 2, 3));
  EXPECT_EQ(producer.push(std::vector<float>{5, 6, 7}), 3u);  // across the end of the storage
  // The read index is 3, so this pop copies slot 3 and then slots 0 to 2. Both indices end at 7,
  // which reads as empty.
  EXPECT_EQ(consumer.pop(out), 4u);
  EXPECT_THAT(std::vector(out.begin(), out.begin() + 4), ElementsAre(4, 5, 6, 7));
  EXPECT_EQ(consumer.size(), 0u);
  EXPECT_EQ(consumer.pop(out), 0u);
}

TEST(SampleRing, DrainAndRelease) {
  auto [producer, consumer] = make_ring(16);
  (void)producer.push(std::vector<float>(10, 1.0f));
  consumer.drain();
  EXPECT_EQ(producer.size(), 0u);
  EXPECT_TRUE(consumer.has_producer());
  producer.release();
  EXPECT_FALSE(producer.is_valid());
  EXPECT_FALSE(consumer.has_producer());
  EXPECT_EQ(producer.push(std::vector<float>(1)), 0u);
}

TEST(SampleRing, PassesEverySampleInOrderBetweenThreads) {
  auto [producer, consumer] = make_ring(1024);
  // Small enough for a float to hold each integer exactly, so equality is a fair test.
  constexpr int kTotal = 200000;
  std::thread reader([&consumer = consumer] {
    std::vector<float> buf(97);
    int next = 0;
    while (next < kTotal) {
      const std::size_t n = consumer.pop(buf);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], static_cast<float>(next++));
    }
  });
  // Blocks of 61 and reads of 97 do not divide 1024, so copies meet the end of the storage at
  // varying offsets.
  std::vector<float> block(61);
  for (int sent = 0; sent < kTotal;) {
    const int n = std::min<int>(static_cast<int>(block.size()), kTotal - sent);
    std::iota(block.begin(), block.begin() + n, static_cast<float>(sent));
    // Advances by what was accepted; a refused tail is generated again on the next pass.
    sent += static_cast<int>(producer.push(std::span(block).first(static_cast<std::size_t>(n))));
  }
  reader.join();
}

}  // namespace
}  // namespace sonvex_audio::engine
