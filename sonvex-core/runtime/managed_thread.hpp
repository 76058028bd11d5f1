#pragma once
// A named operating-system thread whose end can be awaited with a deadline.
//
//   auto audio = ManagedThread::start("sonvex-audio", [state] { run_audio(state); });
//   auto exit = co_await with_timeout(3s, audio->wait_exit());   // from a coroutine
//   auto joined = audio->join_for(500ms);                        // from a plain thread
//
// The body runs inside a catch-all: an exception ends the thread as Panicked (logged
// with its text) instead of terminating the process. The exit is signalled as the body
// returns; after that join() returns at once.
//
// Thread: the handle belongs to one owner at a time; exit_signal() copies may be awaited
// anywhere.
// Owns: the thread. Destroying the handle joins a thread that has signalled its exit and
// detaches one that is still running (destroying a joinable std::thread would terminate).
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/runtime/timeout.hpp"

namespace sonvex_core::runtime {

enum class ThreadExit { Ok, Panicked };

class ManagedThread {
 public:
  // No thread.
  ManagedThread() = default;
  // Starts body on a thread named name (cut to the system's 15 characters). The error
  // is the system's reason when no thread could be created.
  [[nodiscard]] static std::expected<ManagedThread, std::string> start(
      std::string name, std::move_only_function<void()> body);

  ManagedThread(ManagedThread&&) noexcept = default;
  ManagedThread& operator=(ManagedThread&& other) noexcept;
  ~ManagedThread();

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  // The body has returned or thrown.
  [[nodiscard]] bool has_exited() const;
  [[nodiscard]] std::optional<ThreadExit> exit_status() const;

  // Completes when the body has ended. Cancellable.
  [[nodiscard]] asio::awaitable<ThreadExit> wait_exit() const;
  // Blocking wait for plain threads.
  [[nodiscard]] std::expected<ThreadExit, TimedOut> wait_exit_for(
      std::chrono::steady_clock::duration limit) const;
  // The exit signal itself, for a task that outlives this handle.
  [[nodiscard]] OneshotReceiver<ThreadExit> exit_signal() const { return exit_; }

  // Waits up to limit for the exit, then joins. On time-out the thread keeps running and
  // stays joinable.
  std::expected<ThreadExit, TimedOut> join_for(std::chrono::steady_clock::duration limit);
  // Waits without a limit.
  ThreadExit join();
  void detach();

 private:
  void let_go() noexcept;

  std::string name_;
  std::thread thread_;
  OneshotReceiver<ThreadExit> exit_;
};

}  // namespace sonvex_core::runtime
