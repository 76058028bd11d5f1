"""Echo material made here from a seed, on top of synth_data's speech: synthetic
room responses, a mild loudspeaker nonlinearity, the lag between what the
speakers played and what the phone heard, and the four situations the echo
model meets (far end alone, double talk, near end alone, silence; and double talk that starts
once the canceller has learned the room).

  rng = np.random.default_rng(3)
  case = example(rng, 4.0)           # dict of far, mic, near, echo
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth_data  # noqa: E402

RATE = synth_data.RATE
LATE_START = 2.5  # s: in "late" clips the near end starts talking here


def room_response(rng, rt60, seconds=None):
    """A direct path, then exponentially decaying diffuse noise with the given
    reverberation time (60 dB of decay), gently low-passed, unit energy."""
    seconds = seconds or min(rt60, 0.6)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    tail = rng.standard_normal(n) * np.exp(-6.9078 * t / rt60) * 0.3
    tail[: int(rng.uniform(0.001, 0.004) * RATE)] = 0.0
    kernel = np.hanning(9)
    tail = np.convolve(tail, kernel / kernel.sum(), mode="same")
    tail[0] = 1.0
    return (tail / np.sqrt(np.sum(tail ** 2))).astype(np.float32)


def held_out_room(rng, rt60):
    """A room of another make than room_response's, for measuring only (no fit or
    training run uses it): a gap of 0.5-3 ms, 6 to 12 discrete early reflections in the
    first 30 ms, then a diffuse tail whose highs decay twice as fast as its lows."""
    n = int(min(rt60, 0.6) * RATE)
    t = np.arange(n) / RATE
    white = rng.standard_normal(n)
    low = np.fft.irfft(np.fft.rfft(white) / (1 + (np.fft.rfftfreq(n, 1 / RATE) / 1500) ** 2), n)
    tail = (low * np.exp(-6.9078 * t / rt60) + (white - low) * np.exp(-6.9078 * t / (0.5 * rt60)))
    tail *= 0.25 * np.clip(t / 0.03, 0.0, 1.0)
    h = np.zeros(n)
    gap = int(rng.uniform(0.0005, 0.003) * RATE)
    h[0] = 1.0
    for _ in range(int(rng.integers(6, 13))):
        at = int(rng.uniform(0.002, 0.03) * RATE)
        h[at] += float(rng.choice([-1, 1])) * rng.uniform(0.2, 0.7) * np.exp(-at / RATE / 0.02)
    h[gap:] += tail[:n - gap]
    return (h / np.sqrt(np.sum(h ** 2))).astype(np.float32)


def loudspeaker(x, drive):
    """A mild saturation; drive 0 leaves the signal linear."""
    if drive <= 0:
        return x.astype(np.float32)
    return (np.tanh(drive * x) / drive).astype(np.float32)


def echo_of(far, h, lag_s, gain, drive=0.0):
    """What a phone beside the speakers hears of `far`, lag_s later."""
    y = np.convolve(loudspeaker(far, drive), h)[: far.size] * gain
    lag = int(lag_s * RATE)
    return np.concatenate([np.zeros(lag, np.float32), y[: far.size - lag]]).astype(np.float32)


def jittered(x, rng, max_shift_s=0.02):
    """x as the loopback road delivers it: every 0.3 to 1.5 s its delay steps to a
    new value of 0 to max_shift_s (zeros padded in when it grows, samples dropped
    when it shrinks), as a reference ring does that runs dry and then trims its
    backlog."""
    out = np.zeros_like(x)
    at, delay = 0, 0
    while at < x.size:
        span = int(rng.uniform(0.3, 1.5) * RATE)
        end = min(x.size, at + span)
        src = np.arange(at, end) - delay
        ok = src >= 0
        out[at:end][ok] = x[src[ok]]
        at = end
        delay = int(rng.uniform(0.0, max_shift_s) * RATE)
    return out


def example(rng, seconds, situation=None):
    """One clip: far-end speech, its echo (RT60 0.2-0.8 s, lag 0-300 ms, echo
    gain -20 to 0 dB, sometimes a driven loudspeaker) and near-end speech by
    situation: "far" (echo only), "double" (both), "near" (near end, silent
    far end), "late" (double talk from LATE_START on, the far end alone before). Half the clips hand the stage the reference through the
    loopback road's stepping delay (jittered)."""
    situation = situation or str(rng.choice(["far", "double", "double", "near"]))
    n = int(seconds * RATE) // 480 * 480
    far = synth_data.speech(rng, n / RATE)[:n]
    near = synth_data.speech(rng, n / RATE)[:n] * float(rng.uniform(0.3, 1.0))
    h = room_response(rng, float(rng.uniform(0.2, 0.8)))
    drive = float(rng.choice([0.0, rng.uniform(1.0, 3.0)]))
    echo = echo_of(far, h, float(rng.uniform(0.0, 0.3)), float(10 ** (rng.uniform(-20, 0) / 20)),
                   drive)
    if rng.uniform() < 0.5:
        far = jittered(far, rng)
    if situation == "far":
        near = np.zeros(n, np.float32)
    elif situation == "near":
        far = np.zeros(n, np.float32)
        echo = np.zeros(n, np.float32)
    elif situation == "late":
        near[: min(n, int(LATE_START * RATE))] = 0.0
    return {"far": far, "near": near.astype(np.float32), "echo": echo, "mic": echo + near,
            "situation": situation}


def held_out_example(rng, seconds, situation, late_start=LATE_START):
    """One clip of the held-out material, for measuring only: far and near talkers of
    synth_data's held-out voice family (a new talker each sentence, levels moving within
    synth_data.HELD_OUT_LEVELS), a held_out_room() of RT60 0.2-0.6 s at a lag of 20-120
    ms; situations as example()'s, "late" double talk from late_start on."""
    n = int(seconds * RATE) // 480 * 480
    far = synth_data.held_out_speech(rng, n / RATE)[:n]
    near = synth_data.held_out_speech(rng, n / RATE)[:n]
    h = held_out_room(rng, float(rng.uniform(0.2, 0.6)))
    drive = float(rng.choice([0.0, rng.uniform(1.0, 3.0)]))
    echo = echo_of(far, h, float(rng.uniform(0.02, 0.12)),
                   float(10 ** (rng.uniform(-6, 6) / 20)), drive)
    if rng.uniform() < 0.5:
        far = jittered(far, rng)
    if situation == "far":
        near = np.zeros(n, np.float32)
    elif situation == "near":
        far = np.zeros(n, np.float32)
        echo = np.zeros(n, np.float32)
    elif situation == "late":
        near[: min(n, int(late_start * RATE))] = 0.0
    return {"far": far, "near": near.astype(np.float32), "echo": echo, "mic": echo + near,
            "situation": situation}
