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

TEST(Runtime, DefaultWorkerCountIsAtLeastTwo) {
  Runtime rt;
  EXPECT_GE(rt.worker_threads(), 2u);
  EXPECT_GE(rt.worker_threads(), std::size_t(std::thread::hardware_concurrency()));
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
  auto inside = co_await run_blocking([s] { return here(s); });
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
  co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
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
  // The suspended coroutine goes with the token's waiter list; release it while the
  // runtime's objects still exist.
  stuck = {};
  never = CancellationToken();
  busy.reset();
}

}  // namespace
}  // namespace sonvex_core::runtime
