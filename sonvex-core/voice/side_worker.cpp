/*
 * Moves blocking work off the audio thread through a single-producer, single-consumer ring. post()
 * fills a slot, advances head and rings an eventfd; the side thread wakes in serve(), and drain()
 * runs the slots in order and advances tail. Capture status codes travel the other way through one
 * atomic. finish() sets stop and rings once more, so that serve() leaves its loop and end()
 * empties the ring and stops the capture.
 */
#include "sonvex-core/voice/side_worker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "sonvex-log/log.hpp"

namespace sonvex_core::voice {

namespace {

using sonvex_audio::loopback::kStatusNone;

const std::shared_ptr<spdlog::logger>& logger() {
  // The lines are the audio thread's, written here for it.
  static auto l = sonvex_log::get("sonvex_core::server::audio_pipeline");
  return l;
}

}  // namespace

struct SideWorker::State {
  std::shared_ptr<sonvex_audio::loopback::LoopbackCapture> capture;
  std::shared_ptr<OutputHandle> output;
  std::array<SideRequest, kCapacity> ring{};
  // Both counters only grow and are reduced modulo kCapacity on access: request 70 uses slot 6.
  // Equal counters mean an empty ring, a difference of 64 a full one.
  std::atomic<std::size_t> head{0};  // requests posted (the audio thread's)
  std::atomic<std::size_t> tail{0};  // requests run (the side thread's)
  std::atomic<bool> stop{false};
  std::atomic<std::uint8_t> status{kStatusNone};
  int bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  State(std::shared_ptr<sonvex_audio::loopback::LoopbackCapture> c, std::shared_ptr<OutputHandle> o)
      : capture(std::move(c)), output(std::move(o)) {}
  ~State() {
    // Runs when the last owner lets go, so a detached side thread still has a valid bell.
    if (bell >= 0) ::close(bell);
  }

  void ring_bell() noexcept {
    if (bell < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(bell, &one, sizeof one);
  }

  void drain() {
    for (;;) {
      const auto at = tail.load(std::memory_order_relaxed);
      if (at == head.load(std::memory_order_acquire)) return;
      run(ring[at % kCapacity]);
      // Advanced only after run() returns: until then post() must not reuse the slot, and
      // caught_up() must not count the request as done.
      tail.store(at + 1, std::memory_order_release);
    }
  }

  void run(const SideRequest& r) {
    switch (r.op) {
      case SideRequest::Op::StartCapture: {
        if (capture->is_running()) return;
        // A code left by an earlier capture is reported instead of starting again; a later
        // request, finding none, makes the new attempt.
        std::uint8_t code = capture->take_status();
        if (code == kStatusNone) {
          code = capture->start();
          if (code == kStatusNone)
            logger()->info("[Audio] Starting speaker loopback capture for AEC");
        }
        if (code != kStatusNone) status.store(code, std::memory_order_release);
        return;
      }
      case SideRequest::Op::StopCapture:
        capture->stop();
        // Cleared after the stop, so a code from the old stream is not taken for one of the new.
        status.store(kStatusNone, std::memory_order_release);
        return;
      case SideRequest::Op::StopCaptureQuiet:
        capture->stop_quiet();
        return;
      case SideRequest::Op::SetMonitoring:
        if (output) output->send(output_command::SetMonitoring{r.flag});
        return;
      case SideRequest::Op::LogDecodeProblem:
        logger()->warn("[Audio] {} (further errors this session are not logged)", r.problem.text());
        return;
      case SideRequest::Op::LogResamplerFailure:
        logger()->error("[Audio] Failed to create resampler: {}", r.resampler_error);
        return;
    }
  }

  // The session is over: what the audio thread's end used to do itself.
  void end() {
    drain();
    if (capture->is_running()) {
      capture->stop_quiet();
      logger()->info("[Audio] Speaker loopback stopped");
    } else {
      capture->stop_quiet();
    }
  }

  void serve() {
    for (;;) {
      drain();
      // Tested after a drain, but requests may have arrived in between; end() drains again to run
      // those posted before stop was set.
      if (stop.load(std::memory_order_acquire)) break;
      pollfd fd{bell, POLLIN, 0};
      // Without a bell the ring is looked at every 20 ms.
      if (bell < 0 || ::poll(&fd, 1, -1) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::uint64_t count = 0;
      // Resets the counter, so several rings cost one wake-up. It must come before the next drain:
      // a request posted after this read rings again and poll returns at once.
      if (bell >= 0) (void)!::read(bell, &count, sizeof count);
    }
    end();
  }
};

SideWorker::SideWorker(std::shared_ptr<sonvex_audio::loopback::LoopbackCapture> capture,
                       std::shared_ptr<OutputHandle> output)
    : state_(std::make_shared<State>(std::move(capture), std::move(output))) {
  // The lambda holds its own reference to the state, which therefore outlives this object if
  // finish() detaches the thread.
  auto thread = runtime::NamedThread::start("sonvex-side", [state = state_] { state->serve(); });
  if (thread) {
    thread_ = std::move(*thread);
  } else {
    logger()->error("[Audio] Failed to spawn the audio side thread: {}", thread.error());
  }
}

SideWorker::~SideWorker() { finish(); }

bool SideWorker::post(const SideRequest& request) noexcept {
  const auto at = state_->head.load(std::memory_order_relaxed);
  // Acquire pairs with the release in drain(), so a slot seen as free is no longer being read.
  // With head 64 and tail 0 the post is refused.
  if (at - state_->tail.load(std::memory_order_acquire) >= kCapacity) return false;
  state_->ring[at % kCapacity] = request;
  state_->head.store(at + 1, std::memory_order_release);
  state_->ring_bell();
  return true;
}

std::uint8_t SideWorker::take_capture_status() noexcept {
  // The plain load spares the usual empty case an atomic write; the exchange then takes whichever
  // code is newest.
  if (state_->status.load(std::memory_order_acquire) == kStatusNone) return kStatusNone;
  return state_->status.exchange(kStatusNone, std::memory_order_acq_rel);
}

bool SideWorker::caught_up() const noexcept {
  return state_->tail.load(std::memory_order_acquire) ==
         state_->head.load(std::memory_order_relaxed);
}

bool SideWorker::wait_caught_up(std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!caught_up()) {
    // With requests queued and no side thread, this can only time out.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void SideWorker::finish() {
  if (finished_) return;
  finished_ = true;
  if (!thread_.joinable()) {
    state_->end();
    return;
  }
  // Set before the bell, so that the woken thread finds it.
  state_->stop.store(true, std::memory_order_release);
  state_->ring_bell();
  if (!thread_.join_for(kFinishTimeout)) {
    logger()->warn("[Audio] The audio side thread did not stop within {}s; left to end by itself",
                   kFinishTimeout.count());
    thread_.detach();
  }
}

}  // namespace sonvex_core::voice
