#pragma once
// The status of the current phone stream, shared by the transports, the audio
// thread, the output thread, the statistics task, the front ends and the plugin
// host.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sonvex-core/session/drop_counts.hpp"

namespace sonvex_core::session {

// One field of LiveAudioState: an atomic whose loads and stores are relaxed.
// Nothing relies on an order between fields, and on x86-64 these are plain moves,
// so a reader never sees a torn value.
template <class T>
class RelaxedAtomic {
 public:
  static_assert(std::atomic<T>::is_always_lock_free);

  RelaxedAtomic() noexcept = default;
  RelaxedAtomic(const RelaxedAtomic&) = delete;
  RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;

  [[nodiscard]] T load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{T{}};
};

// Milliseconds since the Unix epoch from the system clock; 0 when the clock reads
// earlier than the epoch. The time base of every time stamp below.
[[nodiscard]] inline std::uint64_t unix_now_ms() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Each field is read and written on its own, without a lock, so a reader may see
// values of different packets together. Everything starts at 0, the mute flag
// false.
// Thread: any.
// Owns: the mute flag, shared with the output thread (which keeps its own
// reference, so the flag outlives this record if need be).
struct LiveAudioState {
  LiveAudioState() = default;
  LiveAudioState(const LiveAudioState&) = delete;
  LiveAudioState& operator=(const LiveAudioState&) = delete;

  // True while the microphone is muted. Written by the mute operations and the
  // phone's mute messages; the output engine silences on it.
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  // How far underruns have grown the output stream's latency, in ms; written by the
  // output thread (shared like the mute flag), shown in the buffer figure.
  std::shared_ptr<std::atomic<std::int64_t>> added_latency_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // What the voice's path dropped, per reason (shared with the output thread too).
  std::shared_ptr<DropCounts> drops = std::make_shared<DropCounts>();

  RelaxedAtomic<std::int64_t> rtt_ms;                 // smoothed round-trip time
  RelaxedAtomic<double> jitter_ms;                    // smoothed interarrival jitter
  RelaxedAtomic<double> packet_loss_percent;          // 0 to 100
  RelaxedAtomic<std::uint64_t> last_udp_packet_ms;    // since the epoch; 0 = none
  RelaxedAtomic<std::uint64_t> last_audio_packet_ms;  // TCP or UDP; since the epoch; 0 = none
  RelaxedAtomic<std::uint64_t> connection_time_ms;    // since the epoch; 0 = none
  RelaxedAtomic<std::uint32_t> bitrate_bps;
  RelaxedAtomic<std::uint32_t> sample_rate_hz;  // of the last packet that carried audio
  RelaxedAtomic<std::uint32_t> channel_count;   // of the last packet that carried audio
  RelaxedAtomic<float> input_level;             // RMS before the processing chain
  RelaxedAtomic<float> output_level;            // RMS after the processing chain

  [[nodiscard]] bool is_muted() const noexcept { return muted->load(std::memory_order_relaxed); }

  // The mute is the union of two words: the user's on the PC (front ends, plugins)
  // and the active phone's. The phone's ends with its connection, the user's stays.
  // Either side's unmute clears both, as the two are mirrored to each other.
  // The user's word.
  void set_muted(bool value) noexcept { set_word(kUserMute, value); }
  // The active phone's word.
  void set_phone_muted(bool value) noexcept { set_word(kPhoneMute, value); }
  // Called when the active phone's connection ends: forgets the phone's mute. True
  // when that unmuted the microphone.
  [[nodiscard]] bool end_phone_mute() noexcept {
    std::lock_guard lock(mute_words_mutex_);
    const bool was = mute_words_ != 0;
    mute_words_ &= ~kPhoneMute;
    muted->store(mute_words_ != 0, std::memory_order_relaxed);
    return was && mute_words_ == 0;
  }

  // What the end of the active phone's connection clears: every figure of its
  // session (round-trip time, jitter, loss, bitrate, the stream's format) and the
  // three time stamps. The next session's first reports, which come before its
  // own figures are measured, would otherwise show this one's.
  void clear_connection_stats() noexcept {
    bitrate_bps.store(0);
    sample_rate_hz.store(0);
    channel_count.store(0);
    rtt_ms.store(0);
    jitter_ms.store(0.0);
    packet_loss_percent.store(0.0);
    last_udp_packet_ms.store(0);
    last_audio_packet_ms.store(0);
    connection_time_ms.store(0);
  }

 private:
  static constexpr unsigned kUserMute = 1;
  static constexpr unsigned kPhoneMute = 2;

  void set_word(unsigned word, bool value) noexcept {
    std::lock_guard lock(mute_words_mutex_);
    mute_words_ = value ? (mute_words_ | word) : 0;
    muted->store(mute_words_ != 0, std::memory_order_relaxed);
  }

  // Writers only; readers load `muted`.
  std::mutex mute_words_mutex_;
  unsigned mute_words_ = 0;  // guarded by mute_words_mutex_
};

}  // namespace sonvex_core::session
