#include "sonvex-core/plugins/plugin_workers.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/runtime/lock_rank.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::plugins {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins");
  return l;
}

}  // namespace

struct PluginWorkers::Worker {
  runtime::RankedMutex<runtime::LockRank::Leaf> mutex;
  std::condition_variable_any wake;
  std::condition_variable_any idle;  // no job queued or running
  std::deque<Job> jobs;              // guarded by mutex
  bool running = false;              // guarded by mutex
  bool stopping = false;             // guarded by mutex
  std::thread::id runner{};          // guarded by mutex
  sonvex_audio::thread::NamedThread thread;

  void run() {
    std::unique_lock lock(mutex);
    runner = std::this_thread::get_id();
    while (true) {
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      // Stopping drains what was queued before: an unload comes after them.
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      running = true;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A handler that threw has poisoned its instance; later jobs find it so.
      }
      job = nullptr;  // what it holds (an instance) goes here, not under the lock
      lock.lock();
      running = false;
      if (jobs.empty()) idle.notify_all();
    }
  }

  enum class Wait { WasIdle, Waited, TimedOut };
  Wait wait_idle(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    // A job cannot wait for its own thread.
    const auto done = [&] {
      return (jobs.empty() && !running) || runner == std::this_thread::get_id();
    };
    if (done()) return Wait::WasIdle;
    return idle.wait_until(lock, until, done) ? Wait::Waited : Wait::TimedOut;
  }

  bool is_runner() {
    std::lock_guard lock(mutex);
    return runner == std::this_thread::get_id();
  }

  // Ends the thread once its queue is done, waiting up to the deadline; then, or at
  // once from the worker's own thread (the last share of the host may go inside a
  // job), what is still queued is dropped and the thread left to end by itself.
  void end(std::chrono::milliseconds deadline, std::string_view id) {
    std::deque<Job> dropped;
    bool own = false;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      own = runner == std::this_thread::get_id();
      if (own) dropped.swap(jobs);
    }
    wake.notify_all();
    if (!thread.joinable()) return;
    if (!own && thread.join_for(deadline)) return;
    {
      std::lock_guard lock(mutex);
      dropped.swap(jobs);
    }
    dropped.clear();
    if (!own) {
      logger()->warn("[plugins] {} is still busy after {} ms, leaving its thread behind", id,
                     deadline.count());
    }
    thread.detach();
  }
};

PluginWorkers::PluginWorkers(std::chrono::milliseconds stop_deadline)
    : stop_deadline_(stop_deadline) {}

PluginWorkers::~PluginWorkers() { stop_all(); }

void PluginWorkers::stop_all() {
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(workers_);
  }
  for (auto& [id, worker] : all) worker->end(stop_deadline_, id);
}

bool PluginWorkers::drain(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A job may queue one for another plugin, already seen idle: the pass repeats
  // until it finds every plugin idle without waiting.
  for (;;) {
    std::vector<std::shared_ptr<Worker>> all;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, worker] : workers_) all.push_back(worker);
    }
    bool waited = false;
    for (const auto& worker : all) {
      switch (worker->wait_idle(until)) {
        case Worker::Wait::WasIdle:
          break;
        case Worker::Wait::Waited:
          waited = true;
          break;
        case Worker::Wait::TimedOut:
          return false;
      }
    }
    if (!waited) return true;
  }
}

bool PluginWorkers::post(std::string_view id, Job job) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mutex_);
    auto it = workers_.find(id);
    if (it == workers_.end()) {
      auto fresh = std::make_shared<Worker>();
      auto thread =
          sonvex_audio::thread::NamedThread::start("sonvex-plugin", [w = fresh] { w->run(); });
      if (!thread) return false;
      fresh->thread = std::move(*thread);
      it = workers_.emplace(std::string(id), std::move(fresh)).first;
    }
    worker = it->second;
  }
  {
    std::lock_guard lock(worker->mutex);
    if (worker->stopping || worker->jobs.size() >= kQueueLimit) return false;
    worker->jobs.push_back(std::move(job));
  }
  worker->wake.notify_one();
  return true;
}

bool PluginWorkers::runs_on(std::string_view id) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mutex_);
    auto it = workers_.find(id);
    if (it == workers_.end()) return false;
    worker = it->second;
  }
  return worker->is_runner();
}

void PluginWorkers::stop(std::string_view id) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mutex_);
    auto it = workers_.find(id);
    if (it == workers_.end()) return;
    worker = std::move(it->second);
    workers_.erase(it);
  }
  worker->end(stop_deadline_, id);
}

}  // namespace sonvex_core::plugins
