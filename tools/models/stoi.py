"""Short-time objective intelligibility (STOI) of a processed signal against its clean
reference, in numpy, after the published algorithm:

  - both signals at 10 kHz; 256-sample Hann frames with hop 128
  - frames where the clean signal is more than 40 dB below its loudest frame are dropped
    (both signals, rebuilt by overlap-add)
  - 512-point spectra grouped into 15 third-octave bands from 150 Hz
  - in every run of 30 frames (384 ms) and every band, the processed envelope is scaled to
    the clean one's energy and clipped at 15 dB above it, then correlated with it
  - the score is the mean correlation, about 0.4 for unintelligible and 1 for clean speech

  stoi(clean, processed, rate)
"""
import functools

import numpy as np

FS = 10000
FRAME, HOP, FFT = 256, 128, 512
BANDS, LOWEST = 15, 150.0
SEGMENT = 30
DYNAMIC_RANGE = 40.0
CLIP = 1.0 + 10 ** (15.0 / 20.0)


def _resample(x, rate):
    if rate == FS:
        return np.asarray(x, np.float64)
    n_out = int(round(x.size * FS / rate))
    spec = np.fft.rfft(np.asarray(x, np.float64))[:n_out // 2 + 1]
    return np.fft.irfft(spec, n_out) * (n_out / x.size)


def _window():
    return np.hanning(FRAME + 2)[1:-1]


def _frames(x):
    count = 1 + (x.size - FRAME) // HOP
    index = np.arange(FRAME)[None, :] + HOP * np.arange(count)[:, None]
    return x[index] * _window()


def _drop_silence(x, y):
    fx, fy = _frames(x), _frames(y)
    energy = 20 * np.log10(np.linalg.norm(fx, axis=1) + np.finfo(float).eps)
    keep = energy > energy.max() - DYNAMIC_RANGE
    fx, fy = fx[keep], fy[keep]
    n = (fx.shape[0] - 1) * HOP + FRAME
    out_x, out_y = np.zeros(n), np.zeros(n)
    for i in range(fx.shape[0]):
        out_x[i * HOP:i * HOP + FRAME] += fx[i]
        out_y[i * HOP:i * HOP + FRAME] += fy[i]
    return out_x, out_y


@functools.lru_cache(maxsize=None)
def _third_octaves():
    """[15, 257] 0/1 matrix of the FFT bins in each band."""
    f = np.linspace(0, FS, FFT + 1)[:FFT // 2 + 1]
    centre = LOWEST * 2.0 ** (np.arange(BANDS) / 3.0)
    edges_lo, edges_hi = centre * 2.0 ** (-1 / 6), centre * 2.0 ** (1 / 6)
    m = np.zeros((BANDS, f.size))
    for j in range(BANDS):
        lo = int(np.argmin(np.abs(f - edges_lo[j])))
        hi = int(np.argmin(np.abs(f - edges_hi[j])))
        m[j, lo:hi] = 1.0
    return m


def _envelopes(x):
    spec = np.fft.rfft(_frames(x), FFT, axis=1)
    return np.sqrt(_third_octaves() @ (np.abs(spec) ** 2).T)  # [bands, frames]


def stoi(clean, processed, rate):
    """STOI of processed against clean (equal lengths, both at rate Hz); nan when fewer
    than 30 speech frames remain."""
    x, y = _resample(clean, rate), _resample(processed, rate)
    n = min(x.size, y.size)
    x, y = _drop_silence(x[:n], y[:n])
    if x.size < FRAME:
        return float("nan")
    ex, ey = _envelopes(x), _envelopes(y)
    count = ex.shape[1] - SEGMENT + 1
    if count < 1:
        return float("nan")
    index = np.arange(SEGMENT)[None, :] + np.arange(count)[:, None]
    sx, sy = ex[:, index], ey[:, index]  # [bands, segments, 30]
    eps = np.finfo(float).eps
    scale = np.linalg.norm(sx, axis=2, keepdims=True) / (np.linalg.norm(sy, axis=2,
                                                                        keepdims=True) + eps)
    sy = np.minimum(sy * scale, sx * CLIP)
    sx = sx - sx.mean(axis=2, keepdims=True)
    sy = sy - sy.mean(axis=2, keepdims=True)
    corr = (sx * sy).sum(axis=2) / (np.linalg.norm(sx, axis=2) * np.linalg.norm(sy, axis=2)
                                    + eps)
    return float(corr.mean())
