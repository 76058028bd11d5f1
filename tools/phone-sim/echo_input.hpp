#pragma once
// What a phone lying beside the PC's speakers hears of them: a PulseAudio source
// (the speakers' monitor) recorded in a thread of its own and passed through a
// synthetic room response, ready to be mixed into the phone's own signal.
#include <pulse/simple.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace phone_sim {

// A direct path, then diffuse noise decaying by 60 dB in rt60 seconds (cut at
// 0.5 s), scaled to unit energy times gain. The same seed gives the same room.
[[nodiscard]] std::vector<float> room_response(double rt60_s, float gain, unsigned seed);

// Mono 48 kHz. Owns: the recording stream and its thread, joined on destruction.
class EchoInput {
 public:
  static constexpr int kRateHz = 48000;

  // Starts recording; fails when the source cannot be opened.
  [[nodiscard]] static std::expected<std::unique_ptr<EchoInput>, std::string> open(
      const std::string& source, std::vector<float> room);
  ~EchoInput();
  EchoInput(const EchoInput&) = delete;
  EchoInput& operator=(const EchoInput&) = delete;

  // Adds the next out.size() samples of echo to out. While less than a short
  // backlog has gathered (at the start, after an underrun) it adds nothing; then
  // it keeps only that backlog, so the echo trails the speakers by one steady lag.
  void mix_into(std::span<float> out);

 private:
  EchoInput(pa_simple* pa, std::vector<float> room);
  void record();
  void convolve(std::span<const float> block);

  pa_simple* pa_;
  std::vector<float> room_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Overlap-add state of the recording thread.
  std::vector<float> tail_;
  std::mutex mutex_;
  std::deque<float> ready_;  // guarded by mutex_
  bool primed_ = false;      // guarded by mutex_
};

}  // namespace phone_sim
