/*
 * Runs a body on a named thread and records how it ended in a small block shared by the thread and
 * its handle. Because that block outlives either side, a handle can wait with a limit, ask for the
 * status or let the thread go, while the thread can still report its end afterwards. An exception
 * that escapes the body is logged and becomes a status instead of ending the process.
 */
#include "sonvex-audio/thread/named_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "sonvex-log/log.hpp"

namespace sonvex_audio::thread {

namespace {
auto& logger() {
  static auto log = sonvex_log::get("sonvex_audio::thread::named_thread");
  return log;
}
}  // namespace

struct NamedThread::End {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<ThreadExit> exit;                                  // guarded by mutex
  std::vector<std::move_only_function<void(ThreadExit)>> waiters;  // guarded by mutex

  void finish(ThreadExit status) {
    // The callbacks are moved out and run without the mutex, so they may query the same thread's
    // status without blocking on themselves.
    std::vector<std::move_only_function<void(ThreadExit)>> called;
    {
      std::lock_guard lock(mutex);
      exit = status;
      called.swap(waiters);
      ended.notify_all();
    }
    for (auto& fn : called) fn(status);
  }
};

std::expected<NamedThread, std::string> NamedThread::start(std::string name,
                                                           std::move_only_function<void()> body) {
  NamedThread t;
  t.name_ = std::move(name);
  t.end_ = std::make_shared<End>();
  try {
    t.thread_ = std::thread([name = t.name_, body = std::move(body), end = t.end_]() mutable {
      // Linux refuses an overlong thread name instead of cutting it; log messages keep the full
      // one.
      pthread_setname_np(pthread_self(), name.substr(0, kMaxNameLength).c_str());
      auto status = ThreadExit::Ok;
      try {
        body();
      } catch (const std::exception& e) {
        logger()->error("[Thread] {} panicked: {}", name, e.what());
        status = ThreadExit::Panicked;
      } catch (...) {
        logger()->error("[Thread] {} panicked", name);
        status = ThreadExit::Panicked;
      }
      // Whatever the body owned is gone before a joiner is woken.
      body = nullptr;
      end->finish(status);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Must come first: assigning over a std::thread that is still joinable terminates the process.
    let_go();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    end_ = std::move(other.end_);
  }
  return *this;
}

NamedThread::~NamedThread() { let_go(); }

// Never waits for a running body. Once the exit is recorded, a join waits only for what follows
// it, callbacks included.
void NamedThread::let_go() noexcept {
  if (!thread_.joinable()) return;
  if (has_exited()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

std::optional<ThreadExit> NamedThread::exit_status() const {
  if (!end_) return std::nullopt;
  std::lock_guard lock(end_->mutex);
  return end_->exit;
}

// A handle without a thread, default-made or moved from, counts as exited.
bool NamedThread::has_exited() const { return !end_ || exit_status().has_value(); }

bool NamedThread::panicked() const { return exit_status() == ThreadExit::Panicked; }

// Checking and queueing under one lock makes fn run once: on the ending thread if queued in time,
// otherwise here on the caller's.
void NamedThread::on_exit(std::move_only_function<void(ThreadExit)> fn) const {
  if (!end_) {
    fn(ThreadExit::Ok);
    return;
  }
  std::optional<ThreadExit> ended;
  {
    std::lock_guard lock(end_->mutex);
    ended = end_->exit;
    if (!ended) end_->waiters.push_back(std::move(fn));
  }
  if (ended) fn(*ended);
}

std::optional<ThreadExit> NamedThread::join_for(std::chrono::steady_clock::duration limit) {
  if (!thread_.joinable()) return exit_status().value_or(ThreadExit::Ok);
  std::optional<ThreadExit> exit;
  {
    std::unique_lock lock(end_->mutex);
    // The predicate covers a thread that ended before the wait as well as spurious wake-ups. After
    // a timeout the handle stays joinable, so the call can be repeated.
    if (!end_->ended.wait_for(lock, limit, [&] { return end_->exit.has_value(); })) {
      return std::nullopt;
    }
    exit = end_->exit;
  }
  // The mutex is free again by now, since callbacks on the ending thread may need it before that
  // thread can finish.
  thread_.join();
  return exit;
}

ThreadExit NamedThread::join() {
  if (thread_.joinable()) thread_.join();
  return exit_status().value_or(ThreadExit::Ok);
}

// end_ is kept, so exit_status() can still tell how the detached thread ended.
void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace sonvex_audio::thread
