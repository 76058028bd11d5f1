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
    cache = f"/tmp/sonvex-models-{synth_data.material_tag()}-{seed}-{count}.npz"
    if os.path.exists(cache):
        z = np.load(cache)
        return z["noisy"], z["clean"]
    with multiprocessing.Pool(workers) as pool:
        pairs = pool.map(_clip, [(seed, i) for i in range(count)], chunksize=8)
    noisy = np.stack([p[0] for p in pairs])
    clean = np.stack([p[1] for p in pairs])
    np.savez(cache, noisy=noisy, clean=clean)
    return noisy, clean


def _noise_clip(args):
    seed, kind, index, seconds = args
    rng = np.random.default_rng([seed, index])
    return synth_data.noise(rng, kind, int(seconds * synth_data.RATE),
                            festival_share=synth_data.FESTIVAL_SHARE)


def noise_clips(seed, kind, count, seconds=CLIP_SECONDS, workers=2):
    """count clips of one noise kind at unit RMS, float32 [count, samples], cached like
    dataset()."""
    cache = f"/tmp/sonvex-models-{synth_data.material_tag()}-{kind}-{seed}-{count}.npy"
    if os.path.exists(cache):
        return np.load(cache)
    with multiprocessing.Pool(workers) as pool:
        clips = pool.map(_noise_clip, [(seed, kind, i, seconds) for i in range(count)],
                         chunksize=4)
    out = np.stack(clips)
    np.save(cache, out)
    return out


class Mixer:
    """Random training batches mixed afresh each time: speech clips with a noise clip at a
    random SNR and level, so a few hundred clips of each give endless mixtures.

    sources: (share, draw) pairs, draw(rng, count) -> noise clips [count, samples] at unit
    RMS; what the shares leave is clean speech."""

    def __init__(self, speech, sources, rng, snr_range=(-5.0, 20.0)):
        self.speech = speech
        self.sources = sources
        self.rng = rng
        self.snr_range = snr_range

    def batch(self, count):
        """(noisy, clean) float32 tensors [count, samples]."""
        rng = self.rng
        clean = self.speech[rng.integers(0, len(self.speech), size=count)].astype(np.float32)
        noise = np.zeros_like(clean)
        pick = rng.uniform(size=count)
        edge = 0.0
        for share, draw in self.sources:
            chosen = np.nonzero((pick >= edge) & (pick < edge + share))[0]
            edge += share
            if chosen.size:
                noise[chosen] = draw(rng, chosen.size)[:, :clean.shape[1]]
        active = np.abs(clean) > 1e-4
        p_speech = (clean * clean * active).sum(1) / np.maximum(active.sum(1), 1)
        snr = rng.uniform(*self.snr_range, size=count)
        noisy = clean + noise * np.sqrt(p_speech / 10 ** (snr / 10))[:, None]
        gain = rng.uniform(0.3, 1.0, size=count) / np.maximum(np.abs(noisy).max(1), 1e-6)
        return (torch.from_numpy((noisy * gain[:, None]).astype(np.float32)),
                torch.from_numpy((clean * gain[:, None]).astype(np.float32)))


def pool(clips):
    """A noise source that draws from fixed clips, each at a random circular shift."""
    def draw(rng, count):
        out = clips[rng.integers(0, len(clips), size=count)]
        return np.stack([np.roll(c, int(rng.integers(0, c.size))) for c in out])
    return draw


def babble_of(speech, voices=(4, 8)):
    """A noise source of babble summed from the speech clips themselves: 4 to 7 clips, each
    at unit RMS and a random circular shift."""
    def draw(rng, count):
        out = np.zeros((count, speech.shape[1]), np.float64)
        for i in range(count):
            for s in speech[rng.integers(0, len(speech), size=int(rng.integers(*voices)))]:
                out[i] += np.roll(s, int(rng.integers(0, s.size))) / (np.std(s) + 1e-9)
        out /= np.sqrt(np.mean(out * out, axis=1, keepdims=True)) + 1e-12
        return out.astype(np.float32)
    return draw


def tilts(rng, count, db_per_octave, limit_db, hz):
    """count amplitude curves [count, len(hz)] over the frequencies hz: a slope about
    1 kHz of up to db_per_octave either way, held within limit_db (below 50 Hz, flat)."""
    octaves = np.log2(np.maximum(np.asarray(hz, np.float64), 50.0) / 1000.0)
    slope = rng.uniform(-db_per_octave, db_per_octave, size=(count, 1))
    db = np.clip(slope * octaves[None], -limit_db, limit_db)
    return torch.from_numpy((10 ** (db / 20)).astype(np.float32))


def coloured(x, curves):
    """Waveforms x [B, N] filtered by amplitude curves [B, N // 2 + 1] over rfft bins."""
    n = x.shape[1]
    return torch.fft.irfft(torch.fft.rfft(x, dim=1) * curves, n=n, dim=1).to(x.dtype)


def with_second_noise(noisy, clean, draw, rng, share, below=(0.0, 10.0)):
    """A share of the noisy clips with a second noise of another clip added (as rain is
    a hiss and drops, a cafe talk, clatter and a room), 0 to 10 dB below the first
    (below: the range in dB)."""
    noise = (noisy - clean).numpy()
    rms = np.sqrt(np.mean(noise * noise, axis=1))
    pick = np.nonzero((rng.uniform(size=noise.shape[0]) < share) & (rms > 1e-7))[0]
    if pick.size:
        extra = draw(rng, pick.size)[:, :noise.shape[1]]
        level = rms[pick] * 10 ** (-rng.uniform(*below, size=pick.size) / 20)
        noise[pick] += extra * level[:, None]
    return clean + torch.from_numpy(noise), clean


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
    cache = f"/tmp/sonvex-models-{synth_data.material_tag()}-{name}-{DATA_SEED}-{clips}.pt"
    if os.path.exists(cache):
        tensors = torch.load(cache)
    else:
        noisy, clean = dataset(DATA_SEED, clips)
        tensors = prepare(noisy, clean, prepare_fn)
        del noisy, clean
        torch.save(tensors, cache)
    print(f"data: {clips} clips ready in {time.time() - started:.0f} s", file=sys.stderr)
    rng = np.random.default_rng(seed)

    def next_batch():
        pick = torch.from_numpy(rng.integers(0, clips, size=batch))
        picked = [t[pick] for t in tensors]
        if crop:
            at = int(rng.integers(0, picked[0].shape[1] - crop + 1))
            picked = [t[:, at:at + crop] for t in picked]
        return picked

    return fit(model, next_batch, loss_fn, minutes, lr)


def fit(model, next_batch, loss_fn, minutes, lr, checkpoint=None):
    """Adam on next_batch()'s tensors (loss_fn(model, *tensors)) until the time is up,
    annealed over the last third; the model's prior_parameters() learn 25 times faster.
    With checkpoint (a path), the weights are saved there every 100 steps, so a long run
    can be measured while it trains. Returns the step count."""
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
        loss = loss_fn(model, *next_batch())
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
            print(f"step {step} loss {running:.5f}", file=sys.stderr, flush=True)
        if checkpoint and step % 100 == 0:
            torch.save(model.state_dict(), checkpoint)
    model.eval()
    print(f"{step} steps", file=sys.stderr)
    return step


def run(a, model, prepare_fn, loss_fn, export, check_export, name, crop, train_fn=None):
    """A model script's main: train (mode "train", from --resume if given; train_fn(model, a)
    in place of training on the prepared clips), then export the blob to a.out and check it
    against the model. Returns the exit status."""
    torch.manual_seed(a.seed)
    torch.set_num_threads(a.threads)
    if a.resume:
        # A layer the saved run did not have keeps its initial weights.
        missing, unexpected = model.load_state_dict(torch.load(a.resume), strict=False)
        if unexpected:
            raise SystemExit(f"{a.resume}: weights of another model: {unexpected}")
        if missing:
            print(f"not in {a.resume}, starting afresh: {', '.join(missing)}", file=sys.stderr)
    if a.mode == "train":
        started = time.time()
        if train_fn:
            train_fn(model, a)
        else:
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
