/*
 * Turns what a loopback stream delivers into a mono reference signal: a worker thread reads
 * packets, averages the channels, resamples if the device rate differs from the pipeline's, and
 * pushes the result into a ring that the reader drains block by block. Both sides meet in one
 * shared state: the running flag, which either side may clear, and the ring and the status byte,
 * each under its own mutex. start() waits for an earlier thread before resetting that state, so
 * old samples or an old status cannot land in the new session. A failed capture reports through
 * the status byte, not through start().
 */
#include "sonvex-audio/loopback/loopback_capture.hpp"

#include <pthread.h>

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "sonvex-audio/audio_format.hpp"
#include "sonvex-audio/engine/resampler.hpp"
#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_audio::loopback {

namespace {
using namespace std::chrono_literals;

constexpr auto kJoinTimeout = 500ms;
// This also bounds how late the capture loop notices a cleared running flag while the device is
// quiet, so it has to stay well below kJoinTimeout.
constexpr auto kReadTimeout = 100ms;

auto& logger() {
  static auto log = sonvex_log::get("sonvex_audio::loopback");
  return log;
}

void set_status(detail::Shared& shared, std::uint8_t status) {
  std::lock_guard lock(shared.status_mutex);
  shared.status = status;
}

void clear_reference(detail::Shared& shared) {
  std::lock_guard lock(shared.reference_mutex);
  shared.reference.clear();
}

// Averages each frame over all channels; a trailing partial frame is summed over what
// it has and still divided by the full count.
void mix_to_mono(std::span<const float> in, std::size_t channels, std::vector<float>& out) {
  out.clear();
  for (std::size_t at = 0; at < in.size(); at += channels) {
    const std::size_t n = std::min(channels, in.size() - at);
    float sum = 0.0f;
    for (std::size_t c = 0; c < n; ++c) sum += in[at + c];
    out.push_back(sum / static_cast<float>(channels));
  }
}
}  // namespace

ReferenceRing::ReferenceRing(std::size_t capacity) : data_(capacity, 0.0f) {}

void ReferenceRing::skip(std::size_t n) {
  n = std::min(n, size_);
  if (data_.empty()) return;
  head_ = (head_ + n) % data_.size();
  size_ -= n;
}

void ReferenceRing::push(std::span<const float> samples) {
  const std::size_t cap = data_.size();
  for (float x : samples) {
    // Giving up the oldest slot makes the write below land exactly there. With capacity 4 and 1 to
    // 6 pushed, 5 replaces 1 at index 0 and 6 replaces 2 at index 1, leaving head_ at 2, on the
    // value 3.
    if (size_ == cap) {
      head_ = (head_ + 1) % cap;
      --size_;
    }
    data_[(head_ + size_) % cap] = x;
    ++size_;
  }
}

void ReferenceRing::read(std::span<float> out) {
  const std::size_t cap = data_.size();
  const std::size_t n = out.size();
  // A reader that paused jumps forward instead of staying late for good. With 48000 samples
  // waiting and n = 480, the limit is 14880, so 33120 are dropped and 14400 remain after the read.
  if (size_ > n + kMaxBacklog) {
    const std::size_t drop = size_ - (n + kMaxBacklog);
    head_ = (head_ + drop) % cap;
    size_ -= drop;
  }
  const std::size_t take = std::min(n, size_);
  for (std::size_t i = 0; i < take; ++i) out[i] = data_[(head_ + i) % cap];
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(take), out.end(), 0.0f);
  head_ = (head_ + take) % cap;
  size_ -= take;
}

// A failure returns without touching `running`; the guard in start() clears it afterwards. Whoever
// sees is_running() turn false can therefore already take the status.
void detail::capture_thread(Shared& shared, engine::DeviceBackend& backend) {
  const auto fail = [&](const engine::DeviceError& error) {
    logger()->error("[Loopback] PulseAudio error: {}", error);
    set_status(shared, error.code == engine::DeviceErrorCode::ServerUnavailable
                           ? kStatusPipewireUnavailable
                           : kStatusReferenceLost);
  };

  auto stream = backend.open_loopback_capture();
  if (!stream) return fail(stream.error());
  const engine::CaptureInfo info = (*stream)->info();
  logger()->info("[Loopback] PulseAudio: capturing from '{}'", info.device_name);
  logger()->info("[Loopback] PulseAudio device format: {}Hz {}ch", info.sample_rate_hz,
                 info.channels);
  // At least 1, because mix_to_mono() advances and divides by this count: with 0 its loop would
  // never end.
  const std::size_t channels = std::max<std::uint32_t>(info.channels, 1);

  std::optional<engine::Resampler> resampler;
  if (info.sample_rate_hz != kPipelineRateHz) {
    auto created = engine::Resampler::create(info.sample_rate_hz, kPipelineRateHz, 1);
    if (created) {
      resampler = std::move(*created);
    } else {
      logger()->error("[Loopback] Failed to create resampler: {}", created.error());
    }
  }
  logger()->info("[Loopback] PulseAudio loopback started");

  // The buffers live outside the loop so their storage can be reused from packet to packet.
  std::vector<float> captured;
  std::vector<float> mono;
  std::vector<float> converted;
  std::uint64_t frames = 0;
  // Remembers a quiet stretch, so that its first empty read is logged and the following ones are
  // not.
  bool idle = false;
  while (shared.running.load()) {
    captured.clear();
    auto got = (*stream)->read(captured, kReadTimeout);
    if (!got) return fail(got.error());
    if (*got == 0) {
      if (!idle) {
        logger()->info("[Loopback] PulseAudio: endpoint idle, waiting for render activity");
        idle = true;
      }
      continue;
    }
    if (idle) {
      logger()->info("[Loopback] PulseAudio: render activity resumed");
      idle = false;
    }
    mix_to_mono(captured, channels, mono);
    const std::vector<float>* reference = &mono;
    if (resampler) {
      resampler->process(mono, 1, converted);
      reference = &converted;
    }
    {
      // Mixing and resampling are finished before the lock is taken. The reader only tries this
      // mutex and plays a block without a reference when it is held, so the hold is kept to the
      // push alone.
      std::lock_guard lock(shared.reference_mutex);
      shared.reference.push(*reference);
    }
    // Counted in device frames, before resampling: one second at 44.1 kHz adds 44100, not 48000.
    frames += captured.size() / channels;
  }
  logger()->info("[Loopback] PulseAudio loopback stopped, {} frames captured", frames);
}

LoopbackCapture::LoopbackCapture(std::shared_ptr<engine::DeviceBackend> backend)
    : backend_(std::move(backend)), shared_(std::make_shared<detail::Shared>()) {}

LoopbackCapture::~LoopbackCapture() {
  stop_quiet();
  // A thread still running after the wait ends by itself, holding its own share of the
  // state (the handle detaches it).
}

std::uint8_t LoopbackCapture::start() {
  if (shared_->running.load()) return kStatusNone;
  // Also collects a thread that ended by itself after a failure: `running` is false by then, but
  // its handle is still held.
  if (!join_with_timeout()) {
    logger()->error("[Loopback] Previous capture thread did not stop within {}", kJoinTimeout);
    set_status(*shared_, kStatusReferenceLost);
    return kStatusReferenceLost;
  }
  set_status(*shared_, kStatusNone);
  clear_reference(*shared_);
  // Set before the spawn. Set later, the new thread could find it false and leave its loop at
  // once, or a quick failure's false could be overwritten.
  shared_->running.store(true);

  // The lambda shares the backend as well as the state, since capture_thread() works through plain
  // references to both until it returns.
  auto thread =
      thread::NamedThread::start("sonvex-loopback", [shared = shared_, backend = backend_] {
        // Also when the capture throws: the capture is over.
        struct Ended {
          detail::Shared& shared;
          ~Ended() { shared.running.store(false); }
        } ended{*shared};
        detail::capture_thread(*shared, *backend);
      });
  if (!thread) {
    logger()->error("[Loopback] Failed to spawn capture thread: {}", thread.error());
    // The lambda never ran, so its guard cannot reset the flag.
    shared_->running.store(false);
    set_status(*shared_, kStatusReferenceLost);
    return kStatusReferenceLost;
  }
  std::lock_guard lock(thread_mutex_);
  thread_.detach();  // a previous one that missed its deadline
  thread_ = std::move(*thread);
  return kStatusNone;
}

// The handle is moved out first, so thread_mutex_ is not held during the wait. After a timeout it
// goes back only if the slot is still free; otherwise its destructor lets the thread go.
bool LoopbackCapture::join_with_timeout() {
  thread::NamedThread finishing;
  {
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) return true;
    finishing = std::move(thread_);
  }
  if (!finishing.join_for(kJoinTimeout)) {
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) thread_ = std::move(finishing);  // waited for again next time
    return false;
  }
  if (finishing.panicked()) logger()->warn("[Loopback] Capture thread panicked while stopping");
  return true;
}

void LoopbackCapture::stop_thread() {
  shared_->running.store(false);
  if (!join_with_timeout()) {
    logger()->warn("[Loopback] Capture thread is still stopping after {}", kJoinTimeout);
  }
}

void LoopbackCapture::stop() {
  // Comes first, so that a thread which ends within the wait cannot write a status or samples
  // after the clearing below.
  stop_thread();
  set_status(*shared_, kStatusNone);
  clear_reference(*shared_);
}

void LoopbackCapture::stop_quiet() { stop_thread(); }

std::uint8_t LoopbackCapture::take_status() {
  std::lock_guard lock(shared_->status_mutex);
  // Reading and resetting under one lock keeps a status set in between from being lost.
  return std::exchange(shared_->status, kStatusNone);
}

bool LoopbackCapture::is_running() const { return shared_->running.load(); }

std::vector<float> LoopbackCapture::read_reference(std::size_t n) {
  std::vector<float> out(n);
  read_reference_into(out);
  return out;
}

void LoopbackCapture::read_reference_into(std::span<float> out) {
  std::unique_lock lock(shared_->reference_mutex, std::try_to_lock);
  if (!lock) {
    // The capture thread is pushing a packet: this block goes without a reference, and
    // its samples are skipped at the next read so the rest stays in line.
    std::fill(out.begin(), out.end(), 0.0f);
    // The debt grows by one block per miss and stops at the ring's capacity, as no more samples
    // than that can ever wait.
    owed_ = std::min(owed_ + out.size(), kReferenceCapacity);
    return;
  }
  // After two missed blocks of 480, the 960 oldest samples go before this block is read. If fewer
  // are waiting, the rest of the debt is forgiven, because owed_ is already back to 0.
  shared_->reference.skip(std::exchange(owed_, 0));
  shared_->reference.read(out);
}

}  // namespace sonvex_audio::loopback
