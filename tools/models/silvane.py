#!/usr/bin/python3
"""The Silvane noise suppressor: a per-bin spectral mask with explicit memory.

Per 10 ms hop the model gets one frame's 481-bin spectrum (the stage's 960-point
square-root Hann frame) and four recurrent states, and returns the spectrum times
a mask in (0, 1) with the next states:

  state 1: a slow leaky average of the first hidden layer (first HIDDEN values)
  state 2: a fast leaky average of the first hidden layer (first HIDDEN values)
  state 3: a per-bin noise floor of the log power, less FLOOR_START (first 481)
  state 4: the log energies of 64 bands over the last CONTEXT frames, newest first

The rest of each state is carried unchanged. Features: the log power's distance
to the floor, the band energies now and in the context frames. Every recurrence
is fixed arithmetic, so training runs whole sequences as batched matrix products.

The mask's logit is a per-bin line in the distance to the floor (a Wiener-like
gain, and the network's starting point) plus the network's correction.

  silvane.py train OUT.qov [--minutes M] [--seed S] [--clips N]   train, export, check
  silvane.py init OUT.qov                                         the untrained model
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qovt_export  # noqa: E402
import stft  # noqa: E402
import trainer  # noqa: E402

BINS = stft.BINS
BANDS = 64
CONTEXT = 9
HIDDEN = 96
STATE_SIZES = (7368, 1440, 800, 4608)
# The floor starts above any level (a zero state means FLOOR_START) and falls
# fast, then rises slowly: it follows the quiet part of each bin's power.
FLOOR_UP, FLOOR_DOWN, FLOOR_START = 0.005, 0.3, 15.0
SLOW, FAST = 0.95, 0.7
FEATURE_SCALE = 0.1
MASK_SPAN, MASK_FLOOR = 1.0 - 2e-6, 1e-6
BAND_MATRIX = stft.band_matrix(stft.mel_centres(BANDS))


def leaky(x, keep):
    """y[t] = keep * y[t - 1] + (1 - keep) * x[t] over axis 1, from y[-1] = 0, as one
    product with the decay matrix (a loop of small steps trains far slower)."""
    t = torch.arange(x.shape[1])
    lag = (t[:, None] - t[None, :]).to(x.dtype)
    decay = torch.where(lag >= 0, (1 - keep) * keep ** lag.clamp(min=0), torch.zeros(()))
    return torch.einsum("ts,bsh->bth", decay, x)


class Silvane(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = torch.nn.Linear(BINS + BANDS * (CONTEXT + 1), HIDDEN)
        self.fc2 = torch.nn.Linear(3 * HIDDEN, HIDDEN)
        self.fc3 = torch.nn.Linear(HIDDEN, BINS)
        # Starts as a gain that opens about 2.5 nepers above the floor.
        self.slope = torch.nn.Parameter(torch.full((BINS,), 1.5))
        self.offset = torch.nn.Parameter(torch.full((BINS,), -3.75))
        torch.nn.init.zeros_(self.fc3.weight)
        torch.nn.init.zeros_(self.fc3.bias)

    @staticmethod
    def features(spec):
        """spec [B, T, 481, 2] -> scaled features [B, T, 481 + 64 * 10]."""
        p = (spec * spec).mean(dim=-1)
        f = torch.log(torch.clamp(p, min=1e-12))
        floor = torch.full_like(f[:, 0], FLOOR_START)
        dist = []
        for t in range(f.shape[1]):
            d = f[:, t] - floor
            floor = floor + FLOOR_UP * torch.relu(d) - FLOOR_DOWN * torch.relu(-d)
            dist.append(f[:, t] - floor)
        bands = torch.log(torch.clamp(p @ torch.from_numpy(BAND_MATRIX), min=1e-12))
        padded = torch.nn.functional.pad(bands, (0, 0, CONTEXT, 0))
        t_len = f.shape[1]
        ctx = [padded[:, CONTEXT - k:CONTEXT - k + t_len] for k in range(CONTEXT + 1)]
        return torch.cat([torch.stack(dist, dim=1)] + ctx, dim=-1) * FEATURE_SCALE

    def prior_parameters(self):
        return [self.slope, self.offset]

    def forward(self, spec):
        """Masks [B, T, 481] for spectra [B, T, 481, 2]."""
        return self.masks(self.features(spec))

    def masks(self, feats):
        h1 = torch.relu(self.fc1(feats))
        h2 = torch.relu(self.fc2(torch.cat([h1, leaky(h1, SLOW), leaky(h1, FAST)], dim=-1)))
        dist = feats[..., :BINS] / FEATURE_SCALE
        logits = self.fc3(h2) + dist * self.slope + self.offset
        return torch.sigmoid(logits) * MASK_SPAN + MASK_FLOOR


def export(model):
    e = qovt_export.Exporter()
    spec = e.input([1, BINS, 1, 2])
    states = [e.input([1, n]) for n in STATE_SIZES]
    p = e.view(e.reduce_mean(e.mul(spec, spec), 3), [1, BINS])
    f = e.log(e.clip(p, lo=1e-12))

    floor = e.offset(e.view(states[2], [1, BINS]), FLOOR_START)
    d = e.sub(f, floor)
    rise = e.scale(e.relu(d), FLOOR_UP)
    fall = e.scale(e.relu(e.sub(floor, f)), FLOOR_DOWN)
    new_floor = e.sub(e.add(floor, rise), fall)

    bands = e.log(e.clip(e.matmul_const(p, BAND_MATRIX), lo=1e-12))
    past = e.view(states[3], [1, BANDS * CONTEXT])
    dist = e.sub(f, new_floor)
    feats = e.scale(e.concat([dist, bands, past], 1), FEATURE_SCALE)

    h1 = e.relu(e.linear(feats, model.fc1))

    def average(state, keep):
        old = e.view(state, [1, HIDDEN])
        return e.add(e.scale(old, keep), e.scale(h1, 1 - keep))

    slow, fast = average(states[0], SLOW), average(states[1], FAST)
    h2 = e.relu(e.linear(e.concat([h1, slow, fast], 1), model.fc2))
    prior = e.add(e.mul(dist, e.const(model.slope.detach().numpy()[None])),
                  e.const(model.offset.detach().numpy()[None]))
    logits = e.add(e.linear(h2, model.fc3), prior)
    mask = e.offset(e.scale(e.sigmoid(logits), MASK_SPAN), MASK_FLOOR)
    e.output(e.mul(spec, e.view(mask, [1, BINS, 1, 1])))

    def carry(new, state, size):
        return e.concat([new, e.slice(state, 1, e.dims(new)[1], size)], 1)

    e.output(carry(slow, states[0], STATE_SIZES[0]))
    e.output(carry(fast, states[1], STATE_SIZES[1]))
    e.output(carry(e.offset(new_floor, -FLOOR_START), states[2], STATE_SIZES[2]))
    shifted = e.concat([bands, e.slice(states[3], 1, 0, BANDS * (CONTEXT - 1))], 1)
    e.output(carry(shifted, states[3], STATE_SIZES[3]))
    return e


def check_export(model, e, frames=6, seed=3):
    """The exported graph against the trained model on a few frames of speech."""
    rng = np.random.default_rng(seed)
    spec = rng.standard_normal((1, frames, BINS, 2)).astype(np.float32) * 3.0
    spec[0, 2] = 0.0  # a silent frame: the floors of the clips
    with torch.no_grad():
        want = model(torch.from_numpy(spec)).numpy()[0]
    states = [np.zeros(n, np.float32) for n in STATE_SIZES]
    worst = 0.0
    for t in range(frames):
        outs = e.evaluate([spec[0, t].reshape(-1)] + states)
        want_out = spec[0, t] * want[t][:, None]
        err = np.abs(outs[0].reshape(BINS, 2) - want_out) / (1.0 + np.abs(want_out))
        worst = max(worst, float(np.max(err)))
        states = outs[1:]
    if worst > 1e-4:
        raise SystemExit(f"export differs from the trained model by {worst}")
    return worst


def prepare(noisy, clean):
    """Features and the magnitudes the loss compares, once per clip."""
    spec = stft.spectra(noisy)
    mag = lambda s: torch.sqrt((s * s).sum(-1))  # noqa: E731
    return Silvane.features(spec), mag(spec) ** 0.3, mag(stft.spectra(clean)) ** 0.3


def loss_fn(model, feats, noisy_mag, clean_mag):
    """Compressed magnitudes (power 0.3) of the masked and the clean spectrum."""
    mask = model.masks(feats)
    return torch.mean((mask ** 0.3 * noisy_mag - clean_mag) ** 2)


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["train", "init"])
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=9.0)
    p.add_argument("--seed", type=int, default=20261216)
    p.add_argument("--clips", type=int, default=1200)
    p.add_argument("--threads", type=int, default=1,
                   help="torch threads (more are slower on a busy machine; at most 3 when shared)")
    p.add_argument("--resume", help="weights saved by an earlier run (its OUT.pt) to start from")
    a = p.parse_args(argv)
    return trainer.run(a, Silvane(), prepare, loss_fn, export, check_export, name="silvane",
                       crop=50)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
