/*
 * Starts a named thread around a callable and reports how it ended through a one-shot channel. The
 * thread's side catches what the body throws, destroys the body and then sends the status; the
 * handle keeps the receiving end, so waiting for the exit is separate from joining. Timed and
 * awaited waits use the channel, and a handle given up early joins a finished thread but detaches
 * a running one.
 */
#include "sonvex-core/runtime/managed_thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "sonvex-log/log.hpp"

namespace sonvex_core::runtime {
namespace {

auto& log() {
  static auto logger = sonvex_log::get("sonvex_core::runtime::managed_thread");
  return logger;
}

constexpr std::size_t kMaxNameLength = 15;  // pthread_setname_np limit without the NUL

void run_body(const std::string& name, std::move_only_function<void()>& body,
              OneshotSender<ThreadExit>& exit) {
  // Linux refuses a longer name instead of cutting it, so it is cut here; the log lines keep the
  // full one.
  std::string short_name = name.substr(0, kMaxNameLength);
  pthread_setname_np(pthread_self(), short_name.c_str());
  ThreadExit status = ThreadExit::Ok;
  try {
    body();
  } catch (const std::exception& e) {
    log()->error("[Thread] {} panicked: {}", name, e.what());
    status = ThreadExit::Panicked;
  } catch (...) {
    log()->error("[Thread] {} panicked", name);
    status = ThreadExit::Panicked;
  }
  // Whatever the body owned is gone by now, so a joiner finds nothing left to wait for.
  body = nullptr;
  exit.send(status);
}

}  // namespace

std::expected<ManagedThread, std::string> ManagedThread::start(
    std::string name, std::move_only_function<void()> body) {
  auto [exit_tx, exit_rx] = Oneshot<ThreadExit>::make();
  ManagedThread t;
  t.name_ = std::move(name);
  t.exit_ = std::move(exit_rx);
  try {
    t.thread_ = std::thread([name = t.name_, body = std::move(body),
                             exit = std::move(exit_tx)]() mutable { run_body(name, body, exit); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

ManagedThread& ManagedThread::operator=(ManagedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would call std::terminate, so the old thread is let go
    // first.
    let_go();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    exit_ = std::move(other.exit_);
  }
  return *this;
}

ManagedThread::~ManagedThread() { let_go(); }

void ManagedThread::let_go() noexcept {
  if (!thread_.joinable()) return;
  // Once the status is sent the thread has almost nothing left to run, so this join is short;
  // joining a running body would block the destructor.
  if (has_exited()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool ManagedThread::has_exited() const { return exit_.is_ready(); }

std::optional<ThreadExit> ManagedThread::exit_status() const { return exit_.try_get(); }

namespace {

asio::awaitable<ThreadExit> wait_exit_of(OneshotReceiver<ThreadExit> exit) {
  auto status = co_await exit.wait();
  co_return status.value_or(ThreadExit::Panicked);
}

}  // namespace

// The receiver is passed by value, so the coroutine holds its own and does not depend on this
// handle staying alive.
asio::awaitable<ThreadExit> ManagedThread::wait_exit() const { return wait_exit_of(exit_); }

std::expected<ThreadExit, TimedOut> ManagedThread::wait_exit_for(
    std::chrono::steady_clock::duration limit) const {
  auto got = exit_.wait_for(limit);
  if (got) return *got;
  if (got.error() == RecvError::Timeout) return std::unexpected(TimedOut{});
  return ThreadExit::Panicked;  // the body's closure went without a word
}

std::expected<ThreadExit, TimedOut> ManagedThread::join_for(
    std::chrono::steady_clock::duration limit) {
  auto status = wait_exit_for(limit);
  // On a timeout the thread stays joinable, so the call can be repeated.
  if (status && thread_.joinable()) thread_.join();
  return status;
}

ThreadExit ManagedThread::join() {
  if (thread_.joinable()) thread_.join();
  return exit_status().value_or(ThreadExit::Panicked);
}

void ManagedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace sonvex_core::runtime
