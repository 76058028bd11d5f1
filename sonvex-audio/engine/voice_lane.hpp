#pragma once
// The producer end of the output ring, shared by the engine (on its owner thread) and
// one writer (the audio thread), so that a voice block can reach the ring without a
// hand-off to the owner.
//
// While the voice needs nothing of the owner (a stream at the pipeline rate, no sound
// effect to mix in, no monitor, not resting) the engine keeps the lane open and the
// writer maps each block to the device's channels and queues it itself: the owner is
// not woken per block. Otherwise, while muted, and once the stream has underrun since
// the owner last looked (so the owner grows its latency at once), the writer hands the
// block over (the owner's write() queues it) and the lane shuts until the owner has
// taken every block handed over, so the blocks keep their order.
//
//   // writer:
//   lane->write_or_hand_over(block, channels, [&] { return post_to_owner(block); });
//   // owner, per handed block:
//   engine.write_handed(block, channels);
//
// Thread: one writer (the audio thread) and the owner. Nothing takes a lock. The ring's
// producer end belongs to whoever the lane's state word names: the writer while it
// copies a block into the open lane (a busy bit), the owner otherwise. The owner shuts
// the lane and, if the writer is inside a block, waits (yielding) for that one copy to
// end; the writer never waits for the owner. A block handed over is counted in the same
// word before it is posted, so the owner never opens the lane past it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sonvex-audio/engine/device.hpp"
#include "sonvex-audio/engine/sample_ring.hpp"

namespace sonvex_audio::engine {

class VoiceLane {
 public:
  // `queued_ms`, when set, receives the ring's fill after each block the writer
  // queues, as the data callback publishes it after each callback.
  explicit VoiceLane(std::shared_ptr<const std::atomic<bool>> muted,
                     std::shared_ptr<std::atomic<double>> queued_ms = nullptr);

  // Writer: queues the block into the ring when the lane is open and the microphone is
  // not muted; otherwise calls hand_over() and, when that returns true, keeps the lane
  // shut until the owner has taken the block (no later block overtakes it). Returns
  // true when the block was queued or handed over. Real-time: no lock, no wait.
  template <class HandOver>
  bool write_or_hand_over(std::span<const float> block, std::size_t channels,
                          HandOver&& hand_over) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if ((s & kOpen) != 0) {
        if (state_.compare_exchange_weak(s, s | kBusy, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
          break;
        }
        continue;
      }
      // Shut: owed before it is posted, so the owner cannot open the lane past it.
      if (state_.compare_exchange_weak(s, s + kOwedUnit, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        if (std::forward<HandOver>(hand_over)()) return true;
        state_.fetch_sub(kOwedUnit, std::memory_order_acq_rel);
        refused_blocks_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    }
    // Busy: the ring and the lane's settings are the writer's until the bit clears.
    if (channels > 0 && !muted_->load(std::memory_order_relaxed) &&
        stream_->underruns() == underruns_seen_) {
      queue_busy(block, channels);
      state_.fetch_and(~kBusy, std::memory_order_release);
      return true;
    }
    state_.fetch_add(kOwedUnit, std::memory_order_acq_rel);
    const bool handed = std::forward<HandOver>(hand_over)();
    if (handed) {
      state_.fetch_and(~(kOpen | kBusy), std::memory_order_release);
    } else {
      state_.fetch_sub(kOwedUnit, std::memory_order_acq_rel);
      state_.fetch_and(~kBusy, std::memory_order_release);
      refused_blocks_.fetch_add(1, std::memory_order_relaxed);
    }
    return handed;
  }

  // Owner: the ring of a newly started stream (the old one is released) and the stream,
  // whose underruns() the writer reads while the lane is open; the lane stays shut
  // until set_open(). The stream must live until release() or the next install().
  void install(RingProducer producer, const OutputStream* stream);
  // Owner: drops the ring; the lane shuts.
  void release();
  // Owner: queues samples already in the device's layout; returns how many fit.
  std::size_t push(std::span<const float> samples);
  // Owner: one block handed over has been written (or dropped).
  void took_handed();
  // Owner: opens the lane when `plain` (the voice needs no owner), a ring is installed
  // and no handed block is still on its way; shuts it otherwise. `device_channels` is
  // the ring's layout, `samples_per_ms` its samples per millisecond, `underruns_seen`
  // the stream's underrun count the owner has acted on.
  void set_open(bool plain, std::size_t device_channels, double samples_per_ms,
                std::uint64_t underruns_seen);

  // Owner: shuts the lane unless the writer queued a block since direct_blocks() read
  // `seen`; false (the lane as it was) when it did. Lets the owner act on "no voice"
  // without a block slipping past it meanwhile.
  [[nodiscard]] bool shut_if_quiet(std::uint64_t seen);

  [[nodiscard]] bool is_open() const;
  // Owner only, as the ring end they read is the owner's to replace.
  [[nodiscard]] bool has_ring() const;
  // Samples waiting in the ring, and its capacity; 0 without one.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t capacity() const;
  // How long the voice queued last (by either side) has stayed below kPauseLevel: the
  // pause it is in, 0 while it speaks. Long before any voice came.
  [[nodiscard]] double quiet_ms() const;
  static constexpr float kPauseLevel = 0.003f;  // about -50 dBFS

  // Blocks the output could not take, ever: the ring too full for the whole block (by
  // either side), or the hand-over refused (its ring full, the owner gone). Thread: any.
  [[nodiscard]] std::uint64_t refused_blocks() const {
    return refused_blocks_.load(std::memory_order_relaxed);
  }

  // Blocks the writer queued itself, ever: the owner learns from it that voice flows.
  [[nodiscard]] std::uint64_t direct_blocks() const {
    return direct_blocks_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint64_t kOpen = 1;
  static constexpr std::uint64_t kBusy = 2;
  static constexpr std::uint64_t kOwedUnit = 4;  // the rest of the word: blocks owed

  // Owner: shuts the lane and waits out a block the writer is copying; from then on the
  // ring and the settings are the owner's. Whether the lane was open.
  bool shut_and_wait();
  // Owner, on a shut lane: opens it unless a handed block is still owed.
  bool try_open();
  // Real-time (writer, busy): maps and queues one block.
  void queue_busy(std::span<const float> block, std::size_t channels);
  // Real-time: counts the samples of a quiet stretch, restarting at a louder one.
  void note_level(std::span<const float> samples);

  std::shared_ptr<const std::atomic<bool>> muted_;
  std::shared_ptr<std::atomic<double>> queued_ms_;  // may be null
  std::atomic<std::uint64_t> state_{0};             // kOpen | kBusy | owed × kOwedUnit
  // The owner changes these only with the lane shut and not busy; the writer reads
  // them only while busy.
  RingProducer producer_;
  const OutputStream* stream_ = nullptr;  // with the ring
  std::uint64_t underruns_seen_ = 0;
  std::vector<float> mapped_;  // the writer's scratch
  std::size_t device_channels_ = 2;
  double samples_per_ms_ = 96.0;
  std::atomic<std::uint64_t> direct_blocks_{0};
  std::atomic<std::uint64_t> refused_blocks_{0};
  std::atomic<std::uint64_t> quiet_samples_{std::uint64_t{1} << 40};
};

}  // namespace sonvex_audio::engine
