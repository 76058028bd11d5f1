#pragma once
// Saves of one record that arrive faster than the disk should take them (a slider
// being dragged). A value submitted while an earlier one still waits for its save
// takes that one's place; saves run one at a time on the runtime's blocking pool, in
// the order of the submits, and each starts at least `gap` after the one before. So
// a burst costs one write per gap plus one, and the last value is always written.
// Each submit answers the outcome of the save that wrote its value or the newer
// value that replaced it. flush() writes what waits at once, on the calling thread,
// for the program's end.
//
//   LatestSave<Record> saves([](Record r) { return store(r); }, 250ms);
//   auto outcome = co_await saves.submit(record);
//
// Thread: submit() and flush() anywhere; submit's awaitable in runtime tasks. save
// runs on the blocking pool (or in flush), never two at once.
// Owns: the waiting value and its outcome's sender. It must outlive every submit in
// progress.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/runtime/runtime.hpp"

namespace sonvex::commands {

template <class T>
class LatestSave {
 public:
  using Outcome = std::expected<void, std::string>;
  using Save = std::function<Outcome(T)>;
  using Clock = std::chrono::steady_clock;

  explicit LatestSave(Save save, Clock::duration gap = {}) : save_(std::move(save)), gap_(gap) {}
  LatestSave(const LatestSave&) = delete;
  LatestSave& operator=(const LatestSave&) = delete;

  // Takes the value at once, so the order of the calls is the order of the saves
  // whenever the awaitables run.
  [[nodiscard]] boost::asio::awaitable<Outcome> submit(T value) {
    std::lock_guard lock(mutex_);
    if (!waiting_) {
      auto [sender, receiver] = sonvex_core::runtime::Oneshot<Outcome>::make();
      waiting_.emplace(Waiting{std::move(value), std::move(sender), std::move(receiver)});
    } else {
      waiting_->value = std::move(value);
    }
    const bool drives = !saving_;
    saving_ = true;
    return answer(waiting_->outcome, drives);
  }

  // Saves what waits, if anything, after any save in progress. Blocks.
  void flush() { save_waiting(); }

 private:
  struct Waiting {
    T value;
    sonvex_core::runtime::OneshotSender<Outcome> sender;
    sonvex_core::runtime::OneshotReceiver<Outcome> outcome;
  };

  boost::asio::awaitable<Outcome> answer(sonvex_core::runtime::OneshotReceiver<Outcome> outcome,
                                         bool drives) {
    if (drives) co_await drain();
    auto got = co_await outcome.wait();
    if (!got) co_return std::unexpected(std::string("the save was abandoned"));
    co_return std::move(*got);
  }

  // Saves what waits until nothing does; one drain at a time.
  boost::asio::awaitable<void> drain() {
    // A drain dropped by a stopping runtime lets the next submit drive.
    struct Abandon {
      LatestSave* self;
      bool done = false;
      ~Abandon() {
        if (done) return;
        std::lock_guard lock(self->mutex_);
        self->saving_ = false;
      }
    } abandon{this};
    for (;;) {
      std::optional<Clock::time_point> not_before;
      {
        std::lock_guard lock(mutex_);
        if (!waiting_) {
          saving_ = false;
          abandon.done = true;
          co_return;
        }
        if (last_start_ && Clock::now() < *last_start_ + gap_) not_before = *last_start_ + gap_;
      }
      if (not_before) {
        // Values submitted meanwhile take the waiting one's place.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *not_before);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      // A named job: g++ 12 frees a temporary with captures in a co_await twice.
      auto job = [this] { save_waiting(); };
      co_await sonvex_core::runtime::run_blocking(std::move(job));
    }
  }

  // The value is taken under the save lock, so a flush and a drain never write an
  // older value after a newer one.
  void save_waiting() {
    std::lock_guard saving(save_mutex_);
    std::optional<Waiting> next;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) return;
      next = std::exchange(waiting_, std::nullopt);
      last_start_ = Clock::now();
    }
    Outcome outcome;
    try {
      outcome = save_(std::move(next->value));
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    next->sender.send(std::move(outcome));
  }

  const Save save_;
  const Clock::duration gap_;
  std::mutex save_mutex_;  // held across one save; taken before mutex_
  std::mutex mutex_;
  std::optional<Waiting> waiting_;               // guarded by mutex_: submitted, not yet taken
  std::optional<Clock::time_point> last_start_;  // guarded by mutex_
  bool saving_ = false;                          // guarded by mutex_: a drain runs
};

}  // namespace sonvex::commands
