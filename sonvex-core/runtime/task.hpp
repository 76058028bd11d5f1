#pragma once
// Spawned coroutines with a handle to abort and await them, and groups of them.
//
//   auto task = spawn(strand, serve_connection(conn));
//   task.abort();                          // takes effect at its next co_await
//   auto result = co_await task.wait();    // value, Aborted or Failed
//
// Each task runs on a strand: the executor given, if it is one, else a new strand on
// it. Abort posts a terminal cancellation to that strand, where the task's pending
// operation receives it. An exception escaping the coroutine never leaves the task; it
// is reported as Failed with its text.
//
// Thread: any. The coroutine itself runs only on its strand.
// Owns: the result, shared by every handle; a Task stays valid after it ended.
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/detail/store_result.hpp"

namespace sonvex_core::runtime {

enum class TaskErrorKind { Aborted, Failed };

struct TaskError {
  TaskErrorKind kind = TaskErrorKind::Failed;
  std::string message;  // the escaped exception's text when Failed
  [[nodiscard]] bool is_aborted() const noexcept { return kind == TaskErrorKind::Aborted; }
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

// Called on the task's strand when a task fails (not when it is aborted).
using FailureObserver = std::function<void(const TaskError&)>;

namespace detail {
class TaskCore;
std::shared_ptr<TaskCore> spawn_core(const asio::any_io_executor& ex, asio::awaitable<void> body,
                                     FailureObserver on_failed);
}  // namespace detail

// The type-erased part of a Task: abort and await, without the value.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  [[nodiscard]] explicit operator bool() const noexcept { return core_ != nullptr; }
  // Posts the abort; no effect once the task has ended.
  void abort() const;
  [[nodiscard]] bool is_finished() const noexcept;
  // Cancellable; waiting never disturbs the task.
  [[nodiscard]] asio::awaitable<TaskResult<void>> wait() const;
  // For plain threads (never a runtime worker).
  TaskResult<void> wait_blocking() const;
  [[nodiscard]] bool wait_blocking_for(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class Task {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  Task() = default;
  Task(TaskHandle handle, std::shared_ptr<std::optional<Stored>> value)
      : handle_(std::move(handle)), value_(std::move(value)) {}

  [[nodiscard]] explicit operator bool() const noexcept { return bool(handle_); }
  void abort() const { handle_.abort(); }
  [[nodiscard]] bool is_finished() const noexcept { return handle_.is_finished(); }
  [[nodiscard]] const TaskHandle& handle() const noexcept { return handle_; }

  // The value, Aborted or Failed. Cancellable. The value is copied, so every waiter sees
  // it and a wait that loses a race loses nothing; a move-only value goes to the first.
  [[nodiscard]] asio::awaitable<TaskResult<T>> wait() const { return wait_on(handle_, value_); }
  // For plain threads (never a runtime worker).
  TaskResult<T> wait_blocking() const { return result(handle_.wait_blocking(), value_); }

 private:
  static TaskResult<T> result(TaskResult<void> end,
                              const std::shared_ptr<std::optional<Stored>>& v) {
    if (!end) return std::unexpected(std::move(end.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else if constexpr (std::copy_constructible<T>) {
      return **v;
    } else {
      return std::move(**v);
    }
  }
  static asio::awaitable<TaskResult<T>> wait_on(TaskHandle h,
                                                std::shared_ptr<std::optional<Stored>> v) {
    auto end = co_await h.wait();
    co_return result(std::move(end), v);
  }

  TaskHandle handle_;
  std::shared_ptr<std::optional<Stored>> value_;
};

// Starts body on ex (on a new strand over ex unless ex is a strand).
template <class T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body,
              FailureObserver on_failed = {}) {
  if constexpr (std::is_void_v<T>) {
    return Task<T>(TaskHandle(detail::spawn_core(ex, std::move(body), std::move(on_failed))),
                   nullptr);
  } else {
    auto value = std::make_shared<std::optional<T>>();
    auto core =
        detail::spawn_core(ex, detail::store_result(std::move(body), value), std::move(on_failed));
    return Task<T>(TaskHandle(std::move(core)), std::move(value));
  }
}

// Tasks that end together: a connection with its companions, a session's network tasks.
// Destroying the group aborts what still runs (it does not wait).
//
// Thread: any; join_all() and join_all_for() from one coroutine at a time.
class TaskGroup {
 public:
  TaskGroup();
  // on_failed is called for every task of this group that fails.
  explicit TaskGroup(FailureObserver on_failed);
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&&) noexcept;
  ~TaskGroup();

  template <class T>
  Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    auto task = runtime::spawn(ex, std::move(body), on_failed_);
    add(task.handle());
    return task;
  }
  // Takes in a task started elsewhere.
  void add(TaskHandle task);

  void abort_all();
  // Tasks not yet ended.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool is_empty() const { return size() == 0; }

  // Waits for every task, the last started first, including tasks added meanwhile.
  [[nodiscard]] asio::awaitable<void> join_all();
  // One deadline for all: waits for each until it ends or the deadline passes; from
  // then on aborts it and the rest and waits for them without a limit. True when every
  // task ended before the deadline.
  [[nodiscard]] asio::awaitable<bool> join_all_for(std::chrono::steady_clock::duration limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
  FailureObserver on_failed_;
};

}  // namespace sonvex_core::runtime

template <>
struct fmt::formatter<sonvex_core::runtime::TaskError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_core::runtime::TaskError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e.is_aborted() ? std::string_view("task aborted") : std::string_view(e.message), ctx);
  }
};
