#include "sonvex-core/runtime/runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sonvex-log/log.hpp"

namespace sonvex_core::runtime {
namespace {

thread_local Runtime* t_current = nullptr;

auto& log() {
  static auto logger = sonvex_log::get("sonvex_core::runtime::runtime");
  return logger;
}

// One, not one per processor: the programs' asynchronous work is a few sockets and
// timers, and blocking calls go to the pool. Each further worker only adds wake-ups,
// as the thread that sees an event hands the reactor on before running its handler.
std::size_t worker_count(std::size_t wanted) {
  if (wanted > 0) return wanted;
  return kDefaultWorkers;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : worker_count(runtime::worker_count(options.worker_threads)),
        io(static_cast<int>(worker_count)),
        guard(asio::make_work_guard(io)),
        blocking(std::max<std::size_t>(1, options.blocking_threads)) {}

  void run_worker(Runtime* owner) {
    t_current = owner;
    pthread_setname_np(pthread_self(), "sonvex-worker");
    // A handler that throws must not take the worker down with it.
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        log()->error("[Runtime] a handler threw: {}", e.what());
      } catch (...) {
        log()->error("[Runtime] a handler threw an unknown exception");
      }
    }
    t_current = nullptr;
    std::lock_guard lock(mutex);
    ++exited;
    all_exited.notify_all();
  }

  const std::size_t worker_count;
  // The hint tells the context how many threads run it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  asio::thread_pool blocking;
  std::vector<std::thread> workers;

  std::mutex mutex;
  std::condition_variable all_exited;
  std::size_t exited = 0;       // guarded by mutex
  std::optional<bool> drained;  // guarded by mutex; set by the first shutdown
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->workers.reserve(impl_->worker_count);
  for (std::size_t i = 0; i < impl_->worker_count; ++i) {
    impl_->workers.emplace_back([this] { impl_->run_worker(this); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() noexcept { return impl_->io; }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->io); }

asio::any_io_executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->worker_count; }

bool Runtime::shutdown(std::chrono::steady_clock::duration drain) {
  assert(t_current != this && "a runtime cannot shut itself down from its own worker");
  std::unique_lock lock(impl_->mutex);
  if (impl_->drained) return *impl_->drained;
  impl_->guard.reset();
  bool drained = impl_->all_exited.wait_for(
      lock, drain, [this] { return impl_->exited == impl_->workers.size(); });
  impl_->drained = drained;
  lock.unlock();
  if (!drained) {
    log()->warn("[Runtime] work still pending at shutdown; stopping the workers");
    impl_->io.stop();
  }
  for (auto& w : impl_->workers) w.join();
  impl_->blocking.stop();
  impl_->blocking.join();
  return drained;
}

Runtime* Runtime::current() noexcept { return t_current; }

bool in_runtime() noexcept { return t_current != nullptr; }

namespace detail {

void post_blocking(const asio::any_io_executor& pool, std::move_only_function<void()> fn) {
  asio::post(pool, std::move(fn));
}

asio::awaitable<void> finish_blocking(std::shared_ptr<BlockingCall<void>> call) {
  if (!call->is_set()) co_await call->wait();
  if (call->error) std::rethrow_exception(call->error);
}

asio::any_io_executor current_blocking_executor() {
  assert(t_current && "run_blocking without a pool needs a runtime worker");
  return t_current->blocking_executor();
}

}  // namespace detail
}  // namespace sonvex_core::runtime
