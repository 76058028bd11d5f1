"""The echo stage's framing in numpy, as the product runs it: 960-point frames
every 480 samples, a square-root Hann window, planar half spectra, overlap-add
with the window's squared sum."""
import numpy as np

from graph import BINS, DEFAULTS, run_hop, zero_states

FRAME, HOP = 960, 480
WINDOW = np.sqrt(np.maximum(0.0, 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(FRAME) / (FRAME - 1)))
                 ).astype(np.float32)


def planar(frame):
    spec = np.fft.fft(frame * WINDOW)[:BINS]
    return np.concatenate([spec.real, spec.imag]).astype(np.float32).reshape(1, 2, BINS)


def unplanar(values):
    half = values[0, 0] + 1j * values[0, 1]
    full = np.concatenate([half, np.conj(half[-2:0:-1])])
    return (np.fft.ifft(full).real * WINDOW).astype(np.float32)


def run(mic, far, params=DEFAULTS, hop_fn=None):
    """Cleans mic against far (same length, a multiple of 480)."""
    hop_fn = hop_fn or (lambda m, f, s: run_hop(m, f, s, params))
    states = zero_states()
    prev_m = np.zeros(HOP, np.float32)
    prev_f = np.zeros(HOP, np.float32)
    out = np.zeros(FRAME, np.float32)
    weight = np.zeros(FRAME, np.float32)
    result = np.zeros(len(mic), np.float32)
    for at in range(0, len(mic) - HOP + 1, HOP):
        h, f = mic[at:at + HOP], far[at:at + HOP]
        mspec = planar(np.concatenate([prev_m, h]))
        fspec = planar(np.concatenate([prev_f, f]))
        prev_m, prev_f = h, f
        masked, states = hop_fn(mspec, fspec, states)
        out += unplanar(masked)
        weight += WINDOW ** 2
        w = weight[:HOP]
        result[at:at + HOP] = np.where(w > 1e-6, out[:HOP] / np.maximum(w, 1e-6), out[:HOP])
        out = np.concatenate([out[HOP:], np.zeros(HOP, np.float32)])
        weight = np.concatenate([weight[HOP:], np.zeros(HOP, np.float32)])
    return result
