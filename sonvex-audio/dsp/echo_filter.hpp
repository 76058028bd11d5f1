#pragma once
// The embedded echo model's graph (tools/models/aec7_graph.py) computed in one
// pass per bin: a 48-tap filter over the reference's recent spectra (a
// proportionate-NLMS background filter, a foreground filter that takes its taps
// where they predict better, the background restarted from it where double talk
// drove it off), then the residual-echo suppressor, whose echo estimate holds
// its recent peak once the call has cancelled well (so a moved echo path stays
// covered while the taps learn it, but not while a near talker speaks). The
// graph keeps the tap history as a state it shifts and rebuilds every hop; here
// the history is a ring, and the taps and statistics are updated in place.
// A near talker shows as bins whose error far exceeds the echo estimate: where
// they carry much of the mic's power and the taps are not learning a moved path,
// the hold is disarmed and the residual estimate gives way.
#include <cstddef>
#include <span>
#include <vector>

#include "sonvex-audio/dsp/stft.hpp"

namespace sonvex_audio::dsp {

// The constants fitted into the embedded blob (aec7.json beside it).
struct EchoFilterParams {
  float mu = 1.0f;           // background step size
  float alpha = 0.0f;        // proportionate mix: -1 plain NLMS, towards 1 sparse
  float delta = 1e-3f;       // step regulariser, absolute
  float delta_rel = 0.05f;   // and relative to the mean reference power
  float smooth = 0.9f;       // error power smoothing of the filter comparison
  float post_smooth = 0.7f;  // smoothing of the suppressor's powers
  float leak = 0.3f;         // the residual echo as a fraction of the estimated echo power
  float over = 8.0f;         // suppressor over-subtraction
  float floor = 0.003f;      // lowest suppressor gain
  // The start-up step: (1 + boost) x mu at the first hop, falling to mu over
  // boost_hops, so a call's first second already cancels.
  float boost = 0.5f;
  float boost_hops = 100.0f;
  // The suppressor's echo power peak falls by hold per hop, and the residual
  // estimate takes hold_share of the way from the smoothed power to it, where
  // the error stays below hold_gate x the peak (above it the near end talks).
  float hold = 0.95f;
  float hold_share = 1.0f;
  float hold_gate = 8.0f;
  // The hold is armed once the mic-to-error power ratio over all bins reached
  // arm_erle (fully at twice that; the best ratio falls by best_decay per hop),
  // and disarmed while the mic's coupling to the far end rises towards
  // couple_gate x the coupling learned (smoothing couple_smooth) while cancelling.
  float arm_erle = 8.0f;
  float best_decay = 0.995f;
  float couple_gate = 3.0f;
  float couple_smooth = 0.9f;
  // And armed only while the background filter learns what the foreground lacks:
  // its error over all bins below the foreground's (fully at 1 / learn_gain below;
  // the best of that falls by learn_decay per hop), weighed in by learn_share. A
  // moved echo path is learnable, a near talker is not.
  float learn_share = 1.0f;
  float learn_gain = 5.0f;
  float learn_decay = 0.6f;
  // Over the first boost_hops the residual estimate is at least early x the mic's
  // coupling to the far end x the far end's mean power over the taps, fading
  // from early to 0: the taps still learn the room.
  float early = 1.0f;
  // Double talk, where the background's error over all bins exceeds the
  // foreground's by more than dt_margin (fully 1 / dt_gain beyond; the worst of
  // it falls by dt_decay per hop): the residual estimate is lowered by dt_share.
  float dt_share = 0.8f;
  float dt_gain = 3.0f;
  float dt_margin = 0.5f;
  float dt_decay = 0.9f;
  // The near talker, once the first boost_hops are over: the share of the mic's
  // power in bins whose error exceeds near_excess x the echo estimate (fully at
  // twice that), times near_gain, while the background filter is not learning a
  // moved path (the worst of it falls by near_decay per hop). It disarms the hold
  // and lets the residual estimate give way as double talk does; 0 leaves it out.
  float near_excess = 6.0f;
  float near_gain = 8.0f;
  float near_decay = 0.9f;
};

// Thread: one thread at a time. Owns: the taps, the history and the per-bin
// statistics, allocated in the constructor; process() allocates nothing.
class EchoFilter {
 public:
  static constexpr std::size_t kTaps = 48;  // 480 ms of 10 ms hops
  static constexpr std::size_t kBins = kStftBins;

  explicit EchoFilter(EchoFilterParams params = {});

  // One hop: mic and far are planar spectra (real parts, then imaginary parts);
  // out gets the mic spectrum with the echo masked out. out may be mic.
  void process(std::span<const float, kPlanarSpectrum> mic,
               std::span<const float, kPlanarSpectrum> far,
               std::span<float, kPlanarSpectrum> out) noexcept;

  // Back to the state of a fresh filter. Real-time: no allocation.
  void reset() noexcept;

 private:
  EchoFilterParams params_;
  // Per bin 2 x kTaps: each new spectrum is written at head and head + kTaps, so
  // the kTaps newest start at head in order of age, without shifting.
  std::vector<float> history_re_, history_im_;
  std::size_t head_ = 0;
  std::vector<float> fg_re_, fg_im_, bg_re_, bg_im_;                  // per bin kTaps
  std::vector<float> s_fg_, s_bg_, s_err_, s_echo_, s_peak_, s_mic_;  // per bin
  std::vector<float> e_pow_;     // per bin, this hop's error power for the suppressor
  std::vector<float> far_span_;  // per bin, the far end's mean power over the taps
  float hops_ = 0.0f;            // run so far, counted up to boost_hops
  // Over all bins: the smoothed mic and far-end powers, the best mic-to-error
  // ratio and the coupling learned while cancelling.
  float mic_sum_ = 0.0f, best_ = 0.0f, far_sum_ = 0.0f, coupling_ref_ = 0.0f;
  float learn_ = 0.0f;        // the background's recent lead, for the hold
  float double_talk_ = 0.0f;  // its recent lag behind the foreground
  float near_ = 0.0f;         // the near talker's recent share of the mic
};

}  // namespace sonvex_audio::dsp
