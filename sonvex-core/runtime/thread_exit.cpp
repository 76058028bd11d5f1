/*
 * Turns a thread's exit callback into a oneshot value that a coroutine can await.
 */
#include "sonvex-core/runtime/thread_exit.hpp"

namespace sonvex_core::runtime {

OneshotReceiver<ThreadExit> exit_signal(const NamedThread& thread) {
  auto [tx, rx] = Oneshot<ThreadExit>::make();
  thread.on_exit([tx = std::move(tx)](ThreadExit exit) mutable { tx.send(exit); });
  return std::move(rx);
}

namespace {

asio::awaitable<ThreadExit> wait_for_signal(OneshotReceiver<ThreadExit> exit) {
  auto status = co_await exit.wait();
  // A wait that ends without a value is reported as Panicked.
  co_return status.value_or(ThreadExit::Panicked);
}

}  // namespace

// The callback is registered during this call, so the returned coroutine keeps no reference to
// thread.
asio::awaitable<ThreadExit> wait_exit(const NamedThread& thread) {
  return wait_for_signal(exit_signal(thread));
}

}  // namespace sonvex_core::runtime
