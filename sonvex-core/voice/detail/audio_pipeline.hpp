#pragma once
// The audio thread's state and its handling of one channel message at a time. The
// thread body drives it from the channel; tests and benchmarks may drive it directly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sonvex-audio/dsp/audio_dsp.hpp"
#include "sonvex-audio/engine/resampler.hpp"
#include "sonvex-audio/loopback/loopback_capture.hpp"
#include "sonvex-core/voice/audio_pipeline.hpp"
#include "sonvex-core/voice/decoder.hpp"
#include "sonvex-core/voice/jitter_buffer.hpp"
#include "sonvex-core/voice/side_worker.hpp"

namespace sonvex_core::voice::detail {

inline constexpr std::chrono::milliseconds kIdleWait{500};
inline constexpr std::chrono::milliseconds kHeldWait{100};
inline constexpr std::uint32_t kEventEveryBlocks = 6;
// The most channels a stream has (the packet check admits mono and stereo).
inline constexpr std::size_t kMaxStreamChannels = 2;
// Scratch samples made in advance: 120 ms (the longest Opus packet) of 48 kHz stereo,
// with a converter's chunk to spare.
inline constexpr std::size_t kScratchSamples = 16384;

// The level audio_level reports: output RMS × 500, at most 100, truncated; negative
// gives 0, NaN 100.
[[nodiscard]] std::uint32_t level_from_rms(float output_rms) noexcept;

// Thread: the audio thread only; what may block runs on its SideWorker.
// Owns: the jitter buffer, decoder, converter, processing chain, the speaker capture
// (started and stopped by the side worker), and the scratch lists reused between blocks.
class AudioPipeline {
 public:
  // Builds the chain with its plugin processor, an empty jitter buffer and a stopped
  // capture, and reports the echo-cancellation status once.
  explicit AudioPipeline(AudioThreadContext context);
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;

  // One channel message; returns how long the next wait for input may last.
  // Real-time: the decoder and the converter are made with the pipeline and set to
  // each new stream's format in place.
  std::chrono::milliseconds handle(session::AudioPipelineInput input);
  // The wait ran out: capture upkeep; returns the next wait. Real-time.
  std::chrono::milliseconds on_timeout();
  // The channel closed: stops the capture and the side worker. Blocks (the stream is over).
  void finish();

  // The capture upkeep; whether a phone holds the pipeline. Asks the side worker to
  // start or stop the capture and picks up what a start reported.
  // Real-time: atomic reads and a post.
  bool maintain_loopback();

  [[nodiscard]] std::uint32_t block_count() const { return block_count_; }
  [[nodiscard]] bool aec_available() const { return aec_available_; }
  [[nodiscard]] const sonvex_audio::loopback::LoopbackCapture& capture() const { return *capture_; }
  [[nodiscard]] const SideWorker& side() const { return side_; }

 private:
  // The format the converter is set to; `ready` false: it could not be set to it.
  struct Converter {
    std::int32_t rate = 0;
    std::int32_t channels = 0;
    bool ready = false;
  };

  void sync_monitoring();
  void on_marker(const session::NewStreamMarker& marker);
  void on_packet(session::AudioPacketInput packet);
  void process(const sonvex_protocol::AudioPacketMessageOrdered& packet);
  // Converts decoded_ to 48 kHz in place of itself when needed.
  void convert(std::int32_t rate, std::int32_t channels);
  void report_problem(const DecodeProblem& problem);
  void report_aec_support();
  void report_aec_failure(sonvex_audio::dsp::AecStatusReason reason);
  // aecEnabled, copied when the settings' read lock is free at once (else the last
  // copy stands). Real-time: never waits.
  bool aec_setting() noexcept;

  AudioThreadContext ctx_;
  sonvex_audio::dsp::AudioDsp dsp_;
  voice::JitterBuffer jitter_;
  StreamDecoder decoder_;
  std::optional<Converter> converter_;  // none: no stream has needed converting since the marker
  // Made before the first packet for stereo and set to each stream's format in place,
  // so a new stream or format allocates nothing.
  sonvex_audio::engine::Resampler resampler_;
  std::shared_ptr<sonvex_audio::loopback::LoopbackCapture> capture_;
  SideWorker side_;

  bool active_ = false;
  bool aec_available_ = false;
  bool errors_logged_ = false;
  bool capture_wanted_ = false;  // a start was posted since the last stop
  bool aec_enabled_ = false;     // the last copy of aecEnabled
  std::optional<bool> monitoring_sent_;
  std::chrono::milliseconds wait_ = kIdleWait;
  std::uint32_t block_count_ = 0;  // non-empty blocks for the life of the thread, wrapping

  std::vector<float> decoded_;
  std::vector<float> converted_;
  std::vector<float> far_end_;
};

// The thread body: opens the output, answers ready, then serves the channel until it
// closes.
void run_audio_thread(AudioThreadContext context, runtime::OneshotSender<AudioReady> ready);

}  // namespace sonvex_core::voice::detail
