/*
 * Tests the queue with rising sample values, so a lost, repeated or misplaced sample shows up as a
 * wrong number. Two tests pin down the overflow cases, and a long random run compares the queue
 * with a std::deque trimmed to the same capacity.
 */
#include "sonvex-audio/dsp/far_end.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

namespace sonvex_audio::dsp {
namespace {

// Whole numbers are exact in f32 up to 2^24, well above the values reached here.
std::vector<float> counting(std::size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<float> drain(FarEndQueue& queue) {
  std::vector<float> out(queue.size());
  EXPECT_EQ(queue.pop(out), out.size());
  return out;
}

TEST(FarEndQueue, KeepsTheNewestTwoSeconds) {
  FarEndQueue queue;
  queue.push(counting(100'000));
  ASSERT_EQ(queue.size(), 96'000u);
  // The first 4,000 of 100,000 samples are gone, so the rest starts at 4,000.
  EXPECT_EQ(drain(queue), counting(96'000, 4'000.0f));
}

TEST(FarEndQueue, DropsTheOldestOnOverflow) {
  FarEndQueue queue;
  queue.push(counting(95'500));
  queue.push(counting(1'000, 95'500.0f));
  ASSERT_EQ(queue.size(), 96'000u);
  EXPECT_EQ(drain(queue), counting(96'000, 500.0f));
}

TEST(FarEndQueue, MatchesADequeAcrossWrapArounds) {
  FarEndQueue queue;
  std::deque<float> model;
  std::mt19937 random(11);
  float next = 0.0f;
  for (int round = 0; round < 500; ++round) {
    std::size_t push = random() % 5'000;
    // Six of the 500 rounds push at least a full capacity, taking the branch that restarts the
    // ring.
    if (round % 97 == 0) push = 96'000 + random() % 10;
    auto samples = counting(push, next);
    next += static_cast<float>(push);
    queue.push(samples);
    model.insert(model.end(), samples.begin(), samples.end());
    while (model.size() > FarEndQueue::kCapacity) model.pop_front();

    // May exceed what is queued, or be zero, so short and empty pops are covered too.
    std::vector<float> out(random() % 6'000);
    std::size_t got = queue.pop(out);
    ASSERT_EQ(got, std::min(out.size(), model.size() + 0)) << round;
    for (std::size_t i = 0; i < got; ++i) {
      ASSERT_EQ(out[i], model.front()) << round;
      model.pop_front();
    }
    ASSERT_EQ(queue.size(), model.size());
  }
  queue.clear();
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace sonvex_audio::dsp
