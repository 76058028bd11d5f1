#include "sonvex-audio/thread/named_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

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
  bool done = false;      // guarded by mutex
  bool panicked = false;  // guarded by mutex
};

std::expected<NamedThread, std::string> NamedThread::start(std::string name,
                                                           std::move_only_function<void()> body) {
  NamedThread t;
  t.name_ = std::move(name);
  t.end_ = std::make_shared<End>();
  try {
    t.thread_ = std::thread([name = t.name_, body = std::move(body), end = t.end_]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, kMaxNameLength).c_str());
      bool panicked = false;
      try {
        body();
      } catch (const std::exception& e) {
        logger()->error("[Thread] {} panicked: {}", name, e.what());
        panicked = true;
      } catch (...) {
        logger()->error("[Thread] {} panicked", name);
        panicked = true;
      }
      // Whatever the body owned is gone before a joiner is woken.
      body = nullptr;
      std::lock_guard lock(end->mutex);
      end->done = true;
      end->panicked = panicked;
      end->ended.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    let_go();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    end_ = std::move(other.end_);
  }
  return *this;
}

NamedThread::~NamedThread() { let_go(); }

void NamedThread::let_go() noexcept {
  if (!thread_.joinable()) return;
  if (has_exited()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool NamedThread::has_exited() const {
  if (!end_) return true;
  std::lock_guard lock(end_->mutex);
  return end_->done;
}

bool NamedThread::panicked() const {
  if (!end_) return false;
  std::lock_guard lock(end_->mutex);
  return end_->panicked;
}

bool NamedThread::join_for(std::chrono::steady_clock::duration limit) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(end_->mutex);
    if (!end_->ended.wait_for(lock, limit, [&] { return end_->done; })) return false;
  }
  thread_.join();
  return true;
}

void NamedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace sonvex_audio::thread
