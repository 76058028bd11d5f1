/*
 * Runs each spawned coroutine on a strand and records how it ended in a shared core that handles
 * and groups wait on. spawn_core ties three things to that strand: the coroutine, the signal that
 * cancels it and the completion that calls finish. finish stores the error, tells the observer and
 * then sets the event, so whoever wakes reads a settled result through end_of. Groups keep their
 * handles in a mutex-guarded State, and a join empties that list round by round until it finds
 * nothing left.
 */
#include "sonvex-core/runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

#include "sonvex-core/runtime/detail/event.hpp"
#include "sonvex-core/runtime/timeout.hpp"

namespace sonvex_core::runtime {
namespace detail {

class TaskCore final : public Event {
 public:
  TaskCore(asio::any_io_executor strand, FailureObserver on_failed)
      : strand_(std::move(strand)), on_failed_(std::move(on_failed)) {}

  const asio::any_io_executor& strand() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

  // The flag goes up before the post, so that classify can later tell this cancellation from one
  // the coroutine met by itself. The posted handler takes a shared_ptr to the core, so a
  // shared_ptr must already own it.
  void abort() {
    if (is_set()) return;
    abort_requested_.store(true, std::memory_order_release);
    // The signal is not thread-safe: it is emitted only on the task's strand, and only
    // while the coroutine still runs.
    asio::post(strand_, [self = std::static_pointer_cast<TaskCore>(shared_from_this())] {
      if (!self->ended_) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // On the strand, once, when the coroutine has ended.
  void finish(std::exception_ptr e) {
    // An abort that was posted earlier but runs after this finds ended_ set and emits nothing.
    ended_ = true;
    if (e) error_ = classify(e);
    // Before waking joiners, so a joined group has reported every failure.
    if (error_ && error_->kind == TaskErrorKind::Failed && on_failed_) {
      try {
        on_failed_(*error_);
      } catch (...) {
        // An observer that throws must not leave the joiners waiting forever.
      }
    }
    set();
  }

  // Valid once the task has finished.
  const std::optional<TaskError>& error() const { return error_; }

 private:
  // Aborted needs both the request and operation_aborted. The same error without a request is
  // Failed, and so is a different exception thrown while aborting. A coroutine that returns
  // normally despite an abort never gets here, so its value stands.
  TaskError classify(std::exception_ptr e) const {
    bool aborting = abort_requested_.load(std::memory_order_acquire);
    // A race whose sides all failed (both cancelled by the abort, say) throws the
    // first side's exception wrapped.
    for (;;) {
      try {
        std::rethrow_exception(e);
      } catch (const asio::multiple_exceptions& many) {
        // With no inner exception to follow, the wrapper itself is classified below by its what().
        if (!many.first_exception()) break;
        e = many.first_exception();
        continue;
      } catch (...) {
      }
      break;
    }
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (aborting && err.code() == asio::error::operation_aborted) {
        return {TaskErrorKind::Aborted, {}};
      }
      return {TaskErrorKind::Failed, err.what()};
    } catch (const std::exception& err) {
      return {TaskErrorKind::Failed, err.what()};
    } catch (...) {
      return {TaskErrorKind::Failed, "unknown exception"};
    }
  }

  const asio::any_io_executor strand_;
  asio::cancellation_signal signal_;  // touched only on strand_
  bool ended_ = false;                // touched only on strand_
  std::atomic<bool> abort_requested_{false};
  std::optional<TaskError> error_;  // written before the event is set
  FailureObserver on_failed_;
};

namespace {

// Keeps a strand it is given, so tasks spawned on that strand never run at the same time; on a
// plain executor each task gets a strand of its own.
asio::any_io_executor strand_for(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() ||
      ex.target<asio::strand<asio::any_io_executor>>()) {
    return ex;
  }
  // A strand of the io_context's own executor fits inside any_io_executor; a strand of
  // an any_io_executor does not, and the shared copy it needs instead is counted with
  // a fence that ThreadSanitizer cannot see (false reports).
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

}  // namespace

std::shared_ptr<TaskCore> spawn_core(const asio::any_io_executor& ex, asio::awaitable<void> body,
                                     FailureObserver on_failed) {
  auto strand = strand_for(ex);
  auto core = std::make_shared<TaskCore>(strand, std::move(on_failed));
  // The completion handler's copy of core keeps the signal alive while the coroutine runs, even
  // after the handles are dropped. Binding the handler to the strand makes finish and a posted
  // abort take turns, which ended_ relies on in place of a lock.
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(
                     core->slot(), asio::bind_executor(strand, [core](std::exception_ptr e) {
                       core->finish(std::move(e));
                     })));
  return core;
}

}  // namespace detail

void TaskHandle::abort() const {
  if (core_) core_->abort();
}

bool TaskHandle::is_finished() const noexcept { return core_ && core_->is_set(); }

namespace {

// Call only once the event is set; before that, error_ may still be being written.
TaskResult<void> end_of(const detail::TaskCore& core) {
  if (const auto& e = core.error()) return std::unexpected(*e);
  return {};
}

// Takes the core by value, so the coroutine frame owns a reference and the wait can outlast the
// TaskHandle it came from.
asio::awaitable<TaskResult<void>> wait_core(std::shared_ptr<detail::TaskCore> core) {
  if (!core->is_set()) co_await core->wait();
  co_return end_of(*core);
}

}  // namespace

asio::awaitable<TaskResult<void>> TaskHandle::wait() const { return wait_core(core_); }

TaskResult<void> TaskHandle::wait_blocking() const {
  core_->wait_blocking();
  return end_of(*core_);
}

bool TaskHandle::wait_blocking_for(std::chrono::steady_clock::duration limit) const {
  return core_->wait_for(limit);
}

// Joins hold this by shared_ptr, so a running join does not depend on the TaskGroup object staying
// in place.
struct TaskGroup::State {
  std::vector<TaskHandle> take_all() {
    std::lock_guard lock(mutex);
    return std::exchange(tasks, {});
  }
  void abort_all() {
    std::lock_guard lock(mutex);
    // abort only posts, so no task code runs while the mutex is held.
    for (auto& t : tasks) t.abort();
  }

  mutable std::mutex mutex;
  std::vector<TaskHandle> tasks;  // guarded by mutex
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::TaskGroup(FailureObserver on_failed)
    : state_(std::make_shared<State>()), on_failed_(std::move(on_failed)) {}

TaskGroup& TaskGroup::operator=(TaskGroup&& other) noexcept {
  if (this != &other) {
    // Replaced tasks are aborted without waiting, as in the destructor. state_ is null in a group
    // that was moved from.
    if (state_) state_->abort_all();
    state_ = std::move(other.state_);
    on_failed_ = std::move(other.on_failed_);
  }
  return *this;
}

TaskGroup::~TaskGroup() {
  if (state_) state_->abort_all();
}

void TaskGroup::add(TaskHandle task) {
  std::lock_guard lock(state_->mutex);
  // Pruning here keeps a long-lived group from holding on to each task it ever ran.
  std::erase_if(state_->tasks, [](const TaskHandle& t) { return t.is_finished(); });
  state_->tasks.push_back(std::move(task));
}

void TaskGroup::abort_all() { state_->abort_all(); }

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  // Ended tasks stay listed until the next add or join, so the list's own size would be too high.
  for (const auto& t : state_->tasks) n += t.is_finished() ? 0 : 1;
  return n;
}

namespace {

// Drops the result, which gives race_deadline the awaitable<void> it takes.
asio::awaitable<void> wait_end(TaskHandle task) { (void)co_await task.wait(); }

asio::awaitable<void> join_all_of(std::shared_ptr<TaskGroup::State> group) {
  // Tasks added while one round is awaited are picked up by the next; the join ends when a round
  // starts with an empty list.
  for (auto tasks = group->take_all(); !tasks.empty(); tasks = group->take_all()) {
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) co_await wait_end(*it);
  }
}

asio::awaitable<bool> join_all_for_of(std::shared_ptr<TaskGroup::State> group,
                                      std::chrono::steady_clock::time_point deadline) {
  bool in_time = true;
  for (auto tasks = group->take_all(); !tasks.empty(); tasks = group->take_all()) {
    // Tasks taken in a round after the deadline get no time of their own.
    if (!in_time) {
      for (auto& t : tasks) t.abort();
    }
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      // A task that has already ended skips the race, so it still counts as in time when the
      // deadline has passed.
      if (in_time && !it->is_finished()) {
        if (co_await detail::race_deadline(wait_end(*it), deadline)) continue;
        in_time = false;
        // Losing the race ended only the wait, not the task. The tasks of this round have left the
        // group's list, so they are aborted here, from the current one onwards.
        for (auto late = it; late != tasks.rend(); ++late) late->abort();
        group->abort_all();  // those added meanwhile
      }
      co_await wait_end(*it);
    }
  }
  co_return in_time;
}

}  // namespace

asio::awaitable<void> TaskGroup::join_all() { return join_all_of(state_); }

// Not a coroutine itself: the limit starts counting at this call, not when the result is first
// awaited.
asio::awaitable<bool> TaskGroup::join_all_for(std::chrono::steady_clock::duration limit) {
  return join_all_for_of(state_, std::chrono::steady_clock::now() + limit);
}

}  // namespace sonvex_core::runtime
