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
    b, t, _ = frames_.shape
    out = torch.zeros(b, (t + 1) * HOP, dtype=frames_.dtype)
    for k in range(t):
        out[:, k * HOP:k * HOP + FRAME] += frames_[:, k]
    return out[:, :t * HOP] * h
