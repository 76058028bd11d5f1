#pragma once
// The program's one thread wrapper: a named operating-system thread whose body runs
// inside a catch-all (an escaping exception is logged with the thread's name and ends
// the thread as Panicked instead of ending the process) and whose end can be waited
// for with a deadline. A thread ends through the cancellation token (or stop flag) its
// body was given; the owner cancels, then joins with a deadline. Coroutines await the
// end with sonvex-core/runtime/thread_exit.hpp.
//
//   auto capture = NamedThread::start("sonvex-loopback", [shared] { capture(*shared); });
//   if (!capture) ...;                        // the system's reason: no thread
//   if (!capture->join_for(500ms)) ...;       // still running: left to end by itself
//
// Thread: the handle belongs to one owner at a time; on_exit may be called from any.
// Owns: the thread. Destroying the handle joins a thread whose body has ended and
// detaches one that still runs (destroying a joinable std::thread would terminate).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace sonvex_audio::thread {

enum class ThreadExit { Ok, Panicked };

class NamedThread {
 public:
  // The system's limit for thread names, without the terminating NUL.
  static constexpr std::size_t kMaxNameLength = 15;

  // No thread.
  NamedThread() = default;
  // Starts body on a thread named name (cut to kMaxNameLength). The error is the
  // system's reason when no thread could be created; it never throws.
  [[nodiscard]] static std::expected<NamedThread, std::string> start(
      std::string name, std::move_only_function<void()> body);

  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  // The body has returned or thrown.
  [[nodiscard]] bool has_exited() const;
  // The body ended with an exception.
  [[nodiscard]] bool panicked() const;
  // How the body ended, once it has.
  [[nodiscard]] std::optional<ThreadExit> exit_status() const;

  // Calls fn with the exit once the body has ended and what it owned is gone: on the
  // thread, or here at once when it has already ended. fn must be short and must not
  // block; it outlives the handle.
  void on_exit(std::move_only_function<void(ThreadExit)> fn) const;

  // Waits up to limit for the body to end, then joins; none on time-out, when the
  // thread keeps running and stays joinable. Without a thread to join (none, joined or
  // detached): the exit if known, else Ok.
  std::optional<ThreadExit> join_for(std::chrono::steady_clock::duration limit);
  // Waits without a limit.
  ThreadExit join();
  void detach();

  struct End;

 private:
  void let_go() noexcept;

  std::string name_;
  std::thread thread_;
  std::shared_ptr<End> end_;
};

}  // namespace sonvex_audio::thread
