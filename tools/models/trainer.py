"""Seeded training on synthesised material, shared by the model scripts.

The clips are made once per seed (in worker processes) and cached beside the
build under /tmp; a run is reproducible from its seed on one machine.
"""
import multiprocessing
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth_data  # noqa: E402

CLIP_SECONDS = 1.5
# The training clips' seed, shared by every model; a model's own seed sets its
# initial weights and batch order.
DATA_SEED = 20261216


def _clip(args):
    seed, index = args
    rng = np.random.default_rng([seed, index])
    return synth_data.example(rng, CLIP_SECONDS)


def dataset(seed, count, workers=3):
    """count (noisy, clean) clips as two float32 arrays [count, samples]."""
    cache = f"/tmp/sonvex-models-{seed}-{count}.npz"
    if os.path.exists(cache):
        z = np.load(cache)
        return z["noisy"], z["clean"]
    with multiprocessing.Pool(workers) as pool:
        pairs = pool.map(_clip, [(seed, i) for i in range(count)], chunksize=8)
    noisy = np.stack([p[0] for p in pairs])
    clean = np.stack([p[1] for p in pairs])
    np.savez(cache, noisy=noisy, clean=clean)
    return noisy, clean


def prepare(noisy, clean, fn, chunk=100):
    """fn(noisy [b, n], clean [b, n]) -> tuple of tensors, applied in chunks without gradients
    and joined: what a model learns from, computed once."""
    parts = []
    with torch.no_grad():
        for at in range(0, noisy.shape[0], chunk):
            parts.append(fn(torch.from_numpy(noisy[at:at + chunk]),
                            torch.from_numpy(clean[at:at + chunk])))
    return tuple(torch.cat([p[i] for p in parts]) for i in range(len(parts[0])))


def train(model, prepare_fn, loss_fn, seed, minutes, clips=1200, batch=64, lr=2e-3,
          crop=None, name="model"):
    """Adam on random batches of the prepared tensors until the time is up; with
    crop, each batch is one random run of that many frames. The model's
    prior_parameters() (if it has them: a few per-bin values) learn 25 times
    faster than the network."""
    started = time.time()
    cache = f"/tmp/sonvex-models-{name}-{DATA_SEED}-{clips}.pt"
    if os.path.exists(cache):
        tensors = torch.load(cache)
    else:
        noisy, clean = dataset(DATA_SEED, clips)
        tensors = prepare(noisy, clean, prepare_fn)
        del noisy, clean
        torch.save(tensors, cache)
    print(f"data: {clips} clips ready in {time.time() - started:.0f} s", file=sys.stderr)
    rng = np.random.default_rng(seed)
    prior = list(model.prior_parameters()) if hasattr(model, "prior_parameters") else []
    rest = [p for p in model.parameters() if all(p is not q for q in prior)]
    groups = [{"params": rest, "lr": lr, "base": lr}]
    if prior:
        groups.append({"params": prior, "lr": 25 * lr, "base": 25 * lr})
    opt = torch.optim.Adam(groups)
    deadline = time.time() + minutes * 60
    step, running = 0, None
    model.train()
    while time.time() < deadline:
        pick = torch.from_numpy(rng.integers(0, clips, size=batch))
        picked = [t[pick] for t in tensors]
        if crop:
            at = int(rng.integers(0, picked[0].shape[1] - crop + 1))
            picked = [t[:, at:at + crop] for t in picked]
        loss = loss_fn(model, *picked)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        running = float(loss) if running is None else 0.95 * running + 0.05 * float(loss)
        if step % 20 == 0:
            left = max(0.0, deadline - time.time())
            for g in opt.param_groups:  # anneal over the last third
                g["lr"] = g["base"] * min(1.0, 3 * left / (minutes * 60) + 0.05)
            print(f"step {step} loss {running:.5f}", file=sys.stderr)
    model.eval()
    print(f"{step} steps", file=sys.stderr)
    return step


def run(a, model, prepare_fn, loss_fn, export, check_export, name, crop):
    """A model script's main: train (mode "train", from --resume if given), then export the
    blob to a.out and check it against the model. Returns the exit status."""
    torch.manual_seed(a.seed)
    torch.set_num_threads(a.threads)
    if a.resume:
        model.load_state_dict(torch.load(a.resume))
    if a.mode == "train":
        started = time.time()
        train(model, prepare_fn, loss_fn, seed=a.seed, minutes=a.minutes, clips=a.clips,
              batch=32, crop=crop, name=name, lr=3e-3)
        print(f"trained in {time.time() - started:.0f} s", file=sys.stderr)
        torch.save(model.state_dict(), a.out + ".pt")
    model.eval()
    e = export(model)
    worst = check_export(model, e)
    blob = e.build()
    with open(a.out, "wb") as f:
        f.write(blob)
    print(f"{a.out}: {len(blob)} bytes, export within {worst:.2e}", file=sys.stderr)
    return 0
