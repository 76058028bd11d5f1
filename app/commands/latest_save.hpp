#pragma once
// Saves of one record that arrive faster than the disk takes them (a slider being
// dragged). A value submitted while an earlier one still waits for its save takes
// that one's place; saves run one at a time on the runtime's blocking pool, in the
// order of the submits. So a burst costs at most two writes and the last value is
// always written. Each submit answers the outcome of the save that wrote its value
// or the newer value that replaced it.
//
//   LatestSave<Record> saves([](Record r) { return store(r); });
//   auto outcome = co_await saves.submit(record);
//
// Thread: submit() anywhere; its awaitable in runtime tasks. save runs on the
// blocking pool, inside the task of the submit that found no save running.
// Owns: the waiting value and its outcome's sender. It must outlive every submit in
// progress.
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

  explicit LatestSave(Save save) : save_(std::move(save)) {}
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
    for (;;) {
      std::optional<Waiting> next;
      {
        std::lock_guard lock(mutex_);
        if (!waiting_) {
          saving_ = false;
          co_return;
        }
        next = std::exchange(waiting_, std::nullopt);
      }
      // A named job: g++ 12 frees a temporary with captures in a co_await twice.
      auto job = [this, value = std::move(next->value)]() mutable {
        return save_(std::move(value));
      };
      Outcome outcome;
      try {
        outcome = co_await sonvex_core::runtime::run_blocking(std::move(job));
      } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
      }
      next->sender.send(std::move(outcome));
    }
  }

  const Save save_;
  std::mutex mutex_;
  std::optional<Waiting> waiting_;  // guarded by mutex_: submitted, not yet taken by a save
  bool saving_ = false;             // guarded by mutex_: a drain runs
};

}  // namespace sonvex::commands
