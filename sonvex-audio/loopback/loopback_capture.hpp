#pragma once
// Capture of what the PC's speakers play (the default output device's monitor), the
// far-end reference of the echo canceller. A thread of its own, "SpeakerLoopback",
// mixes the capture to mono, converts it to 48 kHz and keeps the newest 2 s; the
// audio thread reads one reference sample per frame of each block it processes.
//
//   LoopbackCapture capture;
//   if (capture.start() != kStatusNone) report(capture_failed);
//   capture.read_reference_into(far_end);   // before each block
//   capture.stop_quiet();                   // session over
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "sonvex-audio/engine/device.hpp"
#include "sonvex-audio/thread/named_thread.hpp"

namespace sonvex_audio::loopback {

// Status bytes: the echo-cancellation reason codes the capture can leave.
constexpr std::uint8_t kStatusNone = 255;
constexpr std::uint8_t kStatusPipewireUnavailable = 3;  // no sound server answers
constexpr std::uint8_t kStatusReferenceLost = 4;

constexpr std::size_t kReferenceCapacity = 96000;  // 2 s at 48 kHz
constexpr std::size_t kMaxBacklog = 14400;         // 300 ms kept beyond the block read

// Mono far-end samples, oldest first; full means the oldest sample goes.
// Thread: any; the owner serialises access with its mutex.
class ReferenceRing {
 public:
  explicit ReferenceRing(std::size_t capacity = kReferenceCapacity);
  void push(std::span<const float> samples);
  // Keeps at most n + kMaxBacklog samples, then moves min(n, size) of the oldest into out
  // (n = out.size()) and zero-fills the rest.
  void read(std::span<float> out);
  void clear() { size_ = 0; }
  // Drops the n oldest samples (all when fewer wait).
  void skip(std::size_t n);
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::vector<float> data_;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
};

namespace detail {
// What the capture thread shares with its owner; held by both, so a thread left
// running after a late stop stays valid.
struct Shared {
  std::atomic<bool> running{false};
  std::mutex reference_mutex;
  ReferenceRing reference;  // guarded by reference_mutex
  std::mutex status_mutex;
  std::uint8_t status = kStatusNone;  // guarded by status_mutex
};

// The thread body: runs until `running` is cleared or the capture fails.
void capture_thread(Shared& shared, engine::DeviceBackend& backend);
}  // namespace detail

// Thread: read_reference_into() and is_running() on the audio thread; start, stop and
// take_status on one other thread at a time (the audio thread's side worker); the
// capture runs on its own.
// Owns: the capture thread's handle and a share of the state it fills.
class LoopbackCapture {
 public:
  explicit LoopbackCapture(
      std::shared_ptr<engine::DeviceBackend> backend = engine::default_backend());
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  // kStatusNone when the thread was started or already runs; kStatusReferenceLost when
  // an earlier thread still runs or none can be spawned.
  std::uint8_t start();
  // Stops the thread (waiting at most 500 ms) and clears the status and the reference.
  void stop();
  // Stops the thread the same way, keeping status and reference.
  void stop_quiet();
  // True when no thread is left; false when it still runs 500 ms later.
  bool join_with_timeout();
  // The status left by the thread (kStatusNone when nothing to report), then clears it.
  std::uint8_t take_status();
  [[nodiscard]] bool is_running() const;

  // n far-end samples; see ReferenceRing::read.
  [[nodiscard]] std::vector<float> read_reference(std::size_t n);
  // The same without allocating: fills all of out. While the capture thread holds the
  // ring (it pushes one packet at a time) out is silence and as many samples are
  // skipped at the next read. Real-time: never waits.
  void read_reference_into(std::span<float> out);

 private:
  void stop_thread();

  std::shared_ptr<engine::DeviceBackend> backend_;
  std::shared_ptr<detail::Shared> shared_;
  std::size_t owed_ = 0;  // samples to skip at the next read (the reader's own)
  std::mutex thread_mutex_;
  thread::NamedThread thread_;  // guarded by thread_mutex_
};

}  // namespace sonvex_audio::loopback
