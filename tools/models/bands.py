#!/usr/bin/python3
"""The band suppressor's network: 32 band gains per 10 ms hop from one GRU.

The C++ suppressor frames the signal like the Silvane stage (960-point square-root
Hann, hop 480, samples in the 16-bit range), sums the power of each bin into 32
overlapping triangular bands, and gives the network the scaled log band energies
and their change since the previous frame. The network returns one gain in (0, 1)
per band; the suppressor interpolates them over the bins. Each gain's logit is
a per-band line in the distance of the band's energy to its noise floor (a
Wiener-like gain, the starting point) plus the GRU's correction.

Blob: inputs features [1, 64] and state [1, 128]; outputs gains [1, 32] and the
next state [1, 128]. State: the GRU's hidden state (96), then the band floors
(32, less FLOOR_START), tracked like the Silvane model's per-bin floor.

  bands.py train OUT.qov [--minutes M] [--seed S]
  bands.py init OUT.qov
"""
import argparse
import os
import sys

# torch's own threads (--threads) are the parallelism; the BLAS under it must not start
# threads of its own, which spin against each other on a busy machine (small products
# ran some 200 times slower).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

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
STATE = HIDDEN + BANDS
# Per frame, in the scaled log units of the features (nepers times FEATURE_SCALE).
# The floor starts above any level (a zero state means FLOOR_START), falls fast
# and rises slowly.
FLOOR_UP, FLOOR_DOWN, FLOOR_START = 0.0005, 0.05, 4.0


def band_matrix():
    """[481, 32]: bin k's share of each band; every row sums to 1."""
    return stft.band_matrix(CENTRES)


def features(spec):
    """spec [B, T, 481, 2] (16-bit scale) -> [B, T, 64]."""
    power = (spec * spec).sum(-1)
    e = torch.log(power @ torch.from_numpy(band_matrix()) + 1.0) * FEATURE_SCALE
    prev = torch.nn.functional.pad(e, (0, 0, 1, 0))[:, :-1]
    return torch.cat([e, e - prev], dim=-1)


def floor_distance(feats):
    """feats [B, T, 64] -> each band's distance to its floor [B, T, 32], in nepers."""
    e = feats[..., :BANDS]
    floor = torch.full_like(e[:, 0], FLOOR_START)
    out = []
    for t in range(e.shape[1]):
        d = e[:, t] - floor
        floor = floor + FLOOR_UP * torch.relu(d) - FLOOR_DOWN * torch.relu(-d)
        out.append(e[:, t] - floor)
    return torch.stack(out, dim=1) / FEATURE_SCALE


class BandNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc_in = torch.nn.Linear(2 * BANDS, DENSE)
        self.gru = torch.nn.GRU(DENSE, HIDDEN, batch_first=True)
        self.fc_out = torch.nn.Linear(HIDDEN, BANDS)
        self.slope = torch.nn.Parameter(torch.full((BANDS,), 1.5))
        self.offset = torch.nn.Parameter(torch.full((BANDS,), -3.75))
        torch.nn.init.zeros_(self.fc_out.weight)
        torch.nn.init.zeros_(self.fc_out.bias)

    def prior_parameters(self):
        return [self.slope, self.offset]

    def forward(self, feats, dist=None):
        if dist is None:
            dist = floor_distance(feats)
        g, _ = self.gru(torch.relu(self.fc_in(feats)))
        logits = self.fc_out(g) + dist * self.slope + self.offset
        return torch.sigmoid(logits) * GAIN_SPAN + GAIN_FLOOR


def export(model):
    e = qovt_export.Exporter()
    feats = e.input([1, 2 * BANDS])
    state = e.input([1, STATE])
    energy = e.slice(feats, 1, 0, BANDS)
    floor = e.offset(e.slice(state, 1, HIDDEN, STATE), FLOOR_START)
    rise = e.scale(e.relu(e.sub(energy, floor)), FLOOR_UP)
    fall = e.scale(e.relu(e.sub(floor, energy)), FLOOR_DOWN)
    new_floor = e.sub(e.add(floor, rise), fall)
    dist = e.scale(e.sub(energy, new_floor), 1.0 / FEATURE_SCALE)

    h = e.relu(e.linear(feats, model.fc_in))
    g = e.gru_step(h, model.gru, e.view(state, [1, HIDDEN]))
    prior = e.add(e.mul(dist, e.const(model.slope.detach().numpy()[None])),
                  e.const(model.offset.detach().numpy()[None]))
    logits = e.add(e.linear(g, model.fc_out), prior)
    e.output(e.offset(e.scale(e.sigmoid(logits), GAIN_SPAN), GAIN_FLOOR))
    e.output(e.concat([g, e.offset(new_floor, -FLOOR_START)], 1))
    return e


def check_export(model, e, frames=6, seed=3):
    rng = np.random.default_rng(seed)
    feats = (rng.standard_normal((1, frames, 2 * BANDS)) + 2).astype(np.float32)
    with torch.no_grad():
        want = model(torch.from_numpy(feats)).numpy()[0]
    state = np.zeros(STATE, np.float32)
    worst = 0.0
    for t in range(frames):
        gains, state = e.evaluate([feats[0, t], state])
        worst = max(worst, float(np.max(np.abs(gains - want[t]))))
    if worst > 1e-5:
        raise SystemExit(f"export differs from the trained model by {worst}")
    return worst


def prepare(noisy, clean):
    """Features and the compressed magnitudes the loss compares, once per clip."""
    noisy_spec = stft.spectra(noisy * PCM_SCALE)
    mag = lambda s: torch.sqrt((s * s).sum(-1)) / PCM_SCALE  # noqa: E731
    clean_mag = mag(stft.spectra(clean * PCM_SCALE))
    feats = features(noisy_spec)
    return feats, floor_distance(feats), mag(noisy_spec) ** 0.3, clean_mag ** 0.3


def loss_fn(model, feats, dist, noisy_mag, clean_mag):
    per_bin = model(feats, dist) @ torch.from_numpy(band_matrix().T)
    return torch.mean((per_bin ** 0.3 * noisy_mag - clean_mag) ** 2)


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["train", "init"])
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=5.0)
    p.add_argument("--seed", type=int, default=20261217)
    p.add_argument("--clips", type=int, default=1200)
    p.add_argument("--resume", help="weights saved by an earlier run (its OUT.pt) to start from")
    p.add_argument("--threads", type=int, default=1,
                   help="torch threads (more are slower on a busy machine; at most 3 when shared)")
    a = p.parse_args(argv)
    return trainer.run(a, BandNet(), prepare, loss_fn, export, check_export, name="bands",
                       crop=60)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
