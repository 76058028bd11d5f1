#include "sonvex-core/plugins/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-core/plugins/api.hpp"

namespace sonvex_core::plugins {
namespace {

using namespace std::chrono_literals;

std::string text(const sonvex_protocol::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(TimerPayload, IsCompactJsonWithTheKeysInByteOrder) {
  EXPECT_EQ(text(timer_payload(1, "hello", false)), R"({"payload":"hello","timer":1})");
  EXPECT_EQ(text(timer_payload(42, "tick \"x\"", true)),
            R"({"interval":42,"payload":"tick \"x\""})");
  EXPECT_EQ(text(timer_payload(3, "\xff", false)), "{\"payload\":\"\xef\xbf\xbd\",\"timer\":3}");
}

// Collects what reaches a plugin id on a bus, from whatever thread publishes. The
// subscriber shares the state, so a timer thread still inside it when the test
// ends touches nothing that was destroyed.
class Inbox {
 public:
  explicit Inbox(MessageBus& bus) {
    for (auto topic : {kTimerExpiredTopic, kIntervalTickTopic}) {
      bus.subscribe(std::string(topic), [state = state_](const BusMessage& m) {
        std::function<void(const BusMessage&)> on_message;
        {
          std::lock_guard lock(state->mutex);
          state->messages.push_back(m);
          on_message = state->on_message;
          state->cv.notify_all();
        }
        if (on_message) on_message(m);
      });
    }
  }
  // Set before any timer runs.
  void set_on_message(std::function<void(const BusMessage&)> f) {
    std::lock_guard lock(state_->mutex);
    state_->on_message = std::move(f);
  }

  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->messages.size() >= n; });
  }
  std::vector<BusMessage> messages() {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<BusMessage> messages;                   // guarded by mutex
    std::function<void(const BusMessage&)> on_message;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

PluginTimer make_timer(std::shared_ptr<MessageBus> bus,
                       std::shared_ptr<std::atomic<bool>> cancelled, bool repeat,
                       std::uint64_t interval_ms) {
  return PluginTimer{"my.plugin",
                     timer_payload(5, "p", repeat),
                     std::move(cancelled),
                     std::move(bus),
                     std::string(repeat ? kIntervalTickTopic : kTimerExpiredTopic),
                     interval_ms,
                     repeat};
}

TEST(PluginTimer, PublishesOnceFromTheHostToThePlugin) {
  auto bus = std::make_shared<MessageBus>();
  Inbox inbox(*bus);
  PluginTimer::run(make_timer(bus, std::make_shared<std::atomic<bool>>(false), false, 0));
  auto got = inbox.messages();
  ASSERT_EQ(got.size(), 1u);
  auto want = BusMessage::make("host", "my.plugin", "timer:expired", timer_payload(5, "p", false));
  EXPECT_EQ(got[0], want);
}

TEST(PluginTimer, ClearedBeforeItsExpiryPublishesNothing) {
  auto bus = std::make_shared<MessageBus>();
  Inbox inbox(*bus);
  PluginTimer::run(make_timer(bus, std::make_shared<std::atomic<bool>>(true), true, 1));
  EXPECT_TRUE(inbox.messages().empty());
}

// Cleared during its third delivery, a repeating timer ends after its next sleep,
// having sent three identical ticks.
TEST(PluginTimer, RepeatsWithTheSamePayloadUntilCleared) {
  auto bus = std::make_shared<MessageBus>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Inbox inbox(*bus);
  int seen = 0;
  inbox.set_on_message([&](const BusMessage&) {
    if (++seen == 3) cancelled->store(true);
  });
  PluginTimer::run(make_timer(bus, cancelled, true, 1));
  auto got = inbox.messages();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) {
    EXPECT_EQ(m.topic, "interval:tick");
    EXPECT_EQ(text(m.payload), R"({"interval":5,"payload":"p"})");
  }
}

class HostTimers : public ::testing::Test {
 protected:
  // The timer threads hold the bus while they run; back at the baseline, all ended.
  bool timer_threads_ended() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (host_->bus().use_count() > baseline_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<PluginHost> host_ =
      PluginHost::create({}, std::make_shared<NullFrontendServices>());
  long baseline_ = host_->bus().use_count();
  Inbox inbox_{*host_->bus()};
  HostApiImpl api_{host_, "my.plugin", "/nowhere"};
};

TEST_F(HostTimers, CountIdsFromOneAcrossBothKinds) {
  auto a = api_.set_timeout(0, "a");
  auto b = api_.set_interval(1, "b");
  auto c = api_.set_timeout(0, "c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 2u);
  EXPECT_EQ(*c, 3u);
  ASSERT_TRUE(api_.clear_timeout(*b));  // an interval cleared with clear_timeout
  EXPECT_TRUE(timer_threads_ended());
  for (const auto& m : inbox_.messages()) EXPECT_EQ(m.target, "my.plugin");
}

TEST_F(HostTimers, AFiredTimeoutKeepsItsEntryUntilCleared) {
  auto id = api_.set_timeout(0, "once");
  ASSERT_TRUE(id);
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(text(inbox_.messages()[0].payload), R"({"payload":"once","timer":1})");
  EXPECT_EQ(api_.timer_count(), 1u);
  EXPECT_TRUE(api_.clear_interval(*id));  // either clear does
  EXPECT_EQ(api_.timer_count(), 0u);
  EXPECT_TRUE(api_.clear_timeout(99));  // unknown: success, nothing changes
  EXPECT_TRUE(timer_threads_ended());
  EXPECT_EQ(inbox_.messages().size(), 1u);
}

// When the host functions go (the plugin is disabled or removed), their timers are
// cancelled: the threads end after their current sleep and publish nothing more
// (at most a delivery already under way).
TEST_F(HostTimers, EndWithTheirHostFunctions) {
  {
    HostApiImpl doomed(host_, "old.plugin", "/nowhere");
    ASSERT_TRUE(doomed.set_interval(1, "tick"));
    ASSERT_TRUE(doomed.set_timeout(1, "once"));
    ASSERT_TRUE(inbox_.wait_for(2));
  }
  const auto at_drop = inbox_.messages().size();
  EXPECT_TRUE(timer_threads_ended());
  EXPECT_LE(inbox_.messages().size(), at_drop + 1);
}

}  // namespace
}  // namespace sonvex_core::plugins
