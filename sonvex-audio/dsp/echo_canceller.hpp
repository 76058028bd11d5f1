#pragma once
// The "AEC" stage.
#include <cstddef>
#include <optional>
#include <span>

#include "sonvex-audio/dsp/far_end.hpp"
#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_audio::dsp {

// TODO(models): a pass-through until the echo model and the inference engine
// exist; the reference then stays queued (up to its 2 s limit) as it does while
// the stage is off.
// Thread: the audio thread only.
class EchoCanceller {
 public:
  // Returns the reason when the stage failed and must stay off until reset().
  // Real-time: in place, no allocation.
  [[nodiscard]] std::optional<AecStatusReason> process(std::span<float> /*block*/,
                                                       std::size_t /*channels*/,
                                                       FarEndQueue& /*far_end*/) noexcept {
    return std::nullopt;
  }

  // A new stream: clears the recurrent state and the overlap buffers.
  void reset() noexcept {}
};

}  // namespace sonvex_audio::dsp
