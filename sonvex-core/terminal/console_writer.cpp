#include "sonvex-core/terminal/console_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "sonvex-core/runtime/thread_exit.hpp"

namespace sonvex_core::terminal {

namespace {

// Straight to the descriptor when the stream has one: the C library's stream lock
// would otherwise be held by a write blocked on a full pipe, and a flush of that
// stream at exit would then wait for it for good.
void write_out(std::FILE* out, std::string_view text) {
  const int fd = ::fileno(out);
  if (fd < 0) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return;
  }
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken console: the line is lost, nothing else is
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct ConsoleWriter::State {
  struct Entry {
    std::string text;
    Line kind = Line::Important;
  };

  explicit State(std::FILE* stream) : out(stream) {}

  std::FILE* const out;
  std::mutex mutex;
  std::condition_variable wake;         // the thread: lines or stop
  std::condition_variable drained;      // flushers: queue empty, nothing in writing
  std::deque<Entry> queue;              // guarded by mutex
  bool writing = false;                 // guarded by mutex
  bool stopping = false;                // guarded by mutex
  bool threaded = false;                // guarded by mutex
  std::uint64_t dropped_routine = 0;    // guarded by mutex
  std::uint64_t dropped_important = 0;  // guarded by mutex
  runtime::NamedThread thread;          // set once by start

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      Entry entry = std::move(queue.front());
      queue.pop_front();
      writing = true;
      lock.unlock();
      write_out(out, entry.text);
      lock.lock();
      writing = false;
      if (queue.empty()) drained.notify_all();
    }
  }

  // Under mutex: makes room for an important line by dropping the oldest routine one.
  bool drop_one_routine() {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->kind != Line::Routine) continue;
      queue.erase(it);
      ++dropped_routine;
      return true;
    }
    return false;
  }
};

std::shared_ptr<ConsoleWriter> ConsoleWriter::start(std::FILE* out) {
  auto state = std::make_shared<State>(out);
  // Whatever the program printed through the stream before goes first.
  std::fflush(out);
  auto thread = runtime::NamedThread::start("sonvex-console", [state] { state->run(); });
  if (thread) {
    std::lock_guard lock(state->mutex);
    state->thread = std::move(*thread);
    state->threaded = true;
  }
  return std::shared_ptr<ConsoleWriter>(new ConsoleWriter(std::move(state)));
}

ConsoleWriter::ConsoleWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

ConsoleWriter::~ConsoleWriter() {
  const bool flushed = flush_for(kStopLimit);
  runtime::NamedThread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    thread = std::move(state_->thread);
  }
  state_->wake.notify_all();
  // A thread still blocked on the stream keeps its own reference to the state and is
  // left to end by itself (the handle detaches it).
  if (flushed && thread.joinable()) (void)thread.join_for(kStopLimit);
}

void ConsoleWriter::write(std::string text, Line kind) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->threaded) {
      write_out(state_->out, text);
      return;
    }
    if (kind == Line::Routine) {
      if (state_->queue.size() >= kRoutineLimit) {
        ++state_->dropped_routine;
        return;
      }
    } else if (state_->queue.size() >= kCapacity && !state_->drop_one_routine()) {
      ++state_->dropped_important;
      return;
    }
    state_->queue.push_back({std::move(text), kind});
  }
  state_->wake.notify_one();
}

bool ConsoleWriter::flush_for(std::chrono::steady_clock::duration limit) {
  return flush_until(std::chrono::steady_clock::now() + limit);
}

bool ConsoleWriter::flush_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->drained.wait_until(lock, deadline,
                                    [&] { return state_->queue.empty() && !state_->writing; });
}

std::uint64_t ConsoleWriter::dropped_routine() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_routine;
}

std::uint64_t ConsoleWriter::dropped_important() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_important;
}

}  // namespace sonvex_core::terminal
