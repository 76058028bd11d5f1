#pragma once
// Pieces shared by the runtime's hand-made asynchronous operations: the queued waiter,
// and completions gathered under a lock but posted only after it is released.
//
// Every such operation follows one recipe. Its initiation takes the handler's executor
// first, then erases the handler, then takes the cancellation slot from the erased
// handler (erasing installs its own slot handler into the original slot, which would
// replace one assigned earlier). Under the primitive's mutex it completes at once or
// queues a Waiter; whoever removes the waiter from the queue, the normal path or the
// slot handler, completes it, exactly once, by posting to the waiter's executor.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sonvex-core/runtime/detail/awaitable.hpp"

namespace sonvex_core::runtime::detail {

using ErrorCode = boost::system::error_code;
// Handler of a wait that yields no value.
using WaitHandler = asio::any_completion_handler<void(ErrorCode)>;

// Queues of waiters are std::list and waiters are never assigned: in Asio 1.81 the move
// assignment of any_completion_handler copies its source into itself recursively until
// the stack overflows. Moving by construction is fine.
template <class Handler>
struct BasicWaiter {
  std::uint64_t id = 0;
  asio::any_io_executor ex;
  Handler handler;
};
using Waiter = BasicWaiter<WaitHandler>;

// Completions that became due under a primitive's mutex. Declare the list before the
// lock guard: the guard is released first, then the destructor posts every completion
// to its executor. So no handler runs under a lock or inside the call that made it due.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    // After the lock: a receiver woken while the notifier still holds it would only
    // sleep again on the mutex, a second wake-up for one item.
    if (readable_) readable_->notify_all();
    post_all();
  }

  template <class Handler, class... Args>
  void add(asio::any_io_executor ex, Handler handler, Args... args) {
    pending_.push_back({std::move(ex), [h = std::move(handler), ... a = std::move(args)]() mutable {
                          std::move(h)(std::move(a)...);
                        }});
  }
  template <class Handler, class... Args>
  void add(BasicWaiter<Handler>&& waiter, Args... args) {
    add(std::move(waiter.ex), std::move(waiter.handler), std::move(args)...);
  }

  void post_all();
  // Wakes the threads blocked on `readable` once the lock is released. It must outlive
  // this list (it is the primitive's own).
  void notify_all(std::condition_variable& readable) { readable_ = &readable; }

 private:
  struct Pending {
    asio::any_io_executor ex;
    std::move_only_function<void()> fn;
  };
  std::vector<Pending> pending_;
  std::condition_variable* readable_ = nullptr;
};

}  // namespace sonvex_core::runtime::detail
