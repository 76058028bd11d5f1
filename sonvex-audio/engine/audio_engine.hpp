#pragma once
// The output engine: plays the processed voice (interleaved f32 at 48 kHz) into the
// device that stands for the virtual microphone, and on request the same voice into
// the default output device (monitoring).
//
// Each stream pulls from its own lock-free ring. On underrun the data callback fades
// the last sample out over 100 samples; while the microphone is muted it drains its
// ring and plays silence; a 16-bit device gets triangular dither.
//
//   AudioEngine engine(muted);
//   if (auto ok = engine.start(std::nullopt, 300); !ok) log(ok.error());
//   engine.write(block, 2);            // once per processed block
//   double ms = engine.queued();       // also published from the data callback
//   engine.close();
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sonvex-audio/audio_format.hpp"
#include "sonvex-audio/engine/device.hpp"
#include "sonvex-audio/engine/device_choice.hpp"
#include "sonvex-audio/engine/resampler.hpp"
#include "sonvex-audio/engine/sample_ring.hpp"
#include "sonvex-audio/engine/voice_lane.hpp"
#include "sonvex-audio/mixer/mixer.hpp"

namespace sonvex_audio::engine {

enum class EngineErrorCode {
  NoDevice,            // "No output device available"
  DeviceNotAvailable,  // a reopen found its device gone
  UnsupportedFormat,   // "Unsupported sample format"
  Device,              // the sound system's own error
  Resampler,           // the converter could not be made
};

struct EngineError {
  EngineErrorCode code = EngineErrorCode::Device;
  std::string message;
};

// How start() picks its device.
enum class OpenMode {
  Choose,  // apply the device rules afresh
  // Reopen after a failure: when the last start found a virtual microphone, only that
  // same device will do (the voice must not move to the speakers while it is away);
  // when it fell back to the default device, choose afresh.
  Reopen,
};

constexpr std::size_t kMinBufferMs = 100;
constexpr std::size_t kMaxBufferMs = 1200;
// The output ring holds at least this much whatever the buffer length: the processing
// chain shortens blocks only once more than 300 ms wait, so a ring of 300 ms or less
// would overflow (and throw audio away) before a phone that runs fast is ever
// corrected. The fill, and so the delay, stays where the drift step holds it.
constexpr std::size_t kMinOutputRingMs = 400;

// The least the output stream's target latency grows per underrun episode; it doubles
// when that is more. A loaded PC stalls the sound server by 60 to 110 ms, and every
// step that falls short of that is another hole in the voice.
constexpr std::chrono::milliseconds kLatencyStep{10};
// The most it grows to: half the ring, so the ring still holds what the sound system
// does not.
[[nodiscard]] constexpr std::chrono::milliseconds max_stream_latency(std::size_t buffer_ms) {
  return std::chrono::milliseconds(buffer_ms / 2);
}

// A change of the output stream's latency waits for a pause in the voice at least
// this long, or this long at most for sound that never pauses (music, a steady tone).
constexpr std::chrono::milliseconds kPauseForChange{60};
constexpr std::chrono::seconds kLongestWaitForPause{3};
// Voice played this long without an underrun takes a raised latency a step (half) back
// down, towards the one the stream opened with.
constexpr std::chrono::seconds kSteadyBeforeLowering{20};
// A lowered latency that underruns again within the wait that led to it was one the
// machine cannot hold: the next lowering waits twice as long, up to this. Otherwise a
// loaded PC (or a sound server that moves its cycle) gets a hole every half minute.
constexpr std::chrono::seconds kLongestSteadyBeforeLowering{320};

// Real-time: the k-th consecutive missing sample (k from 0) repeats `last` with gain
// max(0, 1 - 0.01 k), computed in f32.
[[nodiscard]] float underrun_sample(std::uint32_t k, float last);
// Real-time: converts to 16 bits with triangular dither of (-1, 1) LSB from the
// calling thread's generator (seeded 12345 per thread); 0.0 always gives 0.
[[nodiscard]] std::int16_t dither_to_i16(float x);

// The data and error callbacks of one stream.
// Thread: fill() on the stream's thread; constructed and destroyed on the owner's.
// Owns: the consumer end of the stream's ring.
class OutputCallbacks final : public StreamCallbacks {
 public:
  // `callbacks` counts data callbacks (output stream only; null for the monitor).
  // `queued_ms`, when set, receives the ring's fill after every data callback, in
  // milliseconds of `samples_per_ms` ring samples each (output stream only).
  OutputCallbacks(RingConsumer ring, std::shared_ptr<const std::atomic<bool>> muted,
                  std::shared_ptr<std::atomic<std::uint64_t>> callbacks,
                  std::shared_ptr<std::atomic<bool>> stream_failed, std::string_view label,
                  std::shared_ptr<std::atomic<double>> queued_ms = nullptr,
                  double samples_per_ms = 0.0);

  void fill(std::span<float> out) override;
  void fill(std::span<std::int16_t> out) override;
  void error(std::string_view text) override;

 private:
  // Real-time: renders f32 samples, handling mute and underrun.
  void render(std::span<float> out);
  // Real-time: one relaxed store of the ring's fill into queued_ms_, if set.
  void publish_fill();

  RingConsumer ring_;
  std::shared_ptr<const std::atomic<bool>> muted_;
  std::shared_ptr<std::atomic<std::uint64_t>> callbacks_;
  std::shared_ptr<std::atomic<bool>> stream_failed_;
  std::shared_ptr<std::atomic<double>> queued_ms_;
  double samples_per_ms_ = 0.0;
  std::string_view label_;  // a literal: "output" or "monitor"
  float last_sample_ = 0.0f;
  std::uint32_t underrun_samples_ = 0;
};

// Thread: the owner thread (the output thread) calls every operation; stream
// callbacks run on the sound system's threads; one writer may queue voice blocks
// through voice_lane() (see voice_lane.hpp).
// Owns: both streams, the producer ends of their rings, the converters and the queued
// sound effects.
class AudioEngine {
 public:
  // `queued_ms`, when given, is kept current from the output stream's data callback:
  // after every callback it holds the output ring's fill in milliseconds (what
  // queued() would say at that moment), and 0 once close() has dropped the stream. The
  // processing chain reads it for its drift step, so it sees the fill of the moment
  // rather than of the owner's last look.
  // `lane`, when given, is the lane through which another thread queues the voice
  // itself (see voice_lane.hpp); it must read the same muted flag and publish into the
  // same queued_ms cell.
  explicit AudioEngine(std::shared_ptr<std::atomic<bool>> muted,
                       std::shared_ptr<DeviceBackend> backend = default_backend(),
                       std::shared_ptr<std::atomic<double>> queued_ms = nullptr,
                       std::shared_ptr<VoiceLane> lane = nullptr);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Chooses the device (absent name: automatic choice), opens its output stream with a
  // ring of buffer_ms (clamped to 100..1200, the ring at least kMinOutputRingMs) and
  // restarts the monitor when monitoring.
  [[nodiscard]] std::expected<void, EngineError> start(const std::optional<std::string>& device,
                                                       std::size_t buffer_ms,
                                                       OpenMode mode = OpenMode::Choose);
  // Mixes the sound effects in, maps the channels, converts to the device rate and
  // queues the block for the output (and the monitor). Dropped while muted, and by
  // the output while no stream is open (also after a failed start).
  void write(std::span<const float> block, std::size_t channels);
  // write() for a block the voice lane handed over; the lane may open again after it.
  void write_handed(std::span<const float> block, std::size_t channels);
  // Queues a mono sound effect (volume clamped to 0..4); dropped while muted.
  void play_sound(std::vector<float> samples, float volume);
  void set_monitoring(bool enabled);
  void start_monitor();
  void stop_monitor();
  // Drops both streams, their rings and the output converter; monitoring, queued
  // sounds and the device settings stay.
  void close();

  // Milliseconds of audio waiting in the output ring; 0 while no stream is open, so
  // drift correction never acts on audio that nobody plays.
  [[nodiscard]] double queued() const;
  [[nodiscard]] std::uint64_t callback_count() const;
  // Whether a stream reported an error since the last look; clears the flag.
  [[nodiscard]] bool take_stream_failed();
  // Doubles the output stream's target latency (by kLatencyStep at least) per underrun
  // episode since the last look, up to max_stream_latency(buffer_ms()), and halves it
  // again, not below where the device layer opened it, after kSteadyBeforeLowering of
  // voice without one (twice that after each lowering the machine could not hold, see
  // kLongestSteadyBeforeLowering); underruns while resting do not count. Either change is
  // made in the next pause of the voice (see kPauseForChange). Cheap when nothing happened.
  void adapt_latency(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // A change of latency waits for a pause; the owner looks more often meanwhile.
  [[nodiscard]] bool latency_change_pending() const { return pending_latency_.has_value(); }
  // The output stream's granted target latency, and how far it grew since the stream
  // opened; zero while closed.
  [[nodiscard]] std::chrono::milliseconds stream_latency() const;
  [[nodiscard]] std::chrono::milliseconds added_latency() const;
  // Underruns of the voice (not of a rest) that came with the latency already at the
  // most allowed, so nothing was raised for them: blocks the listener lost for good.
  [[nodiscard]] std::uint64_t underruns_at_ceiling() const noexcept {
    return underruns_at_ceiling_;
  }
  // Pauses the output stream while no voice comes, so the sound system stops asking
  // for silence. The next write() that plays something resumes it; neither waits for
  // the sound system.
  void rest();
  // rest() unless the voice lane queued a block since its direct_blocks() read
  // `lane_blocks_seen`; whether the stream rests now.
  bool rest_if_quiet(std::uint64_t lane_blocks_seen);
  [[nodiscard]] bool resting() const { return resting_; }

  [[nodiscard]] bool is_open() const { return output_stream_ != nullptr; }
  [[nodiscard]] bool has_monitor_stream() const { return monitor_stream_ != nullptr; }
  [[nodiscard]] bool monitoring() const { return monitoring_; }
  [[nodiscard]] std::uint32_t sample_rate() const { return sample_rate_; }
  [[nodiscard]] std::size_t channels() const { return channels_; }
  [[nodiscard]] std::size_t buffer_ms() const { return buffer_ms_; }
  [[nodiscard]] std::size_t ring_capacity() const { return lane_->capacity(); }
  [[nodiscard]] const std::shared_ptr<VoiceLane>& voice_lane() const { return lane_; }
  [[nodiscard]] bool has_resampler() const { return resampler_.has_value(); }
  [[nodiscard]] const mixer::Mixer& mixer() const { return mixer_; }
  // The device of the last successful start.
  [[nodiscard]] const std::optional<DeviceChoice>& opened_device() const { return opened_; }
  // What a start with this request would choose now (the rules log their fallbacks).
  [[nodiscard]] std::optional<DeviceChoice> choose(const std::optional<std::string>& device) {
    return choose_output_device(*backend_, device);
  }
  // Whether a start with this request would now find more than the fallback; logs nothing.
  [[nodiscard]] bool finds_requested(const std::optional<std::string>& device) {
    return finds_requested_device(*backend_, device);
  }

 private:
  // Ring samples per millisecond of the output device.
  [[nodiscard]] double samples_per_ms() const;
  void end_rest();
  void write_voice(std::span<const float> block, std::size_t channels);
  // Opens the voice lane while the voice needs nothing of the owner, shuts it otherwise.
  void update_lane();

  std::shared_ptr<DeviceBackend> backend_;
  std::shared_ptr<std::atomic<bool>> muted_;
  std::shared_ptr<std::atomic<bool>> stream_failed_;
  std::shared_ptr<std::atomic<std::uint64_t>> callbacks_;
  std::shared_ptr<std::atomic<double>> queued_ms_;  // may be null

  std::unique_ptr<OutputStream> output_stream_;
  std::unique_ptr<OutputStream> monitor_stream_;
  std::shared_ptr<VoiceLane> lane_;  // holds the output ring's producer end
  RingProducer monitor_producer_;
  std::optional<Resampler> resampler_;
  std::optional<Resampler> monitor_resampler_;
  mixer::Mixer mixer_;
  std::optional<DeviceChoice> opened_;

  // Scratch of write(), reused between calls.
  std::vector<float> mixed_;
  std::vector<float> mapped_;
  std::vector<float> resampled_;
  std::vector<float> monitor_mapped_;
  std::vector<float> monitor_resampled_;

  std::uint32_t sample_rate_ = kPipelineRateHz;
  std::size_t channels_ = 2;
  std::size_t buffer_ms_ = 300;
  std::uint32_t monitor_sample_rate_ = kPipelineRateHz;
  std::size_t monitor_channels_ = 2;
  bool monitoring_ = false;
  bool was_muted_ = false;
  bool resting_ = false;
  std::uint64_t underruns_seen_ = 0;
  std::uint64_t underruns_at_ceiling_ = 0;
  std::chrono::milliseconds opened_latency_{0};
  std::chrono::milliseconds wanted_latency_{0};               // last asked for; the grant may lag
  std::optional<std::chrono::milliseconds> pending_latency_;  // waits for a pause
  std::chrono::steady_clock::time_point pending_since_{};
  std::chrono::steady_clock::time_point steady_since_{};  // of the voice, no underrun since
  std::chrono::seconds steady_before_lowering_{kSteadyBeforeLowering};
  std::optional<std::chrono::steady_clock::time_point> lowered_at_;  // the last lowering
};

}  // namespace sonvex_audio::engine

template <>
struct fmt::formatter<sonvex_audio::engine::EngineError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_audio::engine::EngineError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
