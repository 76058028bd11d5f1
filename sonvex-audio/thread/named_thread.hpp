#pragma once
// A named operating-system thread whose body runs inside a catch-all (an escaping
// exception is logged with the thread's name instead of ending the process) and whose
// end can be waited for with a deadline.
//
//   auto capture = NamedThread::start("sonvex-loopback", [shared] { capture(*shared); });
//   if (!capture) ...;                        // the system's reason: no thread
//   if (!capture->join_for(500ms)) ...;       // still running: left to end by itself
//
// Thread: the handle belongs to one owner at a time.
// Owns: the thread. Destroying the handle joins a thread whose body has ended and
// detaches one that still runs (destroying a joinable std::thread would terminate).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sonvex_audio::thread {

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

  // Waits up to limit for the body to end, then joins; false on time-out, when the
  // thread keeps running and stays joinable.
  bool join_for(std::chrono::steady_clock::duration limit);
  void join();
  void detach();

  struct End;

 private:
  void let_go() noexcept;

  std::string name_;
  std::thread thread_;
  std::shared_ptr<End> end_;
};

}  // namespace sonvex_audio::thread
