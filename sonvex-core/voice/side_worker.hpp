#pragma once
// The audio thread's hands for work that may block: starting and stopping the speaker
// capture (a start may join an earlier capture thread for 500 ms and spawns one), telling
// the output thread a monitoring change, and writing the log lines the audio thread
// has to say. The audio thread posts requests into a fixed ring and rings a bell;
// "sonvex-side" takes them in order. Nothing here makes the audio thread wait.
//
//   audio thread:  side.post(SideRequest::start_capture());      // never blocks
//                  if (auto code = side.take_capture_status(); code != kStatusNone) ...
//   end of stream: side.finish();                                 // joins within 3 s
//
// Thread: post(), take_capture_status() and caught_up() on the audio thread only;
// the requests run on the side thread.
// Owns: the ring, the bell and the side thread; shares the capture and the output handle.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sonvex-audio/engine/resampler.hpp"
#include "sonvex-audio/loopback/loopback_capture.hpp"
#include "sonvex-core/runtime/thread_exit.hpp"
#include "sonvex-core/voice/decoder.hpp"
#include "sonvex-core/voice/output.hpp"

namespace sonvex_core::voice {

// One request; plain data, copied into the ring.
struct SideRequest {
  enum class Op : std::uint8_t {
    StartCapture,         // take the capture's status; start it when there is none
    StopCapture,          // stop it and clear its status and reference (a new stream)
    StopCaptureQuiet,     // stop it, keeping both
    SetMonitoring,        // tell the output thread
    LogDecodeProblem,     // "[Audio] {} (further errors this session are not logged)"
    LogResamplerFailure,  // "[Audio] Failed to create resampler: {}"
  };
  Op op = Op::StartCapture;
  bool flag = false;  // SetMonitoring
  DecodeProblem problem{};
  sonvex_audio::engine::ResamplerError resampler_error{};  // LogResamplerFailure

  static SideRequest start_capture() { return {Op::StartCapture}; }
  static SideRequest stop_capture() { return {Op::StopCapture}; }
  static SideRequest stop_capture_quiet() { return {Op::StopCaptureQuiet}; }
  static SideRequest set_monitoring(bool on) { return {Op::SetMonitoring, on}; }
  static SideRequest decode_problem(const DecodeProblem& problem) {
    return {Op::LogDecodeProblem, false, problem};
  }
  static SideRequest resampler_failure(sonvex_audio::engine::ResamplerError error) {
    SideRequest r{Op::LogResamplerFailure};
    r.resampler_error = error;
    return r;
  }
};

class SideWorker {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::chrono::seconds kFinishTimeout{3};

  // Starts "sonvex-side". Without a thread (the system refused one) every request is
  // run by finish(), on the caller's thread.
  SideWorker(std::shared_ptr<sonvex_audio::loopback::LoopbackCapture> capture,
             std::shared_ptr<OutputHandle> output);
  ~SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  // Queues a request; false (nothing queued) while the ring is full.
  // Real-time: no allocation or lock; one non-blocking write to the bell.
  bool post(const SideRequest& request) noexcept;
  // The status of the last capture start that reported a reason (kStatusNone when
  // none has since the last take). Real-time.
  [[nodiscard]] std::uint8_t take_capture_status() noexcept;
  // Every posted request has run. Real-time.
  [[nodiscard]] bool caught_up() const noexcept;

  // The end of the audio thread: runs what is queued, stops the capture quietly
  // ("[Audio] Speaker loopback stopped" when it was running) and joins the side thread
  // within kFinishTimeout (then leaves it to end by itself). Blocks; called once.
  void finish();

  // Tests: waits until every posted request has run.
  bool wait_caught_up(std::chrono::steady_clock::duration limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  runtime::NamedThread thread_;
  bool finished_ = false;
};

}  // namespace sonvex_core::voice
