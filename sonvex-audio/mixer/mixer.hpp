#pragma once
// Sound effects that ride on the voice: queued mono sounds added into the voice
// blocks on their way to the output device, one sound sample per frame on every
// channel, scaled by the sound's volume.
#include <cstddef>
#include <span>
#include <vector>

namespace sonvex_audio::mixer {

struct SoundVoice {
  std::vector<float> samples;  // mono; never empty once queued
  std::size_t position = 0;    // index of the next sample to play
  float volume = 1.0f;         // 0..4
};

// Thread: the output thread only. Owns: the queued voices, oldest first.
class Mixer {
 public:
  static constexpr float kMaxVolume = 4.0f;

  // Queues a sound at position 0 with its volume clamped to 0..4; an empty sound is
  // dropped.
  void add(std::vector<float> samples, float volume);
  void clear() { voices_.clear(); }
  [[nodiscard]] bool empty() const { return voices_.empty(); }
  [[nodiscard]] const std::vector<SoundVoice>& voices() const { return voices_; }

  // Adds the voices into an interleaved block in place and forgets the voices that
  // reached their end. Sums are not clipped here. Nothing happens with 0 channels or
  // a block shorter than one frame.
  void mix_into(std::span<float> block, std::size_t channels);

 private:
  std::vector<SoundVoice> voices_;
};

}  // namespace sonvex_audio::mixer
