/*
 * Runs the voice through the configured chain of stages in whole 10 ms frames. Each call of
 * process measures the input, joins it to the samples left over from earlier calls, runs the chain
 * in place on the whole frames in work_, corrects drift by at most one sample frame and soft-clips
 * the result. Samples short of a frame wait in pending_. Settings come from a snapshot refreshed
 * once per block, and the stage states remembered from the previous block decide which stages fade
 * in or out.
 */
#include "sonvex-audio/dsp/audio_dsp.hpp"

#include <algorithm>
#include <cmath>

#include "sonvex-audio/audio_format.hpp"
#include "sonvex-audio/dsp/amplifier.hpp"
#include "sonvex-audio/dsp/soft_clip.hpp"
#include "sonvex-audio/dsp/stage_fade.hpp"

namespace sonvex_audio::dsp {
namespace {

// Room for two frames of stereo besides the largest block: the frames that wait
// in pending and the sample frame the drift step may add.
constexpr std::size_t kSlackSamples = 2 * 2 * kBlockFrames + 2;

}  // namespace

// Null settings are replaced by a default record. The buffers are reserved here so that blocks up
// to max_block_samples need not grow them, and the first capture gives the chain valid settings
// even if the next try_capture fails.
AudioDsp::AudioDsp(std::shared_ptr<SharedDspSettings> settings, std::size_t max_block_samples)
    : settings_(settings ? std::move(settings) : std::make_shared<SharedDspSettings>()),
      snapshot_(std::make_unique<ChainSnapshot>()),
      noise_reduction_(max_block_samples + kSlackSamples),
      echo_(max_block_samples + kSlackSamples) {
  pending_.reserve(max_block_samples + kSlackSamples);
  work_.reserve(max_block_samples + kSlackSamples);
  dry_.reserve(max_block_samples + kSlackSamples);
  snapshot_->capture(*settings_);
}

AudioDsp::~AudioDsp() = default;

ProcessedBlock AudioDsp::process(std::span<const float> samples, std::size_t channels,
                                 double queued_ms) {
  if (samples.empty()) return {};
  ProcessedBlock out;
  // Level and bars are taken before gathering, so they are reported even when the call yields no
  // output samples.
  out.input_rms = rms(samples);
  update_bars(bars_.raw_bars, samples);

  const std::size_t layout = std::max<std::size_t>(channels, 1);
  if (layout != pending_channels_) {
    // A mono leftover of odd length ahead of a stereo stream would swap its
    // channels for as long as the stream lasts; a few milliseconds of the old
    // stream are the cheaper loss.
    pending_.clear();
    pending_channels_ = layout;
  }
  if (!gather(samples, layout * kBlockFrames)) return out;

  run_chain(channels, queued_ms);
  std::span<float> block = apply_drift(channels, queued_ms);
  // Comes after every stage and the drift step, because the stages may push samples past full
  // scale; the output level below is measured on the clipped block.
  soft_clip(block);

  // A view into this object's work_ buffer, so the caller must be done with it before the next
  // call of process.
  out.samples = block;
  out.output_rms = rms(block);
  update_bars(bars_.processed_bars, block);
  return out;
}

// Moves as many whole frames as possible into work_ and keeps the rest, so pending_ stays shorter
// than one frame. In stereo a frame is 960 samples: with 400 waiting and 1000 new, total is 1400,
// take is 960, 560 come from the input and 440 wait.
bool AudioDsp::gather(std::span<const float> samples, std::size_t frame_len) {
  const std::size_t total = pending_.size() + samples.size();
  if (total < frame_len) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return false;
  }
  const std::size_t take = total / frame_len * frame_len;
  // Not negative: pending_ is shorter than a frame and take is at least one frame.
  const auto from_input = static_cast<std::ptrdiff_t>(take - pending_.size());
  work_.clear();
  work_.insert(work_.end(), pending_.begin(), pending_.end());
  work_.insert(work_.end(), samples.begin(), samples.begin() + from_input);
  // Must follow the copy into work_, since it overwrites the old leftover.
  pending_.assign(samples.begin() + from_input, samples.end());
  return true;
}

void AudioDsp::run_chain(std::size_t channels, double queued_ms) {
  ChainSnapshot& s = *snapshot_;
  // A writer swapping the record in right now only delays its change by a block.
  const bool fresh = s.try_capture(*settings_);
  if (fresh && s.dropped() > 0)
    dropped_chain_entries_.fetch_add(s.dropped(), std::memory_order_relaxed);

  equalizer_.configure(s.eq_pre_amp_db, s.eq_gains_db);
  const float amplifier = amplifier_factor(s.gain_db);
  const float dereverb = Dereverb::strength_from_level(s.dereverb_level_percent);
  const AgcParams agc = AgcParams::from(s.agc_attack, s.agc_decay, s.agc_target);

  const StagesOn want{s.agc_enabled, s.vad_enabled, s.dereverb_enabled && dereverb > 0.0f,
                      s.eq_enabled};
  // A stage being switched off still runs for its fade-out block, at the strength it last ran
  // with, since the new setting may already be 0.
  const float dereverb_run = want.dereverb ? dereverb : dereverb_strength_;
  const float amplifier_target = amplifier_active(s.gain_db) ? amplifier : 1.0f;
  if (!ran_chain_) {
    // Nothing played yet: nothing to fade from.
    stages_on_ = want;
    amplifier_applied_ = amplifier_target;
    ran_chain_ = true;
  }

  std::span<float> block(work_);
  // A stage switched since the last block runs this one block more (or for the first
  // time) and is blended with its input over it.
  auto run_fading = [&](bool was, bool now, auto&& stage) {
    if (!was && !now) return;
    // Stages work in place, so the unprocessed input has to be copied before the stage runs.
    if (was != now) dry_.assign(block.begin(), block.end());
    stage();
    if (was != now) crossfade_stage(block, dry_, channels, now);
  };
  for (const ChainEntry& entry : s.entries()) {
    switch (entry.stage) {
      case ChainStage::Aec:
        if (s.aec_enabled && !aec_failed_) {
          if (auto reason = echo_.process(block, channels, far_end_)) {
            // The failure latches: the stage is skipped from the next block on until reset clears
            // it.
            aec_failed_ = true;
            aec_failure_ = aec_reason_code(reason);
          }
        }
        break;
      case ChainStage::Agc:
        run_fading(stages_on_.agc, want.agc, [&] { agc_.process(block, agc); });
        break;
      case ChainStage::Vad:
        run_fading(stages_on_.vad, want.vad, [&] { vad_.process(block, s.vad_threshold_dbfs); });
        break;
      case ChainStage::NoiseReduction:
        // Off is an engine of its own, so that switching it on or off fades too.
        noise_reduction_.process(block, channels, s.ns_enabled ? s.ns_engine : std::nullopt,
                                 s.ns_intensity_percent);
        break;
      case ChainStage::Dereverb:
        if (!stages_on_.dereverb && !want.dereverb) {
          dereverb_.remember(block, channels);
        } else {
          run_fading(stages_on_.dereverb, want.dereverb,
                     [&] { dereverb_.process(block, channels, dereverb_run); });
        }
        break;
      case ChainStage::Equalizer:
        run_fading(stages_on_.equalizer, want.equalizer,
                   [&] { equalizer_.process(block, channels); });
        break;
      case ChainStage::Amplifier:
        // A new gain (a slider moving, the stage switched) moves there over the block.
        if (amplifier_applied_ != amplifier_target) {
          ramp_gain(block, channels, amplifier_applied_, amplifier_target);
        } else if (amplifier_active(s.gain_db)) {
          // Reached only when the gain equals that of the previous block, so one flat factor
          // leaves no step.
          amplify(block, amplifier);
        }
        break;
      case ChainStage::Plugins:
        // Without a processor the plugin stages leave the block as it is.
        if (plugin_processor_) {
          plugin_processor_->process(kStagePlugins, 0, block, channels, queued_ms);
        }
        break;
      case ChainStage::Plugin:
        if (plugin_processor_) {
          plugin_processor_->process(entry.text, entry.occurrence, block, channels, queued_ms);
        }
        break;
    }
  }
  // Stored after the loop, so every chain entry of this block is compared with the previous
  // block's state, even if a stage is listed twice.
  stages_on_ = want;
  if (want.dereverb) dereverb_strength_ = dereverb;
  amplifier_applied_ = amplifier_target;
}

// Stretch repeats the last sample frame and Shorten leaves out the first: 960 stereo samples
// become 962 or 958.
std::span<float> AudioDsp::apply_drift(std::size_t channels, double queued_ms) {
  switch (drift_.step(work_.size(), channels, queued_ms)) {
    case DriftAction::Keep:
      break;
    case DriftAction::Stretch: {
      const std::size_t w = work_.size();
      // Iterators are taken only after the resize, which could invalidate earlier ones.
      work_.resize(w + channels);
      std::copy_n(work_.begin() + static_cast<std::ptrdiff_t>(w - channels), channels,
                  work_.begin() + static_cast<std::ptrdiff_t>(w));
      break;
    }
    case DriftAction::Shorten:
      return std::span<float>(work_).subspan(channels);
  }
  return work_;
}

void AudioDsp::prepare_engines(std::size_t channels) {
  noise_reduction_.prepare_engines(channels);
  (void)echo_.prepare();
}

void AudioDsp::push_far_end(std::span<const float> samples) noexcept { far_end_.push(samples); }

void AudioDsp::set_plugin_processor(std::unique_ptr<PluginProcessor> processor) noexcept {
  plugin_processor_ = std::move(processor);
}

void AudioDsp::replace_aec_model(sonvex_infer::models::ModelSource source) {
  echo_.replace_model(std::move(source));
}

// Clears the far end, drift and echo state and lets a failed echo stage run again; pending_ and
// the other stages keep their state.
void AudioDsp::reset() noexcept {
  far_end_.clear();
  drift_.restart();
  aec_failed_ = false;
  aec_failure_ = kAecReasonNone;
  echo_.reset();
}

// Clears only the reported code, so a failure is handed out once while aec_failed_ keeps the stage
// off.
std::optional<AecStatusReason> AudioDsp::take_aec_failure() noexcept {
  auto reason = aec_reason_from_code(aec_failure_);
  aec_failure_ = kAecReasonNone;
  return reason;
}

std::optional<AecStatusReason> AudioDsp::aec_failure() const noexcept {
  return aec_reason_from_code(aec_failure_);
}

}  // namespace sonvex_audio::dsp
