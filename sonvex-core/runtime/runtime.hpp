#pragma once
// The asynchronous runtime: one io_context run by a fixed set of worker threads, and a
// pool for blocking calls.
//
//   Runtime rt;                                  // kDefaultWorkers (1) worker
//   auto result = rt.block_on(serve(options));   // from main, not from a worker
//
// Workers mark themselves, so in_runtime() tells a runtime thread from a plain one (the
// blocking pool counts as plain: it may block). Coroutines that share objects run on
// one strand (make_strand()); spawn() gives every task a strand of its own otherwise.
//
// Thread: any, except block_on() and shutdown(), which must not run on a worker.
// Owns: the io_context, the worker threads and the blocking pool. It must outlive
// every task, strand and timer made from it.
#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/event.hpp"
#include "sonvex-core/runtime/task.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace sonvex_core::runtime {

// One: front-end calls that may block (the audio events) have a thread of their own.
inline constexpr std::size_t kDefaultWorkers = 1;

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: kDefaultWorkers
  std::size_t blocking_threads = 8;  // at least 1
};

// True on a runtime worker thread.
[[nodiscard]] bool in_runtime() noexcept;

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // shutdown() with its default drain.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& context() noexcept;
  [[nodiscard]] asio::any_io_executor executor() const;
  [[nodiscard]] asio::any_io_executor make_strand() const;
  [[nodiscard]] asio::any_io_executor blocking_executor() const;
  [[nodiscard]] std::size_t worker_threads() const noexcept;

  // A task on a strand of its own.
  template <class T>
  Task<T> spawn(asio::awaitable<T> body) {
    return runtime::spawn(make_strand(), std::move(body));
  }
  // Runs body as a task and blocks the calling plain thread until it ends.
  template <class T>
  TaskResult<T> block_on(asio::awaitable<T> body) {
    assert(!in_runtime() && "block_on on a worker would wait for itself");
    return spawn(std::move(body)).wait_blocking();
  }

  // Lets the workers run out of work, for at most drain; then stops the io_context,
  // joins the workers and the blocking pool (queued blocking calls are dropped, running
  // ones are waited for). True when everything ended within the drain. Idempotent.
  bool shutdown(std::chrono::steady_clock::duration drain = std::chrono::seconds(1));

  // The runtime whose worker is the calling thread, or null.
  [[nodiscard]] static Runtime* current() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class R>
struct BlockingCall final : Event {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;  // both written before the event is set
};

void post_blocking(const asio::any_io_executor& pool, std::move_only_function<void()> fn);

// (Two overloads rather than `if constexpr`: g++ 12 miscompiles a coroutine whose
// co_return sits in a discarded branch.)
template <class R>
requires(!std::is_void_v<R>) asio::awaitable<R> finish_blocking(
    std::shared_ptr<BlockingCall<R>> call) {
  if (!call->is_set()) co_await call->wait();
  if (call->error) std::rethrow_exception(call->error);
  co_return std::move(*call->value);
}
asio::awaitable<void> finish_blocking(std::shared_ptr<BlockingCall<void>> call);
// The blocking pool of the current runtime; only on a worker.
asio::any_io_executor current_blocking_executor();

}  // namespace detail

// Runs fn on the blocking pool and resumes on the caller's executor with its result (an
// exception from fn is rethrown here). Cancellable: the caller may stop waiting, but fn
// runs on to its end regardless.
template <class F>
auto run_blocking(asio::any_io_executor pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  detail::post_blocking(pool, [call, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        call->value.emplace();
      } else {
        call->value.emplace(fn());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
    call->set();
  });
  return detail::finish_blocking(std::move(call));
}

// The same on the blocking pool of the runtime the caller runs in.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(detail::current_blocking_executor(), std::move(fn));
}

}  // namespace sonvex_core::runtime
