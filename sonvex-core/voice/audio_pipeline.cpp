/*
 * Drives a session's voice from the channel to the output on one thread. The loop gives each item
 * to handle() and each quiet spell to on_timeout(), and both return how long to wait next. A
 * marker clears the last stream's state; a packet enters the jitter buffer, and each one released
 * is decoded, converted, processed and sent on in process(). While streaming, work that may block
 * is posted to side_. The flags that record such requests change only when the post was accepted,
 * so a refused one is tried again.
 */
#include "sonvex-core/voice/audio_pipeline.hpp"

#include <cmath>
#include <shared_mutex>
#include <span>
#include <utility>

#include "sonvex-audio/audio_format.hpp"
#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/thread/realtime_priority.hpp"
#include "sonvex-core/voice/detail/audio_pipeline.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-protocol/framing.hpp"

namespace sonvex_core::voice {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::server::audio_pipeline");
  return l;
}

}  // namespace

namespace detail {

// An RMS of 0.2 already gives the full 100; 0.05 gives 25, and 0.0019 gives 0 because the fraction
// is cut off. NaN is caught first: it would fail both range tests, and converting it to an integer
// is undefined.
std::uint32_t level_from_rms(float output_rms) noexcept {
  const float level = output_rms * 500.0f;
  if (std::isnan(level)) return 100;
  if (level <= 0.0f) return 0;
  if (level >= 100.0f) return 100;
  return static_cast<std::uint32_t>(level);
}

// The context is moved into ctx_, so the later initialisers read ctx_ and it must be declared
// before their members; likewise capture_ before side_.
AudioPipeline::AudioPipeline(AudioThreadContext context)
    : ctx_(std::move(context)),
      dsp_(ctx_.dsp_settings),
      jitter_(sonvex_protocol::kFecGroupSize),
      resampler_(*sonvex_audio::engine::Resampler::create(
          sonvex_audio::kPipelineRateHz, sonvex_audio::kPipelineRateHz, kMaxStreamChannels)),
      capture_(std::make_shared<sonvex_audio::loopback::LoopbackCapture>(
          ctx_.loopback_backend ? ctx_.loopback_backend : sonvex_audio::engine::default_backend())),
      side_(capture_, ctx_.output_handle) {
  // Waiting for the lock is acceptable here, before the loop serves packets. The value read is
  // what aec_setting() falls back on when its first try finds the lock taken.
  if (ctx_.dsp_settings) {
    std::shared_lock lock(ctx_.dsp_settings->mutex);
    aec_enabled_ = ctx_.dsp_settings->value.aec_enabled;
  }
  dsp_.set_plugin_processor(ctx_.plugins.processor());
  // Before the first packet: a stage switched on while the voice streams then builds
  // nothing on this thread.
  if (!ctx_.browser_mode) dsp_.prepare_engines();
  // The output queue keeps no more of the voice than the start-up hold gathered: more
  // is only the delay of a late start.
  dsp_.set_queue_ceiling_ms(static_cast<double>(voice::JitterBuffer::kHoldUs) / 1000.0);
  if (ctx_.live) jitter_.count_drops_into(ctx_.live->drops.get());
  // Room for a block of the longest Opus packet in stereo, before and after converting,
  // so a stream's first packets find their buffers made.
  decoded_.reserve(kScratchSamples);
  converted_.reserve(kScratchSamples);
  far_end_.reserve(kScratchSamples);
  aec_available_ = sonvex_audio::dsp::aec_support().supported;
  report_aec_support();
}

std::chrono::milliseconds AudioPipeline::handle(session::AudioPipelineInput input) {
  sync_monitoring();
  if (auto* marker = std::get_if<session::NewStreamMarker>(&input)) {
    on_marker(*marker);
  } else {
    on_packet(std::move(std::get<session::AudioPacketInput>(input)));
  }
  return wait_;
}

std::chrono::milliseconds AudioPipeline::on_timeout() {
  wait_ = maintain_loopback() ? kHeldWait : kIdleWait;
  return wait_;
}

void AudioPipeline::finish() { side_.finish(); }

// Brings the speaker capture in line with what is wanted and returns whether the reservation is
// held, which picks the next wait. The capture is wanted only while a phone holds the reservation,
// has sent a packet since the last marker, and echo cancellation is both on and available.
// is_running() is consulted only once the side worker has caught up; otherwise a start still in
// its queue would look like a capture that ended.
bool AudioPipeline::maintain_loopback() {
  const bool held = !ctx_.reservation->is_free();
  if (!held) active_ = false;
  const bool aec_enabled = aec_setting();
  if (held && aec_enabled && active_ && aec_available_) {
    if (auto reason = sonvex_audio::dsp::aec_reason_from_code(side_.take_capture_status())) {
      report_aec_failure(*reason);
    } else if (!capture_wanted_ || (side_.caught_up() && !capture_->is_running())) {
      // Not asked for yet, or it ended by itself: the side worker looks at its status.
      if (side_.post(SideRequest::start_capture())) capture_wanted_ = true;
    }
  } else if (capture_wanted_ || (side_.caught_up() && capture_->is_running())) {
    if (side_.post(SideRequest::stop_capture_quiet())) capture_wanted_ = false;
  }
  return held;
}

void AudioPipeline::sync_monitoring() {
  const bool on = ctx_.monitoring_flag && ctx_.monitoring_flag->load(std::memory_order_relaxed);
  if (monitoring_sent_ == on) return;
  if (side_.post(SideRequest::set_monitoring(on))) monitoring_sent_ = on;
}

void AudioPipeline::on_marker(const session::NewStreamMarker& marker) {
  // Until the new stream's first packet sets this again, the upkeep does not start the capture.
  active_ = false;
  // A status left from the last stream is not this one's.
  (void)side_.take_capture_status();
  if (side_.post(SideRequest::stop_capture())) capture_wanted_ = false;
  // Looked up afresh, so a failure in the last stream does not keep echo cancellation off in this
  // one.
  aec_available_ = sonvex_audio::dsp::aec_support().supported;
  report_aec_support();
  dsp_.reset();
  decoder_.reset();
  converter_.reset();
  errors_logged_ = false;
  jitter_.reset(marker.admission, marker.session_id, marker.generation);
}

void AudioPipeline::on_packet(session::AudioPacketInput input) {
  // Set before the upkeep, so that the first packet can already start the capture. The jitter
  // buffer may then release none or several: with 20 ms packets and a 100 ms hold, four give
  // nothing and the fifth releases all five.
  active_ = true;
  wait_ = maintain_loopback() ? kHeldWait : kIdleWait;
  jitter_.push(std::move(input.packet), input.generation);
  while (auto released = jitter_.pop()) process(*released);
}

void AudioPipeline::process(const sonvex_protocol::AudioPacketMessageOrdered& packet) {
  if (!packet.audio_packet) return;
  const auto& audio = *packet.audio_packet;

  if (auto decoded = decoder_.decode(audio, decoded_); !decoded) {
    if (ctx_.live) ctx_.live->drops->add(session::DropReason::Undecodable);
    report_problem(decoded.error());
    return;
  }
  if (audio.sample_rate != static_cast<std::int32_t>(sonvex_audio::kPipelineRateHz) &&
      !decoded_.empty()) {
    convert(audio.sample_rate, audio.channel_count);
  }
  if (decoded_.empty()) return;

  // A channel count of zero or less is taken as mono, which also keeps the division below from
  // dividing by zero.
  const std::size_t channels =
      audio.channel_count > 0 ? static_cast<std::size_t>(audio.channel_count) : 1;
  std::span<const float> out = decoded_;
  float input_level = 0.0f;
  float output_level = 0.0f;
  if (ctx_.browser_mode) {
    input_level = output_level = sonvex_audio::rms(decoded_);
  } else {
    if (capture_->is_running()) {
      // One reference value per frame: 1920 stereo samples ask for 960. It is pushed before
      // process() so the chain has it for this same block.
      far_end_.resize(decoded_.size() / channels);
      capture_->read_reference_into(far_end_);
      dsp_.push_far_end(far_end_);
    }
    const auto processed = dsp_.process(decoded_, channels, ctx_.output_handle->queued_ms());
    out = processed.samples;
    input_level = processed.input_rms;
    output_level = processed.output_rms;
    // The failure is taken even when echo cancellation is already off, so an old one does not
    // linger and get reported later.
    if (auto reason = dsp_.take_aec_failure(); reason && aec_available_) {
      report_aec_failure(*reason);
    }
  }

  const bool muted = ctx_.live->is_muted();
  ctx_.live->input_level.store(muted ? 0.0f : input_level);
  ctx_.live->output_level.store(muted ? 0.0f : output_level);

  // While muted the blocks still go out: the output engine honours the mute itself.
  if (!out.empty()) ctx_.output_handle->send_samples(out, channels);

  ++block_count_;
  // The count runs on across markers, so the reporting rhythm does not restart with a stream.
  if (block_count_ % kEventEveryBlocks != 0) return;
  const bool level = !ctx_.level_flag || ctx_.level_flag->load(std::memory_order_relaxed);
  const bool bars = ctx_.spectrum_flag && ctx_.spectrum_flag->load(std::memory_order_relaxed);
  if (!level && !bars) return;
  if (level) ctx_.events->publish_level(muted ? 0 : level_from_rms(output_level));
  if (bars) {
    if (muted) {
      // Empty spans become rows of zeros, so the bars drop when muted instead of standing at their
      // last height.
      ctx_.events->publish_bars({}, {});
    } else {
      const auto bars = dsp_.meter_bars();
      ctx_.events->publish_bars(bars.raw_bars, bars.processed_bars);
    }
  }
  ctx_.events->ring();
}

void AudioPipeline::convert(std::int32_t rate, std::int32_t channels) {
  // Set up again only when the rate or channel count changes, or after a marker. The entry is
  // stored as not ready before the attempt, so a format that fails is reported once and not
  // retried for every block.
  if (!converter_ || converter_->rate != rate || converter_->channels != channels) {
    converter_.emplace(Converter{rate, channels, false});
    auto reset = resampler_.reset(rate > 0 ? static_cast<std::uint32_t>(rate) : 0,
                                  sonvex_audio::kPipelineRateHz,
                                  channels > 0 ? static_cast<std::size_t>(channels) : 0);
    if (reset) {
      converter_->ready = true;
    } else {
      (void)side_.post(SideRequest::resampler_failure(reset.error()));
    }
  }
  // A converter that could not be set lets the block pass at its own rate.
  if (!converter_->ready) return;
  resampler_.process(decoded_, resampler_.channels(), converted_);
  // Swapping keeps both buffers' capacity for the next block, where a copy would cost time.
  decoded_.swap(converted_);
}

void AudioPipeline::report_problem(const DecodeProblem& problem) {
  if (errors_logged_) return;
  // Stays false if the side worker's queue refuses the report, so the next problem tries again.
  errors_logged_ = side_.post(SideRequest::decode_problem(problem));
}

void AudioPipeline::report_aec_support() {
  const auto support = sonvex_audio::dsp::aec_support();
  ctx_.events->publish_aec_status(
      session::AecStatus{support.supported, support.supported && aec_setting(), support.reason});
  ctx_.events->ring();
}

void AudioPipeline::report_aec_failure(sonvex_audio::dsp::AecStatusReason reason) {
  // Keeps the upkeep from starting the capture again before the next marker; the next upkeep also
  // asks for a quiet stop.
  aec_available_ = false;
  ctx_.events->publish_aec_status(session::AecStatus{false, false, reason});
  ctx_.events->ring();
}

bool AudioPipeline::aec_setting() noexcept {
  if (!ctx_.dsp_settings) return false;
  // Only tries the lock, so a thread changing the settings cannot stall the audio. While it is
  // held, the last value read stands and the change is seen on a later call.
  std::shared_lock lock(ctx_.dsp_settings->mutex, std::try_to_lock);
  if (lock) aec_enabled_ = ctx_.dsp_settings->value.aec_enabled;
  return aec_enabled_;
}

void run_audio_thread(AudioThreadContext context, runtime::OneshotSender<AudioReady> ready) {
  if (!context.output_handle->open(context.output_device, context.buffer_ms)) {
    logger()->error("[Audio] Output device unavailable; audio will be silent");
  }
  ready.send(AudioReady{});

  // The loop keeps the receiver, so it has to leave the context before the context moves into the
  // pipeline.
  auto receiver = std::move(context.receiver);
  AudioPipeline pipeline(std::move(context));
  // Only now: setting up the pipeline may take long enough to trip a real-time CPU limit.
  (void)sonvex_audio::thread::raise_thread_priority(sonvex_audio::thread::ThreadRole::Audio,
                                                    "sonvex-audio");
  auto wait = kIdleWait;
  for (;;) {
    auto got = receiver.receive_for(wait);
    if (got) {
      wait = pipeline.handle(std::move(*got));
    } else if (got.error() == runtime::RecvError::Timeout) {
      wait = pipeline.on_timeout();
    } else {
      // An error other than a timeout means the channel is finished, and this is the loop's only
      // way out.
      break;
    }
  }
  pipeline.finish();
}

}  // namespace detail

std::expected<AudioThread, std::string> spawn_audio_thread(AudioThreadContext context) {
  auto [ready_tx, ready_rx] = runtime::Oneshot<AudioReady>::make();
  // The lambda is mutable because it moves its captures onward, so it can run only once.
  auto thread = runtime::NamedThread::start(
      "sonvex-audio", [context = std::move(context), ready = std::move(ready_tx)]() mutable {
        detail::run_audio_thread(std::move(context), std::move(ready));
      });
  if (!thread) {
    logger()->error("[Audio] spawning the audio thread only fails on resource exhaustion: {}",
                    thread.error());
    return std::unexpected(fmt::format("failed to spawn the audio thread: {}", thread.error()));
  }
  return AudioThread{std::move(*thread), std::move(ready_rx)};
}

}  // namespace sonvex_core::voice
