#include "sonvex-core/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <thread>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"

namespace sonvex_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST(Runtime, DefaultWorkerCountIsOneWhateverTheProcessorCount) {
  Runtime rt;
  EXPECT_EQ(rt.worker_threads(), kDefaultWorkers);
  EXPECT_EQ(kDefaultWorkers, 1u);  // a second only hands the reactor over on every event
  Runtime three(RuntimeOptions{.worker_threads = 3});
  EXPECT_EQ(three.worker_threads(), 3u);
}

struct Where {
  bool in_runtime = false;
  bool on_strand = false;
  std::thread::id thread;
};

using Strand = asio::strand<asio::io_context::executor_type>;

Where here(const Strand& s) {
  return {in_runtime(), s.running_in_this_thread(), std::this_thread::get_id()};
}

asio::awaitable<std::pair<Where, Where>> blocking_round_trip(Strand s) {
  // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await
  // expression twice.
  auto where = [s] { return here(s); };
  auto inside = co_await run_blocking(std::move(where));
  co_return std::pair{inside, here(s)};
}

TEST_F(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
  EXPECT_FALSE(in_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);
  auto strand = asio::make_strand(rt_.context());
  auto task = spawn(strand, blocking_round_trip(strand));
  auto [inside, after] = task.wait_blocking().value();
  EXPECT_FALSE(inside.in_runtime) << "the blocking pool is not a runtime worker";
  EXPECT_FALSE(inside.on_strand);
  EXPECT_TRUE(after.in_runtime);
  EXPECT_TRUE(after.on_strand);
  EXPECT_NE(inside.thread, after.thread);
}

asio::awaitable<int> blocking_throws() {
  auto fails = []() -> int { throw std::runtime_error("disk gone"); };
  co_return co_await run_blocking(fails);
}

TEST_F(RuntimeTest, RunBlockingRethrowsInTheCaller) {
  auto result = rt_.block_on(blocking_throws());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "disk gone");
}

asio::awaitable<void> forever(CancellationToken token) { co_await token.cancelled(); }

TEST(Runtime, ShutdownDrainsOrStopsAfterItsDrainTime) {
  {
    Runtime idle(RuntimeOptions{.worker_threads = 2});
    EXPECT_TRUE(idle.shutdown(testing::kHangLimit));
    EXPECT_TRUE(idle.shutdown()) << "idempotent";
  }
  auto busy = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
  CancellationToken never;
  auto stuck = busy->spawn(forever(never));
  EXPECT_FALSE(busy->shutdown(10ms));
  EXPECT_FALSE(stuck.is_finished());
  // The suspended coroutine and the token's waiter list hold each other. Cancelling
  // queues its completion on the stopped io_context, whose destruction then frees it.
  never.cancel();
  stuck = {};  // a task holds a strand, which must not outlive its io_context
  busy.reset();
}

}  // namespace
}  // namespace sonvex_core::runtime
