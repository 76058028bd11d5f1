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


def train(model, loss_fn, seed, minutes, clips=1200, batch=16, lr=2e-3):
    """Adam on random batches until the time is up; returns the step count."""
    started = time.time()
    noisy, clean = dataset(seed, clips)
    print(f"data: {clips} clips in {time.time() - started:.0f} s", file=sys.stderr)
    noisy, clean = torch.from_numpy(noisy), torch.from_numpy(clean)
    rng = np.random.default_rng(seed)
    opt = torch.optim.Adam(model.parameters(), lr=lr)
    deadline = time.time() + minutes * 60
    step, running = 0, None
    model.train()
    while time.time() < deadline:
        pick = torch.from_numpy(rng.integers(0, clips, size=batch))
        loss = loss_fn(model, noisy[pick], clean[pick])
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        running = float(loss) if running is None else 0.98 * running + 0.02 * float(loss)
        if step % 50 == 0:
            left = max(0.0, deadline - time.time())
            for g in opt.param_groups:  # anneal over the last third
                g["lr"] = lr * min(1.0, 3 * left / (minutes * 60) + 0.05)
            print(f"step {step} loss {running:.4f}", file=sys.stderr)
    model.eval()
    return step
