/*
 * Carries voice blocks from the owner thread through mixing, channel mapping and rate conversion
 * into a ring, which a stream callback on another thread empties, fading or muting as needed. The
 * two sides meet through atomics and the two ends of that ring. Voice is queued only after start()
 * has succeeded. After a write or a change to sounds or monitoring, update_lane() decides whether
 * another thread may queue past the owner. adapt_latency() is polled and trades delay against
 * underruns, while rest() pauses the stream until the next write.
 */
#include "sonvex-audio/engine/audio_engine.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "sonvex-log/log.hpp"

namespace sonvex_audio::engine {

namespace {
// The function-local static is made on first use, so it does not depend on the order in which
// other files' globals are set up.
auto& logger() {
  static auto log = sonvex_log::get("sonvex_audio::engine");
  return log;
}

// From this many missing samples on the fade gives silence, so the count stops there
// instead of wrapping back to full level after 2^32 samples.
constexpr std::uint32_t kFadeSamples = 100;

// Each shift-and-xor step is invertible, so a nonzero state never reaches 0, the one value that
// would repeat for ever. Any seed must therefore be nonzero.
constexpr std::uint32_t xorshift32(std::uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

thread_local std::uint32_t t_dither_state = 12345;

bool names_steam_mic(const Device& device) {
  if (!device.name) return false;
  std::string name = *device.name;
  // The lambda takes unsigned char because tolower() is undefined for negative char values, which
  // non-ASCII bytes in a name can be.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.find("steam streaming microphone") != std::string::npos;
}

EngineError device_error(const DeviceError& e) { return {EngineErrorCode::Device, e.message}; }
}  // namespace

float underrun_sample(std::uint32_t k, float last) {
  return std::max(0.0f, static_cast<float>(k) * -0.01f + 1.0f) * last;
}

namespace {
// Real-time: one dithered conversion, advancing the generator `state`.
inline std::int16_t dither_with(float x, std::uint32_t& state) {
  // Two draws per sample: the sum of two uniform values is what gives the dither its triangular
  // shape.
  const std::uint32_t r1 = xorshift32(state);
  const std::uint32_t r2 = xorshift32(r1);
  state = r2;
  const float u1 = static_cast<float>(r1 & 0x7FFFFFu) * 0x1p-23f;
  const float u2 = static_cast<float>(r2 & 0x7FFFFFu) * 0x1p-23f;
  // u1 + u2 - 1 is scaled to one 16-bit step before x is added, so x = 0.5 lands within one step
  // of 16384.
  float v = ((u2 + (u1 - 0.5f)) - 0.5f) * 0x1p-15f + x;
  v = v * 32768.0f;
  // NaN from upstream would make the conversion undefined; play it as silence.
  if (v != v) return 0;
  // The clamp comes first because converting an out-of-range float is undefined: x = 1.0 can reach
  // 32768 and gives 32767. The cast truncates towards zero, which is why dither alone, being under
  // one step, still yields 0.
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}
}  // namespace

std::int16_t dither_to_i16(float x) { return dither_with(x, t_dither_state); }

// Keeps the fill cell only with a positive rate, so publish_fill() can divide without a check of
// its own.
OutputCallbacks::OutputCallbacks(RingConsumer ring, std::shared_ptr<const std::atomic<bool>> muted,
                                 std::shared_ptr<std::atomic<std::uint64_t>> callbacks,
                                 std::shared_ptr<std::atomic<bool>> stream_failed,
                                 std::string_view label,
                                 std::shared_ptr<std::atomic<double>> queued_ms,
                                 double samples_per_ms)
    : ring_(std::move(ring)),
      muted_(std::move(muted)),
      callbacks_(std::move(callbacks)),
      stream_failed_(std::move(stream_failed)),
      queued_ms_(samples_per_ms > 0.0 ? std::move(queued_ms) : nullptr),
      samples_per_ms_(samples_per_ms),
      label_(label) {}

// Real-time:
void OutputCallbacks::render(std::span<float> out) {
  if (muted_->load(std::memory_order_relaxed)) {
    // Emptying the ring keeps the delay from growing during a mute and stops old voice from
    // playing after it. Clearing the fade state below makes an underrun right after unmuting fade
    // from 0, not from a sample heard before the mute.
    ring_.drain();
    std::fill(out.begin(), out.end(), 0.0f);
    last_sample_ = 0.0f;
    underrun_samples_ = 0;
    return;
  }
  const std::size_t n = ring_.pop(out);
  if (n > 0) {
    // This is the last interleaved sample, so a fade repeats one channel's value in all channels.
    last_sample_ = out[n - 1];
    underrun_samples_ = 0;
  }
  std::size_t i = n;
  // The count carries over between calls, so a fade goes on across callbacks. With 60 samples
  // already missed and 64 more wanted, 40 finish the fade and 24 are silence. It counts
  // interleaved samples: stereo fades out in 50 frames.
  for (; i < out.size() && underrun_samples_ < kFadeSamples; ++i) {
    out[i] = underrun_sample(underrun_samples_++, last_sample_);
  }
  // Past the fade every missing sample is silence.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0.0f);
}

// Real-time:
void OutputCallbacks::publish_fill() {
  if (queued_ms_) {
    queued_ms_->store(static_cast<double>(ring_.size()) / samples_per_ms_,
                      std::memory_order_relaxed);
  }
}

// Real-time:
void OutputCallbacks::fill(std::span<float> out) {
  if (callbacks_) callbacks_->fetch_add(1, std::memory_order_relaxed);
  render(out);
  publish_fill();
}

// Real-time:
void OutputCallbacks::fill(std::span<std::int16_t> out) {
  if (callbacks_) callbacks_->fetch_add(1, std::memory_order_relaxed);
  // A fixed stack buffer avoids allocating on the stream's thread. A request for 1200 samples is
  // rendered as 512, 512 and 176; fade state lives in the object, so the joins are seamless.
  std::array<float, 512> scratch;
  // The generator lives in a local for the loop: thread-local access per sample is slow.
  std::uint32_t state = t_dither_state;
  for (std::size_t at = 0; at < out.size(); at += scratch.size()) {
    const std::size_t n = std::min(scratch.size(), out.size() - at);
    const std::span<float> piece(scratch.data(), n);
    render(piece);
    for (std::size_t i = 0; i < n; ++i) out[at + i] = dither_with(piece[i], state);
  }
  // Without this store each callback would start from the same state and repeat the same noise.
  t_dither_state = state;
  publish_fill();
}

void OutputCallbacks::error(std::string_view text) {
  // The exchange lets just the first error through to the log until start() or
  // take_stream_failed() clears the flag. Output and monitor share the flag, so it does not tell
  // which stream failed.
  if (!stream_failed_->exchange(true)) {
    logger()->error("[Audio] {} stream error: {}", label_, text);
  }
}

// The default lane is built from the members muted_ and queued_ms_, not from the moved-out
// parameters, so both must stay declared before lane_ in the class.
AudioEngine::AudioEngine(std::shared_ptr<std::atomic<bool>> muted,
                         std::shared_ptr<DeviceBackend> backend,
                         std::shared_ptr<std::atomic<double>> queued_ms,
                         std::shared_ptr<VoiceLane> lane)
    : backend_(std::move(backend)),
      muted_(std::move(muted)),
      stream_failed_(std::make_shared<std::atomic<bool>>(false)),
      callbacks_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      queued_ms_(std::move(queued_ms)),
      lane_(lane ? std::move(lane) : std::make_shared<VoiceLane>(muted_, queued_ms_)) {}

AudioEngine::~AudioEngine() { close(); }

// Works from device to format to converter to ring to stream, and installs the stream only once it
// plays. A failure on the way leaves opened_ as it was, so a later Reopen still looks for the same
// microphone.
std::expected<void, EngineError> AudioEngine::start(const std::optional<std::string>& device,
                                                    std::size_t buffer_ms, OpenMode mode) {
  std::optional<DeviceChoice> choice;
  if (mode == OpenMode::Reopen && opened_ && opened_->is_virtual_mic) {
    auto same = find_same_device(*backend_, opened_->device);
    if (!same) {
      return std::unexpected(
          EngineError{EngineErrorCode::DeviceNotAvailable,
                      fmt::format("Output device '{}' is not available",
                                  opened_->device.name.value_or(opened_->device.id))});
    }
    choice = DeviceChoice{std::move(*same), true};
  } else {
    choice = choose_output_device(*backend_, device);
  }
  if (!choice) {
    return std::unexpected(EngineError{EngineErrorCode::NoDevice, "No output device available"});
  }

  auto config = backend_->default_config(choice->device);
  if (!config) return std::unexpected(device_error(config.error()));
  if (names_steam_mic(choice->device) && config->channels != 2) {
    logger()->warn(
        "[Audio] Steam Streaming Microphone is {} channels instead of 2; rerun Sonvex "
        "setup/repair to apply the stereo 48 kHz 32-bit endpoint configuration.",
        config->channels);
  }
  // Set before the ring is sized, since samples_per_ms() and the ring capacity depend on both.
  sample_rate_ = config->sample_rate_hz;
  channels_ = config->channels;

  if (sample_rate_ == kPipelineRateHz) {
    resampler_.reset();
  } else {
    auto resampler = Resampler::create(kPipelineRateHz, sample_rate_, channels_);
    if (!resampler) {
      return std::unexpected(
          EngineError{EngineErrorCode::Resampler, fmt::format("{}", resampler.error())});
    }
    resampler_ = std::move(*resampler);
  }

  // A request of 50 ms becomes 100: the ring is still sized for 400 ms, but max_stream_latency()
  // follows the clamped value and gives 50 ms.
  buffer_ms_ = std::clamp(buffer_ms, kMinBufferMs, kMaxBufferMs);
  // The ring becomes the engine's only with a playing stream: without one, write()
  // queues nothing and queued() stays 0.
  auto [producer, consumer] = make_ring(
      engine::ring_capacity(sample_rate_, std::max(buffer_ms_, kMinOutputRingMs), channels_));

  // Cleared before the new stream exists, so an error from its first callbacks is not wiped.
  stream_failed_->store(false);
  // OutputCallbacks has a fill() for these two sample types only.
  if (config->format != SampleFormat::I16 && config->format != SampleFormat::F32) {
    return std::unexpected(
        EngineError{EngineErrorCode::UnsupportedFormat, "Unsupported sample format"});
  }
  auto callbacks =
      std::make_unique<OutputCallbacks>(std::move(consumer), muted_, callbacks_, stream_failed_,
                                        "output", queued_ms_, samples_per_ms());
  auto stream = backend_->build_output_stream(choice->device, *config, std::move(callbacks));
  if (!stream) return std::unexpected(device_error(stream.error()));
  if (auto played = (*stream)->play(); !played) {
    return std::unexpected(device_error(played.error()));
  }
  // Shut while the stream changes: the lane reads the installed stream's underruns.
  lane_->set_open(false, channels_, samples_per_ms(), underruns_seen_);
  output_stream_ = std::move(*stream);
  // Baselines for adapt_latency(): underruns are counted from here, and the latency the stream
  // opened with is the floor for later lowering.
  underruns_seen_ = output_stream_->underruns();
  opened_latency_ = wanted_latency_ = output_stream_->latency();
  pending_latency_.reset();
  steady_before_lowering_ = kSteadyBeforeLowering;
  lowered_at_.reset();
  lane_->install(std::move(producer), output_stream_.get());
  opened_ = std::move(choice);
  // Returns at once if the monitor already runs, so reopening the output does not interrupt it.
  if (monitoring_) start_monitor();
  update_lane();
  return {};
}

void AudioEngine::write(std::span<const float> block, std::size_t channels) {
  write_voice(block, channels);
  update_lane();
}

void AudioEngine::write_handed(std::span<const float> block, std::size_t channels) {
  lane_->took_handed();
  write_voice(block, channels);
  update_lane();
}

void AudioEngine::update_lane() {
  // Each term is work that only the owner does: converting, feeding the monitor, mixing sounds or
  // ending a rest. monitoring_ and monitor_stream_ are both tested because either can hold alone,
  // as when monitoring is on but its device failed to open.
  const bool plain = output_stream_ && !resampler_ && !monitoring_ && !monitor_stream_ &&
                     mixer_.empty() && !resting_;
  lane_->set_open(plain, channels_, samples_per_ms(), underruns_seen_);
}

// Runs mute check, mixing, channel mapping, rate conversion and queueing in that order. Sounds are
// mixed first because the mixer adds them at the block's own channel count, ahead of the
// conversion to the device's layout and rate.
void AudioEngine::write_voice(std::span<const float> block, std::size_t channels) {
  const bool muted = muted_->load(std::memory_order_relaxed);
  if (muted != was_muted_) {
    // The change to muted is acted on once, by whichever of write_voice() and play_sound() sees it
    // first; was_muted_ is shared so that sounds queued before a mute do not play after it.
    was_muted_ = muted;
    if (muted) {
      mixer_.clear();
      return;
    }
  }
  if (muted) return;

  std::span<const float> voice = block;
  if (channels != 0 && !block.empty() && !mixer_.empty()) {
    // The block is read-only and the monitor still needs it unmixed, so sounds go into a copy.
    mixed_.assign(block.begin(), block.end());
    mixer_.mix_into(mixed_, channels);
    voice = mixed_;
  }
  map_channels(voice, channels, channels_, mapped_);
  const std::vector<float>* out = &mapped_;
  if (resampler_) {
    resampler_->process(mapped_, channels_, resampled_);
    out = &resampled_;
  }
  if (resting_) end_rest();
  (void)lane_->push(*out);

  if (monitoring_ && monitor_producer_.is_valid()) {
    // Starts again from block rather than voice: the monitor has its own channel count and rate,
    // and gets no sound effects.
    map_channels(block, channels, monitor_channels_, monitor_mapped_);
    const std::vector<float>* monitor_out = &monitor_mapped_;
    if (monitor_resampler_) {
      monitor_resampler_->process(monitor_mapped_, monitor_channels_, monitor_resampled_);
      monitor_out = &monitor_resampled_;
    }
    monitor_producer_.push(*monitor_out);
  }
}

void AudioEngine::play_sound(std::vector<float> samples, float volume) {
  const bool muted = muted_->load(std::memory_order_relaxed);
  if (muted != was_muted_) {
    was_muted_ = muted;
    if (muted) {
      mixer_.clear();
      return;
    }
  }
  if (muted) return;
  mixer_.add(std::move(samples), volume);
  // A queued sound shuts the lane, so the next blocks come through the owner to be mixed; the lane
  // can open again once the mixer is empty.
  update_lane();
}

void AudioEngine::set_monitoring(bool enabled) {
  if (enabled == monitoring_) return;
  // Set before the monitor starts and kept if that fails, so the next start() tries again.
  monitoring_ = enabled;
  if (enabled) {
    start_monitor();
  } else {
    stop_monitor();
  }
  update_lane();
}

void AudioEngine::start_monitor() {
  if (monitor_stream_) return;
  // Shut while the monitor starts: from then on every block must reach it too.
  lane_->set_open(false, channels_, samples_per_ms(), underruns_seen_);
  auto device = backend_->default_output_device();
  if (!device) {
    logger()->warn("[Audio] No default output device available for monitoring");
    return;
  }
  auto config = backend_->default_config(*device);
  if (!config) {
    logger()->error("[Audio] Failed to get monitor output config: {}", config.error());
    return;
  }
  monitor_sample_rate_ = config->sample_rate_hz;
  monitor_channels_ = config->channels;
  // A converter left from an earlier device would otherwise be applied at the wrong rate.
  monitor_resampler_.reset();
  if (monitor_sample_rate_ != kPipelineRateHz) {
    // Without a converter the monitor plays the 48 kHz samples at the device rate.
    if (auto r = Resampler::create(kPipelineRateHz, monitor_sample_rate_, monitor_channels_)) {
      monitor_resampler_ = std::move(*r);
    }
  }
  auto [producer, consumer] =
      make_ring(engine::ring_capacity(monitor_sample_rate_, buffer_ms_, monitor_channels_));
  monitor_producer_ = std::move(producer);
  if (config->format != SampleFormat::I16 && config->format != SampleFormat::F32) return;
  // The null counter and the omitted fill cell keep the monitor out of callback_count() and the
  // published delay, which describe the output alone.
  auto callbacks = std::make_unique<OutputCallbacks>(std::move(consumer), muted_, nullptr,
                                                     stream_failed_, "monitor");
  auto stream = backend_->build_output_stream(*device, *config, std::move(callbacks));
  if (!stream) return;
  if (!(*stream)->play()) return;
  monitor_stream_ = std::move(*stream);
  logger()->info("[Audio] Audio monitor stream started successfully");
  update_lane();
}

void AudioEngine::stop_monitor() {
  // The stream goes first, so its callback has stopped pulling before the producer end is
  // released.
  monitor_stream_.reset();
  monitor_producer_.release();
  monitor_resampler_.reset();
  update_lane();
}

void AudioEngine::close() {
  // The lane holds a raw pointer to the output stream, so it must let go before the stream is
  // destroyed below.
  lane_->release();
  stop_monitor();
  output_stream_.reset();
  // end_rest() uses the stream unchecked, so no rest may outlive it.
  resting_ = false;
  resampler_.reset();
  // The stream's callbacks are gone with it, so nothing publishes after this store.
  if (queued_ms_) queued_ms_->store(0.0, std::memory_order_relaxed);
}

double AudioEngine::samples_per_ms() const {
  // Stereo at 48000 Hz gives 96 samples per ms, so 9600 waiting samples make queued() report 100
  // ms.
  return static_cast<double>(std::max<std::size_t>(channels_, 1)) * sample_rate_ / 1000.0;
}

double AudioEngine::queued() const {
  if (!lane_->has_ring()) return 0.0;
  const double per_ms = samples_per_ms();
  if (!(per_ms > 0.0)) return 0.0;
  return static_cast<double>(lane_->size()) / per_ms;
}

std::uint64_t AudioEngine::callback_count() const {
  return callbacks_->load(std::memory_order_relaxed);
}

bool AudioEngine::take_stream_failed() { return stream_failed_->exchange(false); }

// Works in two stages. New underruns, or a long steady stretch, first set pending_latency_; the
// request goes to the stream only when a pause comes or the wait runs out. The owner has to call
// this repeatedly, as nothing here runs by itself.
void AudioEngine::adapt_latency(std::chrono::steady_clock::time_point now) {
  if (!output_stream_) return;
  const std::uint64_t seen = output_stream_->underruns();
  // Rest time is no steady voice.
  if (resting_ || seen != underruns_seen_) steady_since_ = now;
  if (seen != underruns_seen_) {
    const std::uint64_t episodes = seen - underruns_seen_;
    underruns_seen_ = seen;
    // A hole in the silence of the rest is not heard, and the pause that starts the
    // rest can make one: the voice's latency does not grow for it.
    if (!resting_) {
      // An underrun soon after a lowering marks it as too low: the wait goes from 20 s to 40, 80,
      // 160 and at most 320. Clearing lowered_at_ afterwards makes one lowering count once.
      if (lowered_at_ && now - *lowered_at_ < steady_before_lowering_) {
        steady_before_lowering_ =
            std::min(kLongestSteadyBeforeLowering, steady_before_lowering_ * 2);
      }
      lowered_at_.reset();
      // A stream that opened above the ceiling keeps its own latency as the bound, so a raise
      // never turns into a cut.
      const auto bound = std::max(max_stream_latency(buffer_ms_), opened_latency_);
      auto wanted = std::max(pending_latency_.value_or(wanted_latency_), wanted_latency_);
      std::uint64_t raised = 0;
      // With a bound of 150 ms and 20 wanted, five episodes give 40, 80 and 150; the remaining two
      // find the bound reached and go to underruns_at_ceiling_.
      for (; raised < episodes && wanted < bound; ++raised) {
        wanted = std::min(bound, std::max(wanted + kLatencyStep, wanted * 2));
      }
      underruns_at_ceiling_ += episodes - raised;
      if (wanted > wanted_latency_ && wanted != pending_latency_) {
        // The wait counts from the first pending change, so further underruns cannot keep
        // postponing it.
        if (!pending_latency_) pending_since_ = now;
        pending_latency_ = wanted;
        logger()->info(
            "[Audio] Output underrun ({} so far); stream latency to be raised to {} ms in the "
            "next pause",
            seen, wanted.count());
      }
    }
  } else if (!resting_ && !pending_latency_ && wanted_latency_ > opened_latency_ &&
             now - steady_since_ >= steady_before_lowering_) {
    // A target the machine held for a while comes a step back towards the one opened.
    pending_latency_ = std::max(opened_latency_, wanted_latency_ / 2);
    // Restarting steady_since_ makes every further step wait a full period. From 150 ms with 20 at
    // opening, the steps are 75, 37 and 20.
    pending_since_ = steady_since_ = now;
  }
  if (!pending_latency_) return;
  // The change makes a hole or a jump of its own: in a pause nobody hears it.
  const bool pause = resting_ || lane_->quiet_ms() >= kPauseForChange.count();
  if (!pause && now - pending_since_ < kLongestWaitForPause) return;
  const bool raised = *pending_latency_ > wanted_latency_;
  // The trial of a lower latency begins when it is requested, not when it was decided.
  if (!raised) lowered_at_ = now;
  wanted_latency_ = *pending_latency_;
  pending_latency_.reset();
  output_stream_->request_latency(wanted_latency_);
  logger()->info("[Audio] Output stream latency {} to {} ms{}", raised ? "raised" : "lowered",
                 wanted_latency_.count(), pause ? " in a pause" : "");
}

std::chrono::milliseconds AudioEngine::stream_latency() const {
  if (!output_stream_) return std::chrono::milliseconds{0};
  return output_stream_->latency();
}

std::chrono::milliseconds AudioEngine::added_latency() const {
  if (!output_stream_) return std::chrono::milliseconds{0};
  // The granted latency may fall below the opening one; that counts as nothing added.
  return std::max(stream_latency() - opened_latency_, std::chrono::milliseconds{0});
}

// Reads the block count right here, so only a block queued during the call itself can prevent the
// rest.
void AudioEngine::rest() { (void)rest_if_quiet(lane_->direct_blocks()); }

bool AudioEngine::rest_if_quiet(std::uint64_t lane_blocks_seen) {
  if (!output_stream_ || resting_) return false;
  // Shut before the pause: a block queued past the owner would wait behind it.
  if (!lane_->shut_if_quiet(lane_blocks_seen)) return false;
  // While this is set, update_lane() keeps the lane shut, so the next block has to pass through
  // write_voice(), which ends the rest.
  resting_ = true;
  output_stream_->pause();
  return true;
}

// Needs an open stream: resting_ is set only with one, and close() clears it. write_voice() calls
// this before its push, so the stream is resumed ahead of the new voice.
void AudioEngine::end_rest() {
  resting_ = false;
  // What the pause's silence ran short of is not the voice's (see adapt_latency).
  underruns_seen_ = output_stream_->underruns();
  // What the paused stream still holds is its working latency of silence: the voice
  // starts behind it at the working delay, with nothing to drop.
  output_stream_->resume();
}

}  // namespace sonvex_audio::engine
