#include "app/commands/latest_save.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"

namespace sonvex::commands {
namespace {

using Outcome = LatestSave<int>::Outcome;

// A save that waits until the test opens the gate, then records what it wrote.
class Burst : public ::testing::Test {
 protected:
  Outcome save(int value) {
    // Ample for a loaded machine; the test opens the gate once every call is in.
    EXPECT_EQ(gate_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::lock_guard lock(mutex_);
    written_.push_back(value);
    if (value == fail_on_) return std::unexpected(std::string("disk full"));
    return {};
  }

  // Submits 1..count in order, opens the gate, and gives every call's outcome.
  std::vector<Outcome> run(int count) {
    std::vector<sonvex_core::runtime::Task<Outcome>> calls;
    for (int i = 1; i <= count; ++i) calls.push_back(runtime_.spawn(saves_.submit(i)));
    open_.set_value();
    std::vector<Outcome> outcomes;
    for (auto& call : calls) {
      auto got = call.wait_blocking();
      EXPECT_TRUE(got);
      outcomes.push_back(got ? *got : Outcome(std::unexpected(std::string("task ended"))));
    }
    return outcomes;
  }

  std::vector<int> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

  int fail_on_ = 0;
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::mutex mutex_;
  std::vector<int> written_;  // guarded by mutex_
  sonvex_core::runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  LatestSave<int> saves_{[this](int value) { return save(value); }};
};

TEST_F(Burst, WritesAtMostTwiceAndTheLastValueLast) {
  const auto outcomes = run(20);
  const auto values = written();
  ASSERT_FALSE(values.empty());
  EXPECT_LE(values.size(), 2u);
  EXPECT_EQ(values.back(), 20);
  if (values.size() == 2) {
    EXPECT_LT(values.front(), values.back());
  }
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome);
}

TEST_F(Burst, EveryCallTheLastSaveCoveredGetsItsFailure) {
  fail_on_ = 20;
  const auto outcomes = run(20);
  const auto values = written();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 20);
  // The first save may have taken an early value alone; every later call waited for 20.
  const std::size_t covered_by_first = values.size() == 2 ? static_cast<std::size_t>(values[0]) : 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i < covered_by_first) {
      EXPECT_TRUE(outcomes[i]) << "call " << i + 1;
    } else {
      ASSERT_FALSE(outcomes[i]) << "call " << i + 1;
      EXPECT_EQ(outcomes[i].error(), "disk full");
    }
  }
}

}  // namespace
}  // namespace sonvex::commands
