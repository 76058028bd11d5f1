/*
 * Each queued sound keeps its own play position, so one longer than a block carries on in the next
 * call, and it is removed once that position reaches its end.
 */
#include "sonvex-audio/mixer/mixer.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex_audio::mixer {

void Mixer::add(std::vector<float> samples, float volume) {
  if (samples.empty()) return;
  // A NaN volume would poison every block it touches; treat it as silent.
  const float v = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, kMaxVolume);
  voices_.push_back(SoundVoice{std::move(samples), 0, v});
}

void Mixer::mix_into(std::span<float> block, std::size_t channels) {
  if (channels == 0 || voices_.empty() || block.size() < channels) return;
  // Rounds down: 5 samples on 2 channels are 2 frames, and the last sample stays untouched.
  const std::size_t frames = block.size() / channels;
  for (auto& voice : voices_) {
    const std::size_t left = voice.samples.size() - std::min(voice.position, voice.samples.size());
    const std::size_t n = std::min(left, frames);
    for (std::size_t k = 0; k < n; ++k) {
      const float v = voice.samples[voice.position + k] * voice.volume;
      float* frame = block.data() + k * channels;
      for (std::size_t c = 0; c < channels; ++c) frame[c] += v;
    }
    voice.position += n;
  }
  // Done after the loop, as erasing inside it would invalidate its iterators.
  std::erase_if(voices_, [](const SoundVoice& v) { return v.position >= v.samples.size(); });
}

}  // namespace sonvex_audio::mixer
