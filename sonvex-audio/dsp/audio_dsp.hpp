#pragma once
// The processing chain of one audio-thread run: cuts the received voice into
// whole 480-sample frames (10 ms at 48 kHz), runs the stages the live
// `processingChain` names in that order, corrects drift against the output
// queue, soft-clips and measures the result.
//
// Call sequence on the audio thread:
//   AudioDsp dsp(live_settings);
//   dsp.set_plugin_processor(registry_processor);
//   per block: dsp.push_far_end(reference);   // while the speaker capture runs
//              auto out = dsp.process(block, channels, queued_ms);
//              if (auto reason = dsp.take_aec_failure()) report(*reason);
//   new stream: dsp.reset();
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sonvex-audio/dsp/agc.hpp"
#include "sonvex-audio/dsp/chain_snapshot.hpp"
#include "sonvex-audio/dsp/dereverb.hpp"
#include "sonvex-audio/dsp/drift.hpp"
#include "sonvex-audio/dsp/echo_canceller.hpp"
#include "sonvex-audio/dsp/equalizer.hpp"
#include "sonvex-audio/dsp/far_end.hpp"
#include "sonvex-audio/dsp/level_bars.hpp"
#include "sonvex-audio/dsp/noise_reduction.hpp"
#include "sonvex-audio/dsp/plugin_processor.hpp"
#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-audio/dsp/vad.hpp"

namespace sonvex_audio::dsp {

// What one call of AudioDsp::process gives back.
struct ProcessedBlock {
  // The processed interleaved block: whole frames, or empty while fewer than one
  // frame has gathered. Borrowed from the chain; valid until the next process().
  std::span<const float> samples;
  float input_rms = 0.0f;   // of the samples handed in
  float output_rms = 0.0f;  // of `samples`; 0 when empty
};

// Thread: the audio thread only; not shared. The live settings are the one
// shared datum: each emitted block copies them when their read lock is free at
// once, and keeps the last copy while a writer holds it.
// Owns: every stage with its state, the pending samples, the work block, the
// far-end queue and the plugin processor. All buffers are sized in the
// constructor for blocks of up to max_block_samples; process() allocates only
// when a larger block arrives (the buffers then grow once and stay).
class AudioDsp {
 public:
  // 16,384 sample frames of stereo: about 340 ms.
  static constexpr std::size_t kDefaultMaxBlockSamples = 32'768;

  // A null handle reads as a private record with the defaults.
  explicit AudioDsp(std::shared_ptr<SharedDspSettings> settings,
                    std::size_t max_block_samples = kDefaultMaxBlockSamples);
  ~AudioDsp();
  AudioDsp(const AudioDsp&) = delete;
  AudioDsp& operator=(const AudioDsp&) = delete;

  // samples: interleaved f32 at 48 kHz; channels: the channel count (0 frames as
  // 1 and skips the drift step); queued_ms: the output queue's fill.
  // Emits every whole frame gathered so far (up to 479 sample frames wait for the
  // next call); the block may be one sample frame longer or shorter than that
  // after the drift step. Waiting samples of another channel count are dropped
  // first: joined to the new layout they would shift its channels for good. An
  // empty input returns {} and changes nothing.
  // Real-time: no allocation, I/O, or log; the plugin processor runs inside.
  [[nodiscard]] ProcessedBlock process(std::span<const float> samples, std::size_t channels,
                                       double queued_ms);

  // Builds the neural engines (noise reduction for up to `channels` channels, the echo
  // canceller) now, so that switching a stage on while a voice streams builds nothing
  // on the audio thread. Allocates and logs; call before the stream.
  void prepare_engines(std::size_t channels = 2);

  // Queues mono 48 kHz speaker reference for the echo canceller; only the newest
  // 96,000 samples (2 s) are kept. Real-time: no allocation.
  void push_far_end(std::span<const float> samples) noexcept;

  // Replaces the plugin processor (null removes it); the previous one is
  // destroyed here, on the caller's thread. Until one is set, plugin entries do
  // nothing.
  void set_plugin_processor(std::unique_ptr<PluginProcessor> processor) noexcept;

  // A new stream: empties the far-end queue, clears the echo canceller's
  // failure and state, and has the drift step measure the fill to hold afresh.
  // Pending samples, bars, drift counters, stage states and
  // the plugin processor stay. Real-time: no allocation.
  void reset() noexcept;

  // Test seam: the echo canceller builds from this source from the next block
  // on. Drops a built one.
  void replace_aec_model(sonvex_infer::models::ModelSource source);

  [[nodiscard]] MeterBars meter_bars() const noexcept { return bars_; }

  // The echo canceller's failure since the last take, cleared by taking it.
  [[nodiscard]] std::optional<AecStatusReason> take_aec_failure() noexcept;
  [[nodiscard]] std::optional<AecStatusReason> aec_failure() const noexcept;

  // Chain entries left out of blocks because the snapshot's fixed storage was
  // full; the owner may log a rise outside the block path. Thread: any.
  [[nodiscard]] std::uint64_t dropped_chain_entries() const noexcept {
    return dropped_chain_entries_.load(std::memory_order_relaxed);
  }

  [[nodiscard]] std::size_t pending_samples() const noexcept { return pending_.size(); }
  [[nodiscard]] const FarEndQueue& far_end() const noexcept { return far_end_; }
  [[nodiscard]] const Agc& agc() const noexcept { return agc_; }
  [[nodiscard]] const VadGate& vad() const noexcept { return vad_; }
  [[nodiscard]] const DriftCorrector& drift() const noexcept { return drift_; }
  // The most output queue the drift step holds (see DriftCorrector::set_ceiling_ms).
  void set_queue_ceiling_ms(double ceiling_ms) noexcept { drift_.set_ceiling_ms(ceiling_ms); }

 private:
  // Moves the largest whole number of frames from pending + input into work_.
  // Returns false (input kept in pending_) when not even one frame is there.
  // pending_ holds less than one frame.
  bool gather(std::span<const float> samples, std::size_t frame_len);
  void run_chain(std::size_t channels, double queued_ms);
  std::span<float> apply_drift(std::size_t channels, double queued_ms);

  std::shared_ptr<SharedDspSettings> settings_;
  std::unique_ptr<ChainSnapshot> snapshot_;
  std::vector<float> pending_;
  std::size_t pending_channels_ = 1;  // the layout of pending_, at least 1
  std::vector<float> work_;
  FarEndQueue far_end_;
  std::unique_ptr<PluginProcessor> plugin_processor_;
  DriftCorrector drift_;
  MeterBars bars_;

  Agc agc_;
  VadGate vad_;
  Dereverb dereverb_;
  Equalizer equalizer_;
  NoiseReduction noise_reduction_;
  EchoCanceller echo_;
  bool aec_failed_ = false;
  std::uint8_t aec_failure_ = kAecReasonNone;

  // What the last block ran, so that a stage switched since then fades in or out over
  // this block instead of jumping (stage_fade.hpp).
  struct StagesOn {
    bool agc = false;
    bool vad = false;
    bool dereverb = false;
    bool equalizer = false;
  };
  StagesOn stages_on_;
  bool ran_chain_ = false;
  float dereverb_strength_ = 0.0f;  // the last strength run, for the block that fades it out
  float amplifier_applied_ = 1.0f;  // 1 while the amplifier is off
  std::vector<float> dry_;          // a fading stage's input

  std::atomic<std::uint64_t> dropped_chain_entries_{0};
};

}  // namespace sonvex_audio::dsp
