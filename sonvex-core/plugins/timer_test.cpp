#include "sonvex-core/plugins/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-core/plugins/api.hpp"
#include "sonvex-plugin/host_limits.hpp"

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

TimerService::Timer make_timer(std::shared_ptr<MessageBus> bus, bool repeat, std::uint64_t delay_ms,
                               std::uint64_t id = 5) {
  return {"my.plugin",
          std::string(repeat ? kIntervalTickTopic : kTimerExpiredTopic),
          timer_payload(id, "p", repeat),
          delay_ms,
          repeat,
          std::move(bus)};
}

TEST(TimerService, PublishesOnceFromTheHostToThePlugin) {
  auto bus = std::make_shared<MessageBus>();
  Inbox inbox(*bus);
  TimerService service;
  auto key = service.start(make_timer(bus, false, 0));
  ASSERT_TRUE(key);
  ASSERT_TRUE(inbox.wait_for(1));
  auto got = inbox.messages();
  ASSERT_EQ(got.size(), 1u);
  auto want = BusMessage::make("host", "my.plugin", "timer:expired", timer_payload(5, "p", false));
  EXPECT_EQ(got[0], want);
  EXPECT_FALSE(service.pending(*key));
}

// Timers fire in the order they are due on the one thread, so the later sentinel's
// message shows that the cleared one's time has passed.
TEST(TimerService, ClearedBeforeItsExpiryPublishesNothing) {
  auto bus = std::make_shared<MessageBus>();
  Inbox inbox(*bus);
  TimerService service;
  auto cleared = service.start(make_timer(bus, true, 20, 1));
  ASSERT_TRUE(cleared);
  service.cancel(*cleared);
  ASSERT_TRUE(service.start(make_timer(bus, false, 60, 2)));
  ASSERT_TRUE(inbox.wait_for(1));
  auto got = inbox.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "timer:expired");
  EXPECT_EQ(service.size(), 0u);
}

// Cleared during its third delivery, a repeating timer sends nothing more: three
// identical ticks, then only the sentinel.
TEST(TimerService, RepeatsWithTheSamePayloadUntilCleared) {
  auto bus = std::make_shared<MessageBus>();
  Inbox inbox(*bus);
  TimerService service;
  std::atomic<TimerService::Key> key{0};
  std::atomic<int> seen{0};
  inbox.set_on_message([&](const BusMessage& m) {
    if (m.topic == "interval:tick" && ++seen == 3) service.cancel(key.load());
  });
  auto started = service.start(make_timer(bus, true, 1));
  ASSERT_TRUE(started);
  key = *started;
  ASSERT_TRUE(inbox.wait_for(3));
  ASSERT_TRUE(service.start(make_timer(bus, false, 50)));
  ASSERT_TRUE(inbox.wait_for(4));
  auto got = inbox.messages();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].topic, "interval:tick");
    EXPECT_EQ(text(got[i].payload), R"({"interval":5,"payload":"p"})");
  }
  EXPECT_EQ(got[3].topic, "timer:expired");
}

TEST(TimerService, ClampsEveryDelay) {
  EXPECT_EQ(clamped_delay_ms(0, false), 1u);
  EXPECT_EQ(clamped_delay_ms(0, true), sonvex_plugin::limits::kMinIntervalMs);
  EXPECT_EQ(clamped_delay_ms(50, false), 50u);
  for (std::uint64_t huge : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    EXPECT_EQ(clamped_delay_ms(huge, true), sonvex_plugin::limits::kMaxTimerDelayMs);
  }
}

// An interval of 2^63 ms once wrapped into a negative wait and ticked without pause.
TEST(TimerService, AHugeIntervalWaitsInsteadOfSpinning) {
  auto bus = std::make_shared<MessageBus>();
  Inbox inbox(*bus);
  TimerService service;
  ASSERT_TRUE(service.start(make_timer(bus, true, std::uint64_t{1} << 63, 1)));
  ASSERT_TRUE(service.start(make_timer(bus, false, 30, 2)));
  ASSERT_TRUE(inbox.wait_for(1));
  auto got = inbox.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "timer:expired");
}

class HostTimers : public ::testing::Test {
 protected:
  // The timers hold the bus while they are pending; back at the baseline, all gone.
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

// Thread count of this process.
int threads_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each timer was an OS thread of its own; now one thread serves them all, and an
// instance holds at most kMaxTimers pending ones.
TEST_F(HostTimers, ShareOneThreadAndStopAtTheirLimit) {
  const int before = threads_now();
  constexpr auto kLimit = sonvex_plugin::limits::kMaxTimers;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < kLimit; ++i) {
    auto id = api_.set_timeout(600'000, "later");
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  EXPECT_LE(threads_now(), before + 1);
  auto refused = api_.set_interval(600'000, "one more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "plugin runtime error: too many timers (limit 64)");
  ASSERT_TRUE(api_.clear_timeout(ids.back()));
  EXPECT_TRUE(api_.set_timeout(600'000, "again"));
}

// A plugin that sets timeouts and never clears them stays bounded: fired ones leave
// the table once it holds a few times the limit.
TEST_F(HostTimers, FiredTimeoutsNeverClearedStayBounded) {
  constexpr auto kLimit = sonvex_plugin::limits::kMaxTimers;
  for (std::size_t i = 0; i < 6 * kLimit; ++i) {
    ASSERT_TRUE(api_.set_timeout(0, "x")) << i;
    ASSERT_TRUE(inbox_.wait_for(i + 1)) << i;
  }
  EXPECT_LE(api_.timer_count(), 4 * kLimit);
}

}  // namespace
}  // namespace sonvex_core::plugins
