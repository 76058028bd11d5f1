#pragma once
// What the audio thread has to tell a front end (the level, the level bars, the
// echo-cancellation status) waits here as latest values, so the audio thread never
// calls into a front end: a slow or stalled one only makes older values go unseen.
//
//   audio thread:    events.publish_level(42);          // never blocks, never allocates
//                    events.ring();                     // after a round of publishes
//   events thread:   wait until bell_fd() is readable, events.answer();
//                    events.deliver(*sink);             // calls the sink for what changed
//
// The bell lets the delivering side sleep until there is something to deliver instead
// of looking at a fixed period.
// Thread: one publishing thread (the audio thread) and one delivering thread at a
// time; the two never wait for each other.
// Owns: three copies of each value, swapped through one atomic index per value, and
// the bell (an event counter).
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "sonvex-audio/dsp/level_bars.hpp"
#include "sonvex-core/session/event_sink.hpp"

namespace sonvex_core::voice {

// A single-producer, single-consumer latest value: the producer fills its own copy
// and swaps it into the middle; the consumer swaps the middle out when it is newer.
// Neither side ever waits, and an unread value is simply replaced.
template <class T>
class LatestValue {
 public:
  // Producer: the copy to fill before publish().
  [[nodiscard]] T& back() noexcept { return slots_[back_]; }
  void publish() noexcept {
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kIndex;
  }

  // Consumer: the newest published value, or null when nothing was published since the
  // last take. The pointer stays valid until the next take.
  [[nodiscard]] const T* take() noexcept {
    if ((middle_.load(std::memory_order_acquire) & kFresh) == 0) return nullptr;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
    return &slots_[front_];
  }

 private:
  static constexpr std::uint8_t kIndex = 0x3;
  static constexpr std::uint8_t kFresh = 0x4;

  std::array<T, 3> slots_{};
  std::uint8_t back_ = 0;   // producer's
  std::uint8_t front_ = 2;  // consumer's
  std::atomic<std::uint8_t> middle_{1};
};

struct AudioBars {
  sonvex_audio::dsp::MeterRow raw{};
  sonvex_audio::dsp::MeterRow processed{};
};

class AudioEvents {
 public:
  AudioEvents();
  ~AudioEvents();
  AudioEvents(const AudioEvents&) = delete;
  AudioEvents& operator=(const AudioEvents&) = delete;

  // Audio thread. Real-time: no allocation, lock or system call.
  void publish_level(std::uint32_t level) noexcept;
  void publish_bars(std::span<const float> raw, std::span<const float> processed) noexcept;
  void publish_aec_status(const session::AecStatus& status) noexcept;
  // Audio thread, after a round of publishes. Real-time: one non-blocking write to
  // the bell.
  void ring() noexcept;

  // Readable once ring() was called since the last answer(); -1 when the system gave
  // no event counter (the delivering side then looks at a period of its own).
  [[nodiscard]] int bell_fd() const noexcept { return bell_; }
  // Delivering thread: quiets the bell before a deliver().
  void answer() noexcept;

  // Delivering thread: calls the sink for each value published since the last call, in
  // the order echo-cancellation status, level, bars. Whether anything was delivered.
  bool deliver(session::ServerEventSink& sink);

 private:
  LatestValue<session::AecStatus> aec_;
  LatestValue<std::uint32_t> level_;
  LatestValue<AudioBars> bars_;
  int bell_ = -1;
};

}  // namespace sonvex_core::voice
