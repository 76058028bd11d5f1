/*
 * Runs an avahi poll loop on one named thread and feeds it work through a mutex-guarded queue.
 * post() queues a task and then writes to an eventfd that the loop watches, so the loop wakes and
 * its callback drains the queue on the worker. stop() travels the same queue, which is how it
 * keeps its place behind earlier tasks.
 */
#include "sonvex-core/discovery/detail/avahi_worker.hpp"

#include <avahi-common/simple-watch.h>
#include <avahi-common/watch.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "sonvex-log/log.hpp"

namespace sonvex_core::discovery::detail {

// Shared by the handle and the thread, so a thread left behind keeps it alive.
struct AvahiWorker::Loop {
  AvahiSimplePoll* poll = nullptr;
  AvahiWatch* wake_watch = nullptr;
  int wake_fd = -1;
  std::mutex mutex;
  std::deque<Task> tasks;
  bool quitting = false;  // worker only: the stop's turn has come

  ~Loop() {
    // The poll goes before the descriptor, since its watch still refers to wake_fd.
    if (poll) avahi_simple_poll_free(poll);  // frees the watch too
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // On the worker: the posted tasks up to the stop, if one was posted.
  void run_tasks() {
    // Reading resets the counter, and it comes before the drain: a task posted after the queue was
    // found empty writes again and wakes the loop once more.
    std::uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
    while (!quitting) {
      Task task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // Runs with the mutex released, so a task may itself call post() without deadlocking.
      task(avahi_simple_poll_get(poll));
    }
  }
};

std::expected<std::unique_ptr<AvahiWorker>, std::string> AvahiWorker::start() {
  auto loop = std::make_shared<Loop>();
  loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd < 0) {
    return std::unexpected(
        fmt::format("cannot create an event descriptor: {}", std::strerror(errno)));
  }
  loop->poll = avahi_simple_poll_new();
  if (!loop->poll) return std::unexpected(std::string("cannot create the mDNS event loop"));
  const AvahiPoll* api = avahi_simple_poll_get(loop->poll);
  loop->wake_watch = api->watch_new(
      api, loop->wake_fd, AVAHI_WATCH_IN,
      [](AvahiWatch*, int, AvahiWatchEvent, void* data) { static_cast<Loop*>(data)->run_tasks(); },
      loop.get());
  if (!loop->wake_watch) return std::unexpected(std::string("cannot watch the mDNS event loop"));
  // The watch is in place before the thread starts, so setup never races with the loop. A timeout
  // of -1 sleeps until an event; a nonzero result, from a quit or an error, ends the thread.
  auto thread = sonvex_audio::thread::NamedThread::start("sonvex-mdns", [loop] {
    while (avahi_simple_poll_iterate(loop->poll, -1) == 0) {
    }
  });
  if (!thread) {
    return std::unexpected(fmt::format("cannot start the mDNS thread: {}", thread.error()));
  }
  return std::unique_ptr<AvahiWorker>(new AvahiWorker(std::move(loop), std::move(*thread)));
}

AvahiWorker::AvahiWorker(std::shared_ptr<Loop> loop, sonvex_audio::thread::NamedThread thread)
    : loop_(std::move(loop)), thread_(std::move(thread)) {}

void AvahiWorker::post(Task task) {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->tasks.push_back(std::move(task));
  }
  loop_->wake();
}

void AvahiWorker::stop() {
  // Captures a raw pointer: a shared one would have the Loop own itself through its own queue if
  // this task never ran.
  post([loop = loop_.get()](const AvahiPoll*) {
    loop->quitting = true;
    avahi_simple_poll_quit(loop->poll);
  });
}

AvahiWorker::~AvahiWorker() {
  stop();
  if (!thread_.join_for(kJoinDeadline)) {
    sonvex_log::get("sonvex_core::discovery")
        ->warn("the mDNS responder did not stop within {} ms; leaving it behind",
               kJoinDeadline.count());
    thread_.detach();
  }
}

}  // namespace sonvex_core::discovery::detail
