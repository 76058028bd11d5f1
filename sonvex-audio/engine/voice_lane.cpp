/*
 * Lets an audio writer and an owner thread take turns at one ring producer, with a single atomic
 * word deciding whose turn it is. Owner calls that change the ring or its settings first clear the
 * open bit and wait out a busy writer, then touch the plain members. Reopening succeeds only from
 * a word of zero, so handed-over blocks still owed keep the lane shut. Level, refusal and block
 * counts are separate relaxed atomics that order nothing.
 */
#include "sonvex-audio/engine/voice_lane.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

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

void VoiceLane::queue_busy(std::span<const float> block, std::size_t channels) {
  std::span<const float> out = block;
  // With equal channel counts the caller's block is queued directly, without a copy into the
  // scratch buffer.
  if (channels != device_channels_) {
    map_channels(block, channels, device_channels_, mapped_);
    out = mapped_;
  }
  // What does not fit is dropped (and counted), as the owner's write() does.
  if (producer_.push(out) < out.size()) refused_blocks_.fetch_add(1, std::memory_order_relaxed);
  note_level(out);
  if (queued_ms_ && samples_per_ms_ > 0.0) {
    // A fill of 4800 samples at 96 per millisecond is published as 50 ms.
    queued_ms_->store(static_cast<double>(producer_.size()) / samples_per_ms_,
                      std::memory_order_relaxed);
  }
  direct_blocks_.fetch_add(1, std::memory_order_relaxed);
}

bool VoiceLane::shut_and_wait() {
  // Clearing the open bit before waiting stops a new block from entering, so the wait covers at
  // most the one in progress. The owed count in the upper bits is kept.
  const bool was_open = (state_.fetch_and(~kOpen, std::memory_order_acq_rel) & kOpen) != 0;
  // The writer holds the bit for the copy of one block.
  while ((state_.load(std::memory_order_acquire) & kBusy) != 0) std::this_thread::yield();
  return was_open;
}

bool VoiceLane::try_open() {
  std::uint64_t shut = 0;  // nothing owed, the writer outside
  // Release order publishes the owner's settings to the writer's acquiring exchange. The strong
  // form matters because there is no retry: a spurious failure would leave the lane shut.
  return state_.compare_exchange_strong(shut, kOpen, std::memory_order_release,
                                        std::memory_order_relaxed);
}

void VoiceLane::install(RingProducer producer, const OutputStream* stream) {
  shut_and_wait();
  // The move assignment also releases the previous ring, so its consumer sees the producer gone.
  producer_ = std::move(producer);
  stream_ = stream;
  // A huge count makes quiet_ms() report a long pause until the first loud block resets it.
  quiet_samples_.store(std::uint64_t{1} << 40, std::memory_order_relaxed);
}

void VoiceLane::release() {
  shut_and_wait();
  producer_.release();
  stream_ = nullptr;
}

std::size_t VoiceLane::push(std::span<const float> samples) {
  // The owner writes only into a shut lane; its caller opens it again (set_open).
  shut_and_wait();
  note_level(samples);
  const std::size_t queued = producer_.push(samples);
  if (queued < samples.size()) refused_blocks_.fetch_add(1, std::memory_order_relaxed);
  return queued;
}

void VoiceLane::note_level(std::span<const float> samples) {
  float peak = 0.0f;
  for (const float x : samples) peak = std::max(peak, std::fabs(x));
  // One loud sample restarts the count for the whole block, even if the block ends quietly.
  // Samples of all channels count, matching samples_per_ms_.
  if (peak >= kPauseLevel) {
    quiet_samples_.store(0, std::memory_order_relaxed);
  } else {
    quiet_samples_.fetch_add(samples.size(), std::memory_order_relaxed);
  }
}

double VoiceLane::quiet_ms() const {
  if (!(samples_per_ms_ > 0.0)) return 0.0;
  return static_cast<double>(quiet_samples_.load(std::memory_order_relaxed)) / samples_per_ms_;
}

void VoiceLane::took_handed() {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  // The guard keeps an unmatched call from taking the count below zero. A failed exchange reloads
  // s, so with two blocks owed 8 becomes 4 whatever the low bits do meanwhile.
  while (s >= kOwedUnit &&
         !state_.compare_exchange_weak(s, s - kOwedUnit, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
  }
}

void VoiceLane::set_open(bool plain, std::size_t device_channels, double samples_per_ms,
                         std::uint64_t underruns_seen) {
  const bool want = plain && producer_.is_valid() && stream_ != nullptr;
  // Open and unchanged: the writer goes on undisturbed.
  if (want && is_open() && device_channels == device_channels_ &&
      samples_per_ms == samples_per_ms_ && underruns_seen == underruns_seen_) {
    return;
  }
  shut_and_wait();
  device_channels_ = device_channels;
  samples_per_ms_ = samples_per_ms;
  underruns_seen_ = underruns_seen;
  // May fail while a block is owed; the lane then stays shut until a later call finds the count at
  // zero.
  if (want) (void)try_open();
}

bool VoiceLane::shut_if_quiet(std::uint64_t seen) {
  const bool was_open = shut_and_wait();
  // Compared after shutting, when the writer can no longer raise the count; checking first would
  // let a block in between. On a match the lane is left shut.
  if (direct_blocks_.load(std::memory_order_relaxed) == seen) return true;
  if (was_open) (void)try_open();
  return false;
}

bool VoiceLane::is_open() const { return (state_.load(std::memory_order_acquire) & kOpen) != 0; }

bool VoiceLane::has_ring() const { return producer_.is_valid(); }

std::size_t VoiceLane::size() const { return producer_.size(); }

std::size_t VoiceLane::capacity() const { return producer_.capacity(); }

}  // namespace sonvex_audio::engine
