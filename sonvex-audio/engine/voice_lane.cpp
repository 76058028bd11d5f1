#include "sonvex-audio/engine/voice_lane.hpp"

#include <algorithm>
#include <cmath>

#include "sonvex-audio/engine/resampler.hpp"

namespace sonvex_audio::engine {

namespace {
// Room for 40 ms of stereo, so a steady stream of phone packets never grows it.
constexpr std::size_t kScratchSamples = 4096;
}  // namespace

VoiceLane::VoiceLane(std::shared_ptr<const std::atomic<bool>> muted,
                     std::shared_ptr<std::atomic<double>> queued_ms)
    : muted_(std::move(muted)), queued_ms_(std::move(queued_ms)) {
  mapped_.reserve(kScratchSamples);
}

void VoiceLane::queue_locked(std::span<const float> block, std::size_t channels) {
  std::span<const float> out = block;
  if (channels != device_channels_) {
    map_channels(block, channels, device_channels_, mapped_);
    out = mapped_;
  }
  // What does not fit is dropped, as the owner's write() does.
  (void)producer_.push(out);
  note_level_locked(out);
  if (queued_ms_ && samples_per_ms_ > 0.0) {
    queued_ms_->store(static_cast<double>(producer_.size()) / samples_per_ms_,
                      std::memory_order_relaxed);
  }
  direct_blocks_.fetch_add(1, std::memory_order_relaxed);
}

void VoiceLane::install(RingProducer producer, const OutputStream* stream) {
  std::lock_guard lock(mutex_);
  open_ = false;
  producer_ = std::move(producer);
  stream_ = stream;
  quiet_samples_.store(std::uint64_t{1} << 40, std::memory_order_relaxed);
}

void VoiceLane::release() {
  std::lock_guard lock(mutex_);
  open_ = false;
  producer_.release();
  stream_ = nullptr;
}

std::size_t VoiceLane::push(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  note_level_locked(samples);
  return producer_.push(samples);
}

void VoiceLane::note_level_locked(std::span<const float> samples) {
  float peak = 0.0f;
  for (const float x : samples) peak = std::max(peak, std::fabs(x));
  if (peak >= kPauseLevel) {
    quiet_samples_.store(0, std::memory_order_relaxed);
  } else {
    quiet_samples_.fetch_add(samples.size(), std::memory_order_relaxed);
  }
}

double VoiceLane::quiet_ms() const {
  std::lock_guard lock(mutex_);
  if (!(samples_per_ms_ > 0.0)) return 0.0;
  return static_cast<double>(quiet_samples_.load(std::memory_order_relaxed)) / samples_per_ms_;
}

void VoiceLane::took_handed() {
  std::lock_guard lock(mutex_);
  if (owed_ > 0) --owed_;
}

void VoiceLane::set_open(bool plain, std::size_t device_channels, double samples_per_ms,
                         std::uint64_t underruns_seen) {
  std::lock_guard lock(mutex_);
  device_channels_ = device_channels;
  samples_per_ms_ = samples_per_ms;
  underruns_seen_ = underruns_seen;
  open_ = plain && producer_.is_valid() && stream_ != nullptr && owed_ == 0;
}

bool VoiceLane::shut_if_quiet(std::uint64_t seen) {
  std::lock_guard lock(mutex_);
  if (direct_blocks_.load(std::memory_order_relaxed) != seen) return false;
  open_ = false;
  return true;
}

bool VoiceLane::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool VoiceLane::has_ring() const {
  std::lock_guard lock(mutex_);
  return producer_.is_valid();
}

std::size_t VoiceLane::size() const {
  std::lock_guard lock(mutex_);
  return producer_.size();
}

std::size_t VoiceLane::capacity() const {
  std::lock_guard lock(mutex_);
  return producer_.capacity();
}

}  // namespace sonvex_audio::engine
