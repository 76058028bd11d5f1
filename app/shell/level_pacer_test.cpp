#include "app/shell/level_pacer.hpp"

#include <gtest/gtest.h>

namespace sonvex::shell {
namespace {

using std::chrono::milliseconds;
using Events = std::vector<EventQueue::Event>;

class LevelPacerTest : public ::testing::Test {
 protected:
  // What the page gets from EVENTS offered AT ms after t0, and when to come back.
  Events offer(Events events, int at) {
    due_ = pacer_.pace(events, t0_ + milliseconds(at));
    return events;
  }
  [[nodiscard]] std::optional<int> due_ms() const {
    if (!due_) return std::nullopt;
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(*due_ - t0_).count());
  }
  static Events level(const char* value) { return {{"audio-level", value}}; }

  LevelPacer pacer_{milliseconds(200)};
  LevelPacer::Clock::time_point t0_ = LevelPacer::Clock::time_point{} + std::chrono::hours(1);
  std::optional<LevelPacer::Clock::time_point> due_;
};

TEST_F(LevelPacerTest, SendsOneLevelPerIntervalAndTheNewestHeldOneWhenItEnds) {
  EXPECT_EQ(offer(level("10"), 0), level("10"));  // the first goes at once
  EXPECT_EQ(due_ms(), std::nullopt);
  EXPECT_EQ(offer(level("20"), 120), Events{});  // too soon: held back
  EXPECT_EQ(due_ms(), 200);
  EXPECT_EQ(offer(level("30"), 150), Events{});  // the newer one replaces it
  EXPECT_EQ(due_ms(), 200);
  EXPECT_EQ(offer({}, 199), Events{});  // a call a little early waits on
  EXPECT_EQ(due_ms(), 200);
  EXPECT_EQ(offer({}, 200), level("30"));  // the interval is over: the newest goes
  EXPECT_EQ(due_ms(), std::nullopt);
  EXPECT_EQ(offer({}, 500), Events{});              // nothing held, nothing sent
  EXPECT_EQ(offer(level("40"), 500), level("40"));  // a level after a quiet spell goes at once
}

TEST_F(LevelPacerTest, OtherEventsNeverWaitAndALevelThatMayNotGoIsDroppedBesideThem) {
  (void)offer(level("10"), 0);
  EXPECT_EQ(offer(level("20"), 50), Events{});
  const Events stop{{"server-stopped", "null"}};
  EXPECT_EQ(offer(stop, 60), stop);  // the held level, older than the stop, is gone
  EXPECT_EQ(due_ms(), std::nullopt);
  EXPECT_EQ(offer({}, 200), Events{});
  // A level in the batch that may go stays where it was; the next one in a batch may not.
  const Events connected{{"device-connected", "{}"}, {"audio-level", "5"}};
  EXPECT_EQ(offer(connected, 300), connected);
  EXPECT_EQ(offer({{"audio-level", "6"}, {"audio-metrics", "{}"}}, 350),
            (Events{{"audio-metrics", "{}"}}));
  EXPECT_EQ(offer(level("7"), 400), Events{});  // still the interval of the level at 300
  EXPECT_EQ(due_ms(), 500);
}

TEST_F(LevelPacerTest, ADroppedLevelIsNeverSent) {
  (void)offer(level("10"), 0);
  EXPECT_EQ(offer(level("20"), 50), Events{});
  pacer_.drop();  // the window was hidden
  EXPECT_EQ(offer({}, 200), Events{});
  EXPECT_EQ(due_ms(), std::nullopt);
}

}  // namespace
}  // namespace sonvex::shell
