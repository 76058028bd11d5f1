#pragma once
// The one thread an mDNS responder runs on: an avahi event loop that also runs
// the tasks other threads post to it, so every avahi call happens here and
// avahi needs no lock.
//
//   auto worker = AvahiWorker::start();
//   auto answer = (*worker)->call([&](const AvahiPoll* poll) { return 42; });
//
// Destruction ends the loop and joins the thread within a deadline; a loop that
// does not end by then is left behind with what it owns.
// Thread: any, except that the tasks run on the worker.
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "sonvex-audio/thread/named_thread.hpp"

struct AvahiPoll;

namespace sonvex_core::discovery::detail {

class AvahiWorker {
 public:
  using Task = std::function<void(const AvahiPoll*)>;

  [[nodiscard]] static std::expected<std::unique_ptr<AvahiWorker>, std::string> start();
  ~AvahiWorker();
  AvahiWorker(const AvahiWorker&) = delete;
  AvahiWorker& operator=(const AvahiWorker&) = delete;

  // Runs the task on the worker, after the tasks posted before it.
  void post(Task task);

  // Runs the function on the worker and waits for its result, at most the limit.
  template <typename F>
  [[nodiscard]] auto call(F function, std::chrono::milliseconds limit = std::chrono::seconds(10))
      -> std::expected<std::invoke_result_t<F, const AvahiPoll*>, std::string> {
    using Result = std::invoke_result_t<F, const AvahiPoll*>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    post([promise, function = std::move(function)](const AvahiPoll* poll) mutable {
      if constexpr (std::is_void_v<Result>) {
        function(poll);
        promise->set_value();
      } else {
        promise->set_value(function(poll));
      }
    });
    if (future.wait_for(limit) != std::future_status::ready) {
      return std::unexpected(std::string("the mDNS responder did not answer in time"));
    }
    if constexpr (std::is_void_v<Result>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  }

  // Ends the loop after the tasks posted so far; later ones never run. The
  // destructor waits for the end.
  void stop();

  // How long destruction waits for the loop to end.
  static constexpr std::chrono::milliseconds kJoinDeadline{3000};

 private:
  struct Loop;
  AvahiWorker(std::shared_ptr<Loop> loop, sonvex_audio::thread::NamedThread thread);
  std::shared_ptr<Loop> loop_;
  sonvex_audio::thread::NamedThread thread_;
};

}  // namespace sonvex_core::discovery::detail
