#include "sonvex-audio/dsp/echo_filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace sonvex_audio::dsp {
namespace {

constexpr std::size_t K = EchoFilter::kTaps;
constexpr std::size_t B = EchoFilter::kBins;
constexpr float kEps = 1e-10f;

// The graph's clip: NaN passes.
float clip(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

float blend(float x, float y, float c) { return x + c * (y - x); }

// Four lanes of the tap loops: the x86-64 baseline's vectors, else plain floats.
#if defined(__SSE2__)
constexpr std::size_t kWidth = 4;
struct Lanes {
  __m128 v;
};
Lanes operator+(Lanes a, Lanes b) { return {_mm_add_ps(a.v, b.v)}; }
Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_ps(a.v, b.v)}; }
Lanes operator*(Lanes a, Lanes b) { return {_mm_mul_ps(a.v, b.v)}; }
Lanes zero() { return {_mm_setzero_ps()}; }
Lanes splat(float x) { return {_mm_set1_ps(x)}; }
Lanes load(const float* p) { return {_mm_loadu_ps(p)}; }
void store(float* p, Lanes a) { _mm_storeu_ps(p, a.v); }
Lanes max(Lanes a, Lanes b) { return {_mm_max_ps(a.v, b.v)}; }
Lanes root(Lanes a) { return {_mm_sqrt_ps(a.v)}; }
float sum(Lanes a) {
  alignas(16) std::array<float, 4> x;
  _mm_store_ps(x.data(), a.v);
  return (x[0] + x[1]) + (x[2] + x[3]);
}
#else
constexpr std::size_t kWidth = 1;
struct Lanes {
  float v;
};
Lanes operator+(Lanes a, Lanes b) { return {a.v + b.v}; }
Lanes operator-(Lanes a, Lanes b) { return {a.v - b.v}; }
Lanes operator*(Lanes a, Lanes b) { return {a.v * b.v}; }
Lanes zero() { return {0.0f}; }
Lanes splat(float x) { return {x}; }
Lanes load(const float* p) { return {*p}; }
void store(float* p, Lanes a) { *p = a.v; }
Lanes max(Lanes a, Lanes b) { return {a.v > b.v ? a.v : b.v}; }
Lanes root(Lanes a) { return {std::sqrt(a.v)}; }
float sum(Lanes a) { return a.v; }
#endif
static_assert(K % kWidth == 0);

}  // namespace

EchoFilter::EchoFilter(EchoFilterParams params)
    : params_(params),
      history_re_(B * 2 * K, 0.0f),
      history_im_(B * 2 * K, 0.0f),
      fg_re_(B * K, 0.0f),
      fg_im_(B * K, 0.0f),
      bg_re_(B * K, 0.0f),
      bg_im_(B * K, 0.0f),
      s_fg_(B, 0.0f),
      s_bg_(B, 0.0f),
      s_err_(B, 0.0f),
      s_echo_(B, 0.0f),
      s_peak_(B, 0.0f),
      s_mic_(B, 0.0f),
      e_pow_(B, 0.0f),
      far_span_(B, 0.0f) {}

void EchoFilter::reset() noexcept {
  for (auto* v : {&history_re_, &history_im_, &fg_re_, &fg_im_, &bg_re_, &bg_im_, &s_fg_, &s_bg_,
                  &s_err_, &s_echo_, &s_peak_, &s_mic_, &e_pow_, &far_span_}) {
    std::fill(v->begin(), v->end(), 0.0f);
  }
  head_ = 0;
  hops_ = 0.0f;
  mic_sum_ = best_ = far_sum_ = coupling_ref_ = 0.0f;
  learn_ = double_talk_ = near_ = 0.0f;
}

void EchoFilter::process(std::span<const float, kPlanarSpectrum> mic,
                         std::span<const float, kPlanarSpectrum> far,
                         std::span<float, kPlanarSpectrum> out) noexcept {
  const EchoFilterParams& p = params_;
  const float c_prop0 = static_cast<float>((1.0 - double{p.alpha}) / (2.0 * K));
  const float c_prop1 = static_cast<float>((1.0 + double{p.alpha}) / 2.0);
  const float a_keep = p.smooth, a_new = static_cast<float>(1.0 - double{p.smooth});
  const float ps_keep = p.post_smooth, ps_new = static_cast<float>(1.0 - double{p.post_smooth});
  const float residual_share = static_cast<float>(double{p.leak} * double{p.over});
  const float couple_new = static_cast<float>(1.0 - double{p.couple_smooth});
  const float taps = static_cast<float>(K);
  hops_ = clip(hops_ + 1.0f, 0.0f, p.boost_hops);
  const float boost = 1.0f + (1.0f - hops_ / p.boost_hops) * p.boost;
  const float mu = p.mu * boost;

  // The newest reference spectrum becomes tap 0, and the mean reference power
  // over every bin and tap sets the step's relative regulariser.
  head_ = (head_ + K - 1) % K;
  float power_sum = 0.0f;
  for (std::size_t b = 0; b < B; ++b) {
    float* hr = history_re_.data() + b * 2 * K;
    float* hi = history_im_.data() + b * 2 * K;
    hr[head_] = hr[head_ + K] = far[b];
    hi[head_] = hi[head_ + K] = far[B + b];
    Lanes acc = zero();
    for (std::size_t k = 0; k < K; k += kWidth) {
      const Lanes r = load(hr + head_ + k), i = load(hi + head_ + k);
      acc = acc + (r * r + i * i);
    }
    far_span_[b] = sum(acc) / taps;
    power_sum += far_span_[b];
  }
  const float ref_mean = power_sum / static_cast<float>(B);
  const float regulariser = p.delta + ref_mean * p.delta_rel;

  alignas(16) std::array<float, K> mag{};
  float mic_power = 0.0f, err_power = 0.0f;  // over all bins
  float exceeding = 0.0f, mic_total = 0.0f;
  float fg_total = 0.0f, bg_total = 0.0f;
  for (std::size_t b = 0; b < B; ++b) {
    const float* hr = history_re_.data() + b * 2 * K + head_;
    const float* hi = history_im_.data() + b * 2 * K + head_;
    float* fr = fg_re_.data() + b * K;
    float* fi = fg_im_.data() + b * K;
    float* br = bg_re_.data() + b * K;
    float* bi = bg_im_.data() + b * K;
    const float yr = mic[b], yi = mic[B + b];

    // Both filters' echo estimates, and what the proportionate step needs.
    Lanes efr = zero(), efi = zero(), ebr = zero(), ebi = zero(), l1 = zero(), xp = zero(),
          mxp = zero();
    const Lanes tiny = splat(1e-20f);
    for (std::size_t k = 0; k < K; k += kWidth) {
      const Lanes r = load(hr + k), i = load(hi + k);
      const Lanes f_r = load(fr + k), f_i = load(fi + k), b_r = load(br + k), b_i = load(bi + k);
      efr = efr + (r * f_r - i * f_i);
      efi = efi + (r * f_i + i * f_r);
      ebr = ebr + (r * b_r - i * b_i);
      ebi = ebi + (r * b_i + i * b_r);
      const Lanes m = root(max(b_r * b_r + b_i * b_i, tiny));
      store(mag.data() + k, m);
      const Lanes x_pow = r * r + i * i;
      l1 = l1 + m;
      xp = xp + x_pow;
      mxp = mxp + m * x_pow;
    }
    const float ef_r = sum(efr), ef_i = sum(efi);
    const float eb_r = sum(ebr), eb_i = sum(ebi);
    const float prop1 = c_prop1 / (sum(l1) + 1e-6f);
    const float norm = c_prop0 * sum(xp) + prop1 * sum(mxp) + regulariser;
    const float step = mu / norm;
    const float err_fr = yr - ef_r, err_fi = yi - ef_i;
    const float err_br = yr - eb_r, err_bi = yi - eb_i;

    // Which filter predicts better in this bin.
    const float s_fg = s_fg_[b] * a_keep + (err_fr * err_fr + err_fi * err_fi) * a_new;
    const float s_bg = s_bg_[b] * a_keep + (err_br * err_br + err_bi * err_bi) * a_new;
    const float ratio = s_bg / (s_fg + kEps);
    fg_total += s_fg;
    bg_total += s_bg;
    const float take = clip((0.7f - ratio) * 5.0f, 0.0f, 1.0f);  // background clearly better
    const float back = clip(ratio - 4.0f, 0.0f, 1.0f);           // background far worse: restart it

    // Background update, the foreground's take, the background's restart, in place.
    const Lanes v_prop0 = splat(c_prop0), v_prop1 = splat(prop1), v_step = splat(step);
    const Lanes v_err_r = splat(err_br), v_err_i = splat(err_bi);
    const Lanes v_take = splat(take), v_back = splat(back);
    for (std::size_t k = 0; k < K; k += kWidth) {
      const Lanes r = load(hr + k), i = load(hi + k);
      const Lanes b_r = load(br + k), b_i = load(bi + k);
      const Lanes scale = (v_prop0 + load(mag.data() + k) * v_prop1) * v_step;
      const Lanes nbr = b_r + scale * (r * v_err_r + i * v_err_i);
      const Lanes nbi = b_i + scale * (r * v_err_i - i * v_err_r);
      const Lanes f_r = load(fr + k), f_i = load(fi + k);
      const Lanes nfr = f_r + v_take * (nbr - f_r);
      const Lanes nfi = f_i + v_take * (nbi - f_i);
      store(fr + k, nfr);
      store(fi + k, nfi);
      store(br + k, nbr + v_back * (nfr - nbr));
      store(bi + k, nbi + v_back * (nfi - nbi));
    }
    const float s_fg_next = blend(s_fg, s_bg, take);
    s_fg_[b] = s_fg_next;
    s_bg_[b] = blend(s_bg, s_fg_next, back);

    // The better filter's error and the suppressor's powers.
    const float out_r = blend(err_fr, err_br, take), out_i = blend(err_fi, err_bi, take);
    const float echo_r = blend(ef_r, eb_r, take), echo_i = blend(ef_i, eb_i, take);
    const float e_pow = out_r * out_r + out_i * out_i;
    s_err_[b] = s_err_[b] * ps_keep + e_pow * ps_new;
    s_echo_[b] = s_echo_[b] * ps_keep + (echo_r * echo_r + echo_i * echo_i) * ps_new;
    e_pow_[b] = e_pow;
    const float y_pow = yr * yr + yi * yi;
    mic_power += y_pow;
    err_power += s_err_[b];
    // The near talker's share: the mic's power in bins whose error far exceeds
    // the echo estimate.
    const float s_mic = s_mic_[b] * ps_keep + y_pow * ps_new;
    s_mic_[b] = s_mic;
    const float exceeds =
        clip((s_err_[b] / (s_echo_[b] + kEps) - p.near_excess) / p.near_excess, 0.0f, 1.0f);
    exceeding += s_mic * exceeds;
    mic_total += s_mic;
  }

  // Whether the hold is armed: the call has cancelled well, the mic's coupling
  // to the far end has not jumped, and the background filter is learning a path
  // the foreground lacks (a near talker does neither of the last two).
  mic_sum_ = mic_sum_ * ps_keep + mic_power * ps_new;
  const float erle = mic_sum_ / (err_power + 1e-6f);
  const float faded_best = best_ * p.best_decay;
  best_ = faded_best + std::max(erle - faded_best, 0.0f);
  far_sum_ = far_sum_ * ps_keep + ref_mean * static_cast<float>(B) * ps_new;
  const float coupling = mic_sum_ / (far_sum_ + 1e-6f);
  const float cancelling = clip(erle / p.arm_erle - 1.0f, 0.0f, 1.0f);
  coupling_ref_ = coupling_ref_ + (coupling - coupling_ref_) * (cancelling * couple_new);
  // A moved path is one the background filter learns: its error falls below the
  // foreground's. Against a near talker it learns nothing and falls behind.
  const float bg_over_fg = bg_total / (fg_total + kEps);
  const float learn_now = clip((1.0f - bg_over_fg) * p.learn_gain, 0.0f, 1.0f);
  const float faded_learn = learn_ * p.learn_decay;
  learn_ = faded_learn + std::max(learn_now - faded_learn, 0.0f);
  const float armed = clip(best_ / p.arm_erle - 1.0f, 0.0f, 1.0f) *
                      clip(p.couple_gate - coupling / (coupling_ref_ + 1e-9f), 0.0f, 1.0f) *
                      ((1.0f - p.learn_share) + learn_ * p.learn_share);

  // In the call's first second the taps know little yet: the echo is taken to be
  // at least the far end's recent power times the mic's coupling to it, fading
  // out as the taps learn.
  const float early = p.early * (1.0f - hops_ / p.boost_hops) * coupling;
  // Double talk: the background filter falls behind the foreground (it adapts to
  // what the far end does not explain); the residual estimate gives way there, so
  // the near talker is not taken for residual echo.
  const float dt_now = clip((bg_over_fg - (1.0f + p.dt_margin)) * p.dt_gain, 0.0f, 1.0f);
  const float faded_dt = double_talk_ * p.dt_decay;
  double_talk_ = faded_dt + std::max(dt_now - faded_dt, 0.0f);
  // The near talker: after the first second, bins whose error far exceeds the
  // echo estimate carry much of the mic's power, and the background filter does
  // not learn what they hold (a moved path it would).
  const float after_start = clip(hops_ - (p.boost_hops - 1.0f), 0.0f, 1.0f);
  const float near_now = clip(exceeding / (mic_total + kEps) * p.near_gain, 0.0f, 1.0f) *
                         after_start * (1.0f - learn_);
  const float faded_near = near_ * p.near_decay;
  near_ = faded_near + std::max(near_now - faded_near, 0.0f);
  const float hold_armed = armed * (1.0f - near_);
  const float talk = double_talk_ + std::max(near_ - double_talk_, 0.0f);
  const float give_way = 1.0f - talk * p.dt_share;
  for (std::size_t b = 0; b < B; ++b) {
    const float s_err = s_err_[b], s_echo = s_echo_[b];
    // The residual estimate holds the echo's recent peak, so a moved path (a
    // longer lag or tail than the taps know yet) stays covered while they learn.
    const float faded = s_peak_[b] * p.hold;
    const float peak = faded + std::max(s_echo - faded, 0.0f);
    s_peak_[b] = peak;
    // Not where the error is far above the held peak: that is the near talker.
    const float near_gate = clip(peak * p.hold_gate / (s_err + kEps) - 1.0f, 0.0f, 1.0f);
    const float hold = s_echo + (peak - s_echo) * (near_gate * hold_armed * p.hold_share);
    const float held = (hold + std::max(early * far_span_[b] - hold, 0.0f)) * give_way;
    const float g = clip(1.0f - (held * residual_share) / (s_err + kEps), p.floor, 1.0f);
    const float yr = mic[b], yi = mic[B + b];
    const float y_pow = yr * yr + yi * yi;
    const float lin = std::sqrt(clip(e_pow_[b] / (y_pow + kEps), 1e-12f, 1.0f));
    const float mask = clip(lin * g, 0.0f, 1.0f);
    out[b] = yr * mask;
    out[B + b] = yi * mask;
  }
}

}  // namespace sonvex_audio::dsp
