#!/usr/bin/python3
"""The band suppressor's network: 32 band gains per 10 ms hop from one GRU.

The C++ suppressor frames the signal like the Silvane stage (960-point square-root
Hann, hop 480, samples in the 16-bit range), sums the power of each bin into 32
overlapping triangular bands, and gives the network the scaled log band energies
and their change since the previous frame. The network returns one gain in (0, 1)
per band; the suppressor interpolates them over the bins.

Blob: inputs features [1, 64] and state [1, 96]; outputs gains [1, 32] and the
next state [1, 96].

  bands.py train OUT.qov [--minutes M] [--seed S]
  bands.py init OUT.qov
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qovt_export  # noqa: E402
import stft  # noqa: E402
import trainer  # noqa: E402

# Band centres in bins (mel-spaced, at least two bins apart); mirrored in C++.
CENTRES = (0, 2, 4, 6, 8, 11, 14, 17, 21, 25, 30, 36, 42, 48, 56, 65, 74, 85, 97, 110, 126, 142,
           162, 183, 207, 234, 264, 298, 336, 379, 426, 480)
BANDS = len(CENTRES)
HIDDEN = 96
DENSE = 64
PCM_SCALE = 32767.0
FEATURE_SCALE = 0.1
GAIN_SPAN, GAIN_FLOOR = 1.0 - 2e-6, 1e-6


def band_matrix():
    """[481, 32]: bin k's share of each band; every row sums to 1."""
    m = np.zeros((stft.BINS, BANDS), dtype=np.float32)
    for i in range(BANDS - 1):
        a, b = CENTRES[i], CENTRES[i + 1]
        for k in range(a, b + 1):
            t = (k - a) / (b - a)
            m[k, i] = max(m[k, i], 1 - t) if k == a else 1 - t
            if k > a:
                m[k, i + 1] = t
    m[0, 0] = 1.0
    return m


def features(spec):
    """spec [B, T, 481, 2] (16-bit scale) -> [B, T, 64]."""
    power = (spec * spec).sum(-1)
    e = torch.log(power @ torch.from_numpy(band_matrix()) + 1.0) * FEATURE_SCALE
    prev = torch.nn.functional.pad(e, (0, 0, 1, 0))[:, :-1]
    return torch.cat([e, e - prev], dim=-1)


class BandNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc_in = torch.nn.Linear(2 * BANDS, DENSE)
        self.gru = torch.nn.GRU(DENSE, HIDDEN, batch_first=True)
        self.fc_out = torch.nn.Linear(HIDDEN, BANDS)

    def forward(self, feats):
        g, _ = self.gru(torch.relu(self.fc_in(feats)))
        return torch.sigmoid(self.fc_out(g)) * GAIN_SPAN + GAIN_FLOOR


def export(model):
    e = qovt_export.Exporter()
    feats = e.input([1, 2 * BANDS])
    state = e.input([1, HIDDEN])
    h = e.relu(e.linear(feats, model.fc_in))
    g = e.gru_step(h, model.gru, state)
    gains = e.offset(e.scale(e.sigmoid(e.linear(g, model.fc_out)), GAIN_SPAN), GAIN_FLOOR)
    e.output(gains)
    e.output(e.copy(g))
    return e


def check_export(model, e, frames=6, seed=3):
    rng = np.random.default_rng(seed)
    feats = (rng.standard_normal((1, frames, 2 * BANDS)) + 2).astype(np.float32)
    with torch.no_grad():
        want = model(torch.from_numpy(feats)).numpy()[0]
    state = np.zeros(HIDDEN, np.float32)
    worst = 0.0
    for t in range(frames):
        gains, state = e.evaluate([feats[0, t], state])
        worst = max(worst, float(np.max(np.abs(gains - want[t]))))
    if worst > 1e-5:
        raise SystemExit(f"export differs from the trained model by {worst}")
    return worst


def loss_fn(model, noisy, clean):
    noisy_spec = stft.spectra(noisy * PCM_SCALE) / PCM_SCALE
    clean_spec = stft.spectra(clean * PCM_SCALE) / PCM_SCALE
    gains = model(features(noisy_spec * PCM_SCALE))
    per_bin = gains @ torch.from_numpy(band_matrix().T)
    est = noisy_spec * per_bin[..., None]
    mag = lambda s: torch.sqrt((s * s).sum(-1) + 1e-10)  # noqa: E731
    return torch.mean((mag(est) ** 0.3 - mag(clean_spec) ** 0.3) ** 2)


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["train", "init"])
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=5.0)
    p.add_argument("--seed", type=int, default=20261217)
    a = p.parse_args(argv)
    torch.manual_seed(a.seed)
    torch.set_num_threads(3)
    model = BandNet()
    if a.mode == "train":
        started = time.time()
        trainer.train(model, loss_fn, seed=a.seed, minutes=a.minutes)
        print(f"trained in {time.time() - started:.0f} s", file=sys.stderr)
    model.eval()
    e = export(model)
    worst = check_export(model, e)
    blob = e.build()
    with open(a.out, "wb") as f:
        f.write(blob)
    print(f"{a.out}: {len(blob)} bytes, export within {worst:.2e}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
