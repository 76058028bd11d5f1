/*
 * Each publish method fills the spare slot of one latest value and swaps it in; deliver() on the
 * other thread takes whichever values are fresh and turns them into sink calls. Publishing does
 * not touch the bell, so the publisher rings after it. The delivering thread must answer before it
 * delivers: a value published in between then rings again instead of waiting unnoticed.
 */
#include "sonvex-core/voice/audio_events.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sonvex_core::voice {

AudioEvents::AudioEvents() : bell_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AudioEvents::~AudioEvents() {
  if (bell_ >= 0) ::close(bell_);
}

void AudioEvents::ring() noexcept {
  if (bell_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter (never, at 2^64 - 2 rings) would only fail the write; it stays readable.
  (void)!::write(bell_, &one, sizeof one);
}

void AudioEvents::answer() noexcept {
  if (bell_ < 0) return;
  // One read takes the whole count and leaves zero, so a single answer quiets several rings.
  std::uint64_t count = 0;
  (void)!::read(bell_, &count, sizeof count);
}

namespace {
void copy_row(std::span<const float> from, sonvex_audio::dsp::MeterRow& to) noexcept {
  const auto n = std::min(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  // The slot may still hold older bars, so what the source does not cover is zeroed; an empty span
  // gives a row of zeros.
  std::fill(to.begin() + static_cast<std::ptrdiff_t>(n), to.end(), 0.0f);
}
}  // namespace

void AudioEvents::publish_level(std::uint32_t level) noexcept {
  level_.back() = level;
  level_.publish();
}

void AudioEvents::publish_bars(std::span<const float> raw,
                               std::span<const float> processed) noexcept {
  auto& bars = bars_.back();
  copy_row(raw, bars.raw);
  copy_row(processed, bars.processed);
  bars_.publish();
}

void AudioEvents::publish_aec_status(const session::AecStatus& status) noexcept {
  aec_.back() = status;
  aec_.publish();
}

bool AudioEvents::deliver(session::ServerEventSink& sink) {
  bool any = false;
  if (const auto* status = aec_.take()) {
    sink.aec_status_changed(*status);
    any = true;
  }
  if (const auto* level = level_.take()) {
    sink.audio_level(*level);
    any = true;
  }
  if (const auto* bars = bars_.take()) {
    sink.audio_spectrum(std::vector<float>(bars->raw.begin(), bars->raw.end()),
                        std::vector<float>(bars->processed.begin(), bars->processed.end()));
    any = true;
  }
  return any;
}

}  // namespace sonvex_core::voice
