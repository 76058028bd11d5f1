"""The echo model's graph, written once for two back ends.

forward() describes one 10 ms hop in a small operator vocabulary. NumpyOps
evaluates it (the reference the blob is checked against, and the tuning and
data tools' fast path); GraphOps emits the same steps as QOVT operators.

The model is a frequency-domain echo canceller: per bin, a K-tap filter over the
reference's recent spectra (a background filter adapting every hop by
proportionate NLMS, a foreground filter that takes the background's taps only
where they predict the echo better, and the background reset where double talk
drove it off), then a residual-echo suppressor. Output 0 is the microphone
spectrum times the mask min(1, |E| / |Y|) * g, where E is the filtered error and
g removes the echo the linear filter left. Once the call has cancelled well, the
suppressor's echo estimate holds its recent peak, so an echo path that moves
stays covered while the filter learns it; a jump in the mic's coupling to the
far end (a near talker) disarms the hold. So do bins whose error far exceeds the
echo estimate where they carry much of the mic's power and the background filter
is not learning them: a near talker, whom the residual estimate then gives way to.
"""
import numpy as np

BINS = 481
TAPS = 48  # 480 ms: lags up to 300 ms plus the start of the room's tail

STATE_SHAPES = [
    [1, 135680], [1, 248], [1, 135680], [1, 248], [1, 336], [1, 13440], [1, 496], [1, 7680],
    [1, 1, 1, 320], [1, 1, 1, 320], [1, 1, 1, 320], [1, 1, 1, 320],
]
# Where each state's next value is written among the 14 outputs.
STATE_OUTPUTS = [1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13]

# Per-bin running values kept in the `inter` state, in this order.
STATS = ["s_fg", "s_bg", "s_err", "s_echo"]
# After them, one value: the hops run so far, counted up to boost_hops; then per
# bin the held peak of the echo estimate's power; then six values: the smoothed
# mic power over all bins, the best mic-to-error ratio, the smoothed far-end
# power, the mic's coupling to the far end while the filter cancelled, how much
# better the background filter has lately predicted than the foreground, and how
# much worse (double talk); then the near talker's recent share, and per bin the
# smoothed mic power.
SCALARS_AT = (len(STATS) + 1) * BINS + 1
MIC_AT = SCALARS_AT + 7

DEFAULTS = {
    "mu": 0.5,          # background step size
    "alpha": 0.0,       # proportionate mix: -1 plain NLMS, towards 1 sparse
    "delta": 1e-3,      # step regulariser, absolute
    "delta_rel": 0.05,  # and relative to the mean reference power
    "smooth": 0.8,      # error power smoothing of the filter comparison
    "post_smooth": 0.5,  # smoothing of the suppressor's powers
    "leak": 0.08,       # the residual echo as a fraction of the estimated echo power
    "over": 2.0,        # suppressor over-subtraction
    "floor": 0.003,     # lowest suppressor gain
    "boost": 0.0,       # start-up step: (1 + boost) x mu at the first hop, falling to mu
    "boost_hops": 100,  # over this many hops
    "hold": 0.95,       # the suppressor's echo power peak falls by this factor per hop
    "hold_share": 1.0,  # and counts this much between the smoothed power and the peak
    "hold_gate": 8.0,   # where the error stays below this many times the peak
    "arm_erle": 8.0,    # armed once the mic-to-error power ratio reached this (twice: fully)
    "best_decay": 0.995,  # the best ratio's fall per hop
    "couple_gate": 3.0,  # disarmed as the mic/far coupling reaches this many times its own
    "couple_smooth": 0.9,  # smoothing of that reference coupling while cancelling
    # The hold also needs the background filter to be learning what the foreground
    # lacks (its error over all bins below the foreground's, fully at 1 / learn_gain
    # below; the best of that falls by learn_decay per hop): a moved echo path is
    # learnable, a near talker is not. learn_share 0 leaves this out.
    "learn_share": 0.0,
    "learn_gain": 5.0,
    "learn_decay": 0.6,
    # Over the first boost_hops the residual estimate is at least early x the mic's
    # coupling to the far end x the far end's mean power over the taps, fading from
    # early to 0 while the taps learn the room; 0 leaves it out.
    "early": 0.0,
    # Double talk, where the background's error over all bins exceeds the
    # foreground's by more than dt_margin (fully dt_gain^-1 beyond; the worst of it
    # falls by dt_decay per hop): the residual estimate is lowered by dt_share.
    "dt_share": 0.0,
    "dt_gain": 3.0,
    "dt_margin": 0.5,
    "dt_decay": 0.9,
    # The near talker, once the call's first boost_hops are over: the share of the
    # mic's power (over all bins) in bins whose error exceeds near_excess x the
    # echo estimate (fully at twice that), times near_gain, while the background
    # filter is not learning a moved path (its worst falls by near_decay per hop).
    # It disarms the hold and lets the residual estimate give way as double talk
    # does; near_gain 0 leaves it out.
    "near_excess": 4.0,
    "near_gain": 0.0,
    "near_decay": 0.9,
}

EPS = 1e-10


def forward(o, mic, far, states, p):
    """One hop. mic, far: [1, 2, 481]; states: the twelve state tensors.
    Returns the 14 outputs in graph order."""
    K, B = TAPS, BINS
    n = B * K
    big_a, _, big_b, _, _, _, _, inter, rp1, _, mp1, _ = states

    yr = o.view(o.slice(mic, 1, 0, 1), [B, 1])
    yi = o.view(o.slice(mic, 1, 1, 2), [B, 1])
    xr = o.view(o.slice(far, 1, 0, 1), [B, 1])
    xi = o.view(o.slice(far, 1, 1, 2), [B, 1])

    def part(state, k, count=n, dims=(B, K)):
        return o.view(o.slice(state, 1, k * count, (k + 1) * count), list(dims))

    hr_old, hi_old = part(big_a, 0), part(big_a, 1)
    fr, fi = part(big_a, 2), part(big_a, 3)
    br, bi = part(big_b, 0), part(big_b, 1)
    stat = {name: part(inter, j, B, (B, 1)) for j, name in enumerate(STATS)}
    hops_old = o.slice(inter, 1, len(STATS) * B, len(STATS) * B + 1)  # [1, 1]
    peak_old = o.view(
        o.slice(inter, 1, len(STATS) * B + 1, (len(STATS) + 1) * B + 1), [B, 1])
    hops = o.clip(o.add(hops_old, o.const(1.0)), 0.0, float(p["boost_hops"]))
    boost = o.add(o.const(1.0), o.mul(o.sub(o.const(1.0), o.div(hops, o.const(p["boost_hops"]))),
                                      o.const(p["boost"])))

    # The newest reference spectrum becomes tap 0.
    hr = o.concat([xr, o.slice(hr_old, 1, 0, K - 1)], 1)
    hi = o.concat([xi, o.slice(hi_old, 1, 0, K - 1)], 1)

    def estimate(wr, wi):
        er = o.sub(o.mul(hr, wr), o.mul(hi, wi))
        ei = o.add(o.mul(hr, wi), o.mul(hi, wr))
        return o.mul(o.mean(er, 1), o.const(K)), o.mul(o.mean(ei, 1), o.const(K))

    def power(a, b):
        return o.add(o.mul(a, a), o.mul(b, b))

    # Echo estimates and errors of both filters.
    efr, efi = estimate(fr, fi)
    ebr, ebi = estimate(br, bi)
    err_fr, err_fi = o.sub(yr, efr), o.sub(yi, efi)
    err_br, err_bi = o.sub(yr, ebr), o.sub(yi, ebi)

    # Background update: proportionate NLMS over the taps.
    x_pow = power(hr, hi)
    mag = o.sqrt(o.clip_min(power(br, bi), 1e-20))
    l1 = o.mul(o.mean(mag, 1), o.const(K))
    prop = o.add(o.const((1 - p["alpha"]) / (2 * K)),
                 o.div(o.mul(mag, o.const((1 + p["alpha"]) / 2)), o.add(l1, o.const(1e-6))))
    ref_mean = o.mean(o.view(o.mean(x_pow, 1), [1, B]), 1)  # scalar-like [1]
    norm = o.add(o.mul(o.mean(o.mul(prop, x_pow), 1), o.const(K)),
                 o.add(o.const(p["delta"]), o.mul(ref_mean, o.const(p["delta_rel"]))))
    step = o.div(o.mul(o.const(p["mu"]), o.view(boost, [1])), norm)
    gr = o.add(o.mul(hr, err_br), o.mul(hi, err_bi))
    gi = o.sub(o.mul(hr, err_bi), o.mul(hi, err_br))
    scale = o.mul(prop, step)
    br_new = o.add(br, o.mul(scale, gr))
    bi_new = o.add(bi, o.mul(scale, gi))

    # Which filter predicts better, per bin.
    a = p["smooth"]
    s_fg = o.add(o.mul(stat["s_fg"], o.const(a)), o.mul(power(err_fr, err_fi), o.const(1 - a)))
    s_bg = o.add(o.mul(stat["s_bg"], o.const(a)), o.mul(power(err_br, err_bi), o.const(1 - a)))
    ratio = o.div(s_bg, o.add(s_fg, o.const(EPS)))
    take = o.clip(o.mul(o.sub(o.const(0.7), ratio), o.const(5.0)), 0.0, 1.0)  # bg clearly better
    back = o.clip(o.sub(ratio, o.const(4.0)), 0.0, 1.0)  # bg far worse: restart it from fg

    def blend(x, y, c):
        return o.add(x, o.mul(c, o.sub(y, x)))

    fr_new, fi_new = blend(fr, br_new, take), blend(fi, bi_new, take)
    s_fg_new = blend(s_fg, s_bg, take)
    br_next, bi_next = blend(br_new, fr_new, back), blend(bi_new, fi_new, back)
    s_bg_new = blend(s_bg, s_fg_new, back)

    # The error of the better filter this hop.
    out_r, out_i = blend(err_fr, err_br, take), blend(err_fi, err_bi, take)
    echo_r, echo_i = blend(efr, ebr, take), blend(efi, ebi, take)

    # Residual echo suppression.
    ps = p["post_smooth"]
    e_pow = power(out_r, out_i)
    s_err = o.add(o.mul(stat["s_err"], o.const(ps)), o.mul(e_pow, o.const(1 - ps)))
    s_echo = o.add(o.mul(stat["s_echo"], o.const(ps)),
                   o.mul(power(echo_r, echo_i), o.const(1 - ps)))
    # The residual estimate holds the echo's recent peak: when the path moves (a
    # longer lag, a longer tail) the filter's estimate comes too early and too
    # short, and the held peak still covers the echo while the filter learns.
    faded = o.mul(peak_old, o.const(p["hold"]))
    peak = o.add(faded, o.clip_min(o.sub(s_echo, faded), 0.0))
    # Not where the error is far above the held peak: that is the near talker, whom
    # the hold would suppress.
    near_gate = o.clip(o.sub(o.div(o.mul(peak, o.const(p["hold_gate"])),
                                   o.add(s_err, o.const(EPS))), o.const(1.0)), 0.0, 1.0)

    # The hold is armed only in a call whose filter has cancelled well: by the best
    # ratio of mic to error power over all bins (fading), and not while the mic's
    # coupling to the far end jumps above what it was while the filter cancelled
    # (a near talker adds to the mic what the far end does not explain).
    def total(x):
        return o.mul(o.mean(o.view(x, [1, B]), 1), o.const(B))

    def scalar(j):
        return o.slice(inter, 1, SCALARS_AT + j, SCALARS_AT + j + 1)  # [1, 1]

    mic_sum = o.add(o.mul(scalar(0), o.const(ps)), o.mul(total(power(yr, yi)), o.const(1 - ps)))
    erle = o.div(mic_sum, o.add(total(s_err), o.const(1e-6)))
    faded_best = o.mul(scalar(1), o.const(p["best_decay"]))
    best = o.add(faded_best, o.clip_min(o.sub(erle, faded_best), 0.0))
    armed = o.clip(o.sub(o.div(best, o.const(p["arm_erle"])), o.const(1.0)), 0.0, 1.0)
    far_sum = o.add(o.mul(scalar(2), o.const(ps)),
                    o.mul(total(o.mean(x_pow, 1)), o.const(1 - ps)))
    coupling = o.div(mic_sum, o.add(far_sum, o.const(1e-6)))
    # The reference coupling is learned only while the filter cancels well, when
    # the mic is mostly echo.
    cancelling = o.clip(o.sub(o.div(erle, o.const(p["arm_erle"])), o.const(1.0)), 0.0, 1.0)
    rate = o.mul(cancelling, o.const(1.0 - p["couple_smooth"]))
    cref = o.add(scalar(3), o.mul(o.sub(coupling, scalar(3)), rate))
    steady = o.clip(o.sub(o.const(p["couple_gate"]), o.div(coupling, o.add(cref, o.const(1e-9)))),
                    0.0, 1.0)
    armed = o.mul(armed, steady)
    # A moved path is one the background filter learns: its error falls below the
    # foreground's. Against a near talker it learns nothing and falls behind.
    bg_over_fg = o.div(total(s_bg), o.add(total(s_fg), o.const(EPS)))
    learn_now = o.clip(o.mul(o.sub(o.const(1.0), bg_over_fg),
                             o.const(p["learn_gain"])), 0.0, 1.0)
    faded_learn = o.mul(scalar(4), o.const(p["learn_decay"]))
    learn = o.add(faded_learn, o.clip_min(o.sub(learn_now, faded_learn), 0.0))
    armed = o.mul(armed, o.add(o.const(1.0 - p["learn_share"]),
                               o.mul(learn, o.const(p["learn_share"]))))
    # The near talker: after the first second, where the error far exceeds the
    # echo estimate in bins that carry much of the mic's power, and the background
    # filter does not learn it (a moved path it does learn), someone talks.
    s_mic = o.add(o.mul(o.view(o.slice(inter, 1, MIC_AT, MIC_AT + B), [B, 1]), o.const(ps)),
                  o.mul(power(yr, yi), o.const(1 - ps)))
    exceeds = o.clip(o.div(o.sub(o.div(s_err, o.add(s_echo, o.const(EPS))),
                                 o.const(p["near_excess"])), o.const(p["near_excess"])),
                     0.0, 1.0)
    share = o.div(total(o.mul(s_mic, exceeds)), o.add(total(s_mic), o.const(EPS)))
    after = o.clip(o.sub(hops, o.const(p["boost_hops"] - 1.0)), 0.0, 1.0)
    near_now = o.mul(o.mul(o.clip(o.mul(share, o.const(p["near_gain"])), 0.0, 1.0), after),
                     o.sub(o.const(1.0), learn))
    faded_near = o.mul(scalar(6), o.const(p["near_decay"]))
    near = o.add(faded_near, o.clip_min(o.sub(near_now, faded_near), 0.0))
    held = o.add(s_echo, o.mul(o.sub(peak, s_echo),
                               o.mul(o.mul(near_gate, o.mul(armed, o.sub(o.const(1.0), near))),
                                     o.const(p["hold_share"]))))
    # The call's first second: the taps know little yet, so the echo is taken to
    # be at least the far end's recent power times the mic's coupling to it.
    fading = o.mul(o.sub(o.const(1.0), o.div(hops, o.const(p["boost_hops"]))),
                   o.const(p["early"]))
    early = o.mul(o.mul(o.mean(x_pow, 1), coupling), fading)
    held = o.add(held, o.clip_min(o.sub(early, held), 0.0))
    # Double talk: the background filter falls behind the foreground (it adapts to
    # what the far end does not explain); the residual estimate gives way by
    # dt_share there, so the near talker is not taken for residual echo.
    dt_now = o.clip(o.mul(o.sub(bg_over_fg, o.const(1.0 + p["dt_margin"])),
                          o.const(p["dt_gain"])), 0.0, 1.0)
    faded_dt = o.mul(scalar(5), o.const(p["dt_decay"]))
    dt = o.add(faded_dt, o.clip_min(o.sub(dt_now, faded_dt), 0.0))
    talk = o.add(dt, o.clip_min(o.sub(near, dt), 0.0))
    held = o.mul(held, o.sub(o.const(1.0), o.mul(talk, o.const(p["dt_share"]))))
    residual = o.mul(held, o.const(p["leak"] * p["over"]))
    g = o.clip(o.sub(o.const(1.0), o.div(residual, o.add(s_err, o.const(EPS)))), p["floor"], 1.0)
    y_pow = power(yr, yi)
    lin = o.sqrt(o.clip(o.div(e_pow, o.add(y_pow, o.const(EPS))), 1e-12, 1.0))
    mask = o.clip(o.mul(lin, g), 0.0, 1.0)
    cleaned = o.mul(mic, o.view(mask, [1, 1, B]))

    def flat(x, count):
        return o.view(x, [1, count])

    def refill(state, parts, size):
        used = sum(c for _, c in parts)
        pieces = [flat(x, c) for x, c in parts]
        if used < size:
            pieces.append(o.slice(state, 1, used, size))
        return o.concat(pieces, 1)

    big_a_new = refill(big_a, [(hr, n), (hi, n), (fr_new, n), (fi_new, n)], 135680)
    big_b_new = refill(big_b, [(br_next, n), (bi_next, n)], 135680)
    inter_new = refill(inter, [(s_fg_new, B), (s_bg_new, B), (s_err, B), (s_echo, B), (hops, 1),
                               (peak, B), (mic_sum, 1), (best, 1), (far_sum, 1), (cref, 1),
                               (learn, 1), (dt, 1), (near, 1), (s_mic, B)], 7680)

    outs = [None] * 14
    outs[0] = cleaned
    outs[1] = big_a_new
    outs[3] = big_b_new
    outs[5] = o.empty()
    outs[9] = inter_new
    # Unused states pass through; the previous-hop pairs shift prev1 into prev2.
    for k, src in ((2, 3), (4, 5), (6, 6), (7, 7), (8, 8), (10, 10), (12, 12)):
        outs[k] = o.copy(states[src - 2])
    outs[11] = o.copy(rp1)
    outs[13] = o.copy(mp1)
    return outs


class NumpyOps:
    """Evaluates forward() in float32 like the engine's kernels."""

    f = np.float32

    def view(self, x, dims):
        return x.reshape(dims)

    def slice(self, x, axis, start, end):
        idx = [slice(None)] * x.ndim
        idx[axis] = slice(start, end)
        return x[tuple(idx)]

    def concat(self, xs, axis):
        return np.concatenate(xs, axis=axis)

    def const(self, v):
        return np.asarray(v, dtype=self.f).reshape([1])

    def add(self, a, b):
        return (a + b).astype(self.f)

    def sub(self, a, b):
        return (a - b).astype(self.f)

    def mul(self, a, b):
        return (a * b).astype(self.f)

    def div(self, a, b):
        return (a / b).astype(self.f)

    def sqrt(self, a):
        return np.sqrt(a).astype(self.f)

    def clip(self, a, lo, hi):
        return np.clip(a, self.f(lo), self.f(hi)).astype(self.f)

    def clip_min(self, a, lo):
        return np.maximum(a, self.f(lo)).astype(self.f)

    def mean(self, a, axis):
        return a.mean(axis=axis, keepdims=True, dtype=self.f)

    def empty(self):
        return np.zeros([1, 0], dtype=self.f)

    def copy(self, x):
        return x.copy()


def zero_states():
    return [np.zeros(s, dtype=np.float32) for s in STATE_SHAPES]


def run_hop(mic, far, states, params=DEFAULTS):
    """mic, far: [1, 2, 481] float32. Returns (output 0, next states)."""
    outs = forward(NumpyOps(), mic, far, states, params)
    return outs[0], [outs[k] for k in STATE_OUTPUTS]
