#!/usr/bin/python3
"""The Silvane noise suppressor: a per-bin spectral mask from two GRUs.

Per 10 ms hop the model gets one frame's 481-bin spectrum (the stage's 960-point
square-root Hann frame) and four recurrent states, and returns the spectrum times
a mask in (0, 1) with the next states:

  state 1: GRU 1's hidden state (first HIDDEN values; the rest is carried as is)
  state 2: GRU 2's hidden state (likewise)
  state 3: a per-bin noise floor of the log power (first 481 values)
  state 4: the previous frame's log power (first 481 values)

Features are the log power, its distance to the floor and the previous frame.

  silvane.py train OUT.qov [--minutes M] [--seed S]   train, export, check
  silvane.py init OUT.qov                             export the untrained model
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

BINS = 481
HIDDEN = 160
STATE_SIZES = (7368, 1440, 800, 4608)
FLOOR_UP, FLOOR_DOWN = 0.005, 0.1
FEATURE_SCALE = 0.1
MASK_SPAN, MASK_FLOOR = 1.0 - 2e-6, 1e-6


class Silvane(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc_in = torch.nn.Linear(3 * BINS, HIDDEN)
        self.gru1 = torch.nn.GRU(HIDDEN, HIDDEN, batch_first=True)
        self.gru2 = torch.nn.GRU(HIDDEN, HIDDEN, batch_first=True)
        self.fc_out = torch.nn.Linear(2 * HIDDEN, BINS)

    def features(self, spec):
        """spec [B, T, 481, 2] -> scaled features [B, T, 3 * 481]."""
        f = torch.log(torch.clamp((spec * spec).mean(dim=-1), min=1e-12))
        floor = torch.zeros_like(f[:, 0])
        prev = torch.zeros_like(f[:, 0])
        out = []
        for t in range(f.shape[1]):
            d = f[:, t] - floor
            floor = floor + FLOOR_UP * torch.relu(d) - FLOOR_DOWN * torch.relu(-d)
            out.append(torch.cat([f[:, t], f[:, t] - floor, prev], dim=-1))
            prev = f[:, t]
        return torch.stack(out, dim=1) * FEATURE_SCALE

    def forward(self, spec):
        """Masks [B, T, 481] for spectra [B, T, 481, 2]."""
        h = torch.relu(self.fc_in(self.features(spec)))
        g1, _ = self.gru1(h)
        g2, _ = self.gru2(g1)
        return torch.sigmoid(self.fc_out(torch.cat([g1, g2], dim=-1))) * MASK_SPAN + MASK_FLOOR


def export(model):
    e = qovt_export.Exporter()
    spec = e.input([1, BINS, 1, 2])
    states = [e.input([1, n]) for n in STATE_SIZES]
    f = e.view(e.log(e.clip(e.reduce_mean(e.mul(spec, spec), 3), lo=1e-12)), [1, BINS])

    floor = e.view(states[2], [1, BINS])
    prev = e.view(states[3], [1, BINS])
    d = e.sub(f, floor)
    rise = e.scale(e.relu(d), FLOOR_UP)
    fall = e.scale(e.relu(e.sub(floor, f)), FLOOR_DOWN)
    new_floor = e.sub(e.add(floor, rise), fall)
    feats = e.scale(e.concat([f, e.sub(f, new_floor), prev], 1), FEATURE_SCALE)

    h = e.relu(e.linear(feats, model.fc_in))
    g1 = e.gru_step(h, model.gru1, e.view(states[0], [1, HIDDEN]))
    g2 = e.gru_step(g1, model.gru2, e.view(states[1], [1, HIDDEN]))
    logits = e.linear(e.concat([g1, g2], 1), model.fc_out)
    mask = e.offset(e.scale(e.sigmoid(logits), MASK_SPAN), MASK_FLOOR)
    e.output(e.mul(spec, e.view(mask, [1, BINS, 1, 1])))

    def carry(new, state, size):
        return e.concat([new, e.slice(state, 1, e.dims(new)[1], size)], 1)

    e.output(carry(g1, states[0], STATE_SIZES[0]))
    e.output(carry(g2, states[1], STATE_SIZES[1]))
    e.output(carry(new_floor, states[2], STATE_SIZES[2]))
    e.output(carry(f, states[3], STATE_SIZES[3]))
    return e


def check_export(model, e, frames=6, seed=3):
    """The exported graph against the trained model on a few frames of speech."""
    rng = np.random.default_rng(seed)
    spec = rng.standard_normal((1, frames, BINS, 2)).astype(np.float32) * 3.0
    with torch.no_grad():
        want = model(torch.from_numpy(spec)).numpy()[0]
    states = [np.zeros(n, np.float32) for n in STATE_SIZES]
    worst = 0.0
    for t in range(frames):
        outs = e.evaluate([spec[0, t].reshape(-1)] + states)
        got = outs[0].reshape(BINS, 2) / np.where(spec[0, t] == 0, 1, spec[0, t])
        worst = max(worst, float(np.max(np.abs(got[:, 0] - want[t]))))
        states = outs[1:]
    if worst > 1e-4:
        raise SystemExit(f"export differs from the trained model by {worst}")
    return worst


def loss_fn(model, noisy, clean):
    noisy_spec, clean_spec = stft.spectra(noisy), stft.spectra(clean)
    mask = model(noisy_spec)
    est = noisy_spec * mask[..., None]
    mag = lambda s: torch.sqrt((s * s).sum(-1) + 1e-10)  # noqa: E731
    return torch.mean((mag(est) ** 0.3 - mag(clean_spec) ** 0.3) ** 2) + \
        0.1 * torch.mean((est - clean_spec) ** 2 / (mag(clean_spec)[..., None] ** 1.4 + 1e-3))


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["train", "init"])
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=10.0)
    p.add_argument("--seed", type=int, default=20261216)
    a = p.parse_args(argv)
    torch.manual_seed(a.seed)
    torch.set_num_threads(3)
    model = Silvane()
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
