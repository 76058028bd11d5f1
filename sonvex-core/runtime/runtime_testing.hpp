#pragma once
// Test helpers for code on the runtime: a harness with a four-worker runtime (or one
// of the caller's), a gate
// that plain threads can wait at, and polling with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/runtime/task.hpp"

namespace sonvex_core::runtime::testing {

using namespace std::chrono_literals;

// Long enough that only a hang reaches it.
inline constexpr auto kHangLimit = std::chrono::seconds(20);

// Bodies for the combinators: one that is done at once, ones that wait for cancellation.
inline asio::awaitable<int> ready(int v) { co_return v; }
inline asio::awaitable<int> never(CancellationToken token) {
  co_await token.cancelled();
  co_return 0;
}
inline asio::awaitable<void> never_void(CancellationToken token) { co_await token.cancelled(); }

class RuntimeHarness {
 protected:
  RuntimeHarness() = default;
  explicit RuntimeHarness(RuntimeOptions options) : rt_(options) {}

  // Runs body on the runtime and returns its value; a failed, aborted or hanging body
  // fails the test (a hang is aborted after kHangLimit).
  template <class T>
  T run(asio::awaitable<T> body) {
    auto task = rt_.spawn(std::move(body));
    if (!task.handle().wait_blocking_for(kHangLimit)) {
      ADD_FAILURE() << "the task did not end within " << kHangLimit.count() << " s; aborting it";
      task.abort();
    }
    auto result = task.wait_blocking();
    if (!result) throw std::runtime_error("task ended: " + fmt::format("{}", result.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  Runtime rt_{RuntimeOptions{.worker_threads = 4}};
};

class RuntimeTest : public ::testing::Test, protected RuntimeHarness {
 protected:
  RuntimeTest() = default;
  explicit RuntimeTest(RuntimeOptions options) : RuntimeHarness(options) {}
};
template <class P>
class RuntimeTestWithParam : public ::testing::TestWithParam<P>, protected RuntimeHarness {};

// A one-way gate: wait() blocks until open(); open() is idempotent.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mutex_
};

// Polls pred until it holds or the limit passes, sleeping 1 ms in between: a waiting
// test must leave the processors to the threads it waits for (yielding alone keeps one
// busy, which on a loaded machine starves real-time audio).
inline bool poll_until(const std::function<bool()>& pred,
                       std::chrono::steady_clock::duration limit = kHangLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace sonvex_core::runtime::testing
