"""The stage's analysis frames: 960-point square-root Hann, hop 480, as in C++.

Frame t is the previous hop followed by hop t (the first previous hop is zeros),
so frame t ends at sample 480 (t + 1); its spectrum is the unnormalised forward
transform, bins 0 to 480.
"""
import numpy as np
import torch

FRAME, HOP, BINS = 960, 480, 481


def window():
    i = np.arange(FRAME, dtype=np.float64)
    return np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * i / (FRAME - 1))).astype(np.float32)


def frames(x):
    """x [B, N] (N a multiple of 480) -> frames [B, N / 480, 960]."""
    x = torch.nn.functional.pad(x, (HOP, 0))
    return x.unfold(-1, FRAME, HOP)


def spectra(x):
    """x [B, N] -> spectra [B, T, 481, 2] (real, imaginary)."""
    spec = torch.fft.rfft(frames(x) * torch.from_numpy(window()), dim=-1)
    return torch.stack([spec.real, spec.imag], dim=-1)


def synthesis(spec):
    """Overlap-add of masked spectra as the stage does; output lags the input by one hop."""
    w = torch.from_numpy(window())
    h = 1.0 / float(np.sqrt(float(torch.sum(w.double() ** 2)) / HOP))
    frames_ = torch.fft.irfft(torch.complex(spec[..., 0], spec[..., 1]), n=FRAME, dim=-1) * w
    t = frames_.shape[1]
    # One fold is the whole overlap-add (a loop of slice additions back-propagates slowly).
    out = torch.nn.functional.fold(frames_.transpose(1, 2), (1, (t + 1) * HOP), (1, FRAME),
                                   stride=(1, HOP))
    return out[:, 0, 0, :t * HOP] * h


def mel_centres(count, min_gap=2):
    """count band centres in bins, mel-spaced from bin 0 to 480, at least min_gap apart."""
    mel = lambda f: 2595 * np.log10(1 + f / 700)  # noqa: E731
    hz = 700 * (10 ** (np.linspace(0, mel(24000.0), count) / 2595) - 1)
    c = np.round(hz / 50.0).astype(int)
    for i in range(1, count):
        c[i] = max(c[i], c[i - 1] + min_gap)
    if c[-1] != BINS - 1:
        raise ValueError("band centres overrun the spectrum")
    return tuple(int(v) for v in c)


def band_matrix(centres):
    """[481, bands]: triangles between neighbouring centres; every row sums to 1."""
    m = np.zeros((BINS, len(centres)), dtype=np.float32)
    for i in range(len(centres) - 1):
        a, b = centres[i], centres[i + 1]
        for k in range(a, b + 1):
            t = (k - a) / (b - a)
            m[k, i] = 1 - t
            m[k, i + 1] = t
    return m
