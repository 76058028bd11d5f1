#!/usr/bin/python3
"""The Silvane noise suppressor: a per-bin spectral mask with explicit memory.

Per 10 ms hop the model gets one frame's 481-bin spectrum (the stage's 960-point
square-root Hann frame) and four recurrent states, and returns the spectrum times
a mask in (0, 1) with the next states:

  state 1: a slow leaky average of the first hidden layer (first HIDDEN values),
           then the hidden state of a GRU over that layer (GRU_SIZE values)
  state 2: a fast leaky average of the first hidden layer (first HIDDEN values)
  state 3: a per-bin noise floor of the log power, less FLOOR_START (first 481)
  state 4: the log energies of 64 bands over the last CONTEXT frames, newest first

The rest of each state is carried unchanged. Features: the log power's distance
to the floor, the band energies now and in the context frames. The GRU is the one
learnt recurrence: it carries what tells the nearest voice from a crowd of voices
(babble) over longer than the context frames; the other recurrences are fixed
arithmetic. Training runs whole clips through torch's GRU and scores all but the
first frame (truncated back-propagation over 1.5 s clips).

The mask's logit is a per-bin line in the distance to the floor (a Wiener-like
gain, and the network's starting point) plus the network's correction.

Training mixes speech with noise afresh for every batch (trainer.Mixer), with
much babble (generated babble clips and babble summed from the speech clips), so
the network learns to keep the nearest voice and take the others out.

  silvane.py train OUT.qov [--minutes M] [--seed S] [--clips N]   train, export, check
             [--warm FEEDFORWARD.pt]     start from a feed-forward run's weights
             [--from-blob M.qov]         start from an exported blob's weights
  silvane.py init OUT.qov                                         the untrained model
  silvane.py blend OUT.qov --from-blob M.qov --resume RUN.pt --share S [--share-late L]
             the weights S of the way from a blob's to a fine-tune's (L for fc2 and fc3,
             the layers after the GRU): what the fine-tune gained comes in part, and what
             it cost the kinds it did not aim at, in a smaller part
"""
import argparse
import functools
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
import synth_data  # noqa: E402
import trainer  # noqa: E402

BINS = stft.BINS
BANDS = 64
CONTEXT = 9
HIDDEN = 96
GRU_SIZE = 128
STATE_SIZES = (7368, 1440, 800, 4608)
# The floor starts above any level (a zero state means FLOOR_START) and falls
# fast, then rises slowly: it follows the quiet part of each bin's power.
FLOOR_UP, FLOOR_DOWN, FLOOR_START = 0.005, 0.3, 15.0
SLOW, FAST = 0.95, 0.7
FEATURE_SCALE = 0.1
MASK_SPAN, MASK_FLOOR = 1.0 - 2e-6, 1e-6
BAND_MATRIX = stft.band_matrix(stft.mel_centres(BANDS))
# Training material: the shares of each noise source in a batch (the rest is clean
# speech), the SNR range of the mixtures and the frames a batch trains on.
BABBLE_SEED = 20261218
EVENTS_SEED = 20261219
BABBLE_SHARE, CLEAN_SHARE = 0.45, 0.1
SNR_RANGE = (-3.0, 17.0)
# Weight of the output waveform's SNR (dB) against the spectral terms of the loss.
SNR_WEIGHT = 0.01
# The spectral slopes (dB per octave, and the most in dB) of the microphone and the noise.
MIC_TILT, NOISE_TILT = (2.0, 8.0), (4.0, 15.0)
# Events over a clip's own noise: 6 dB above it to 6 dB below.
EVENTS_OVER_BELOW = (-6.0, 6.0)
# With a teacher, a bin counts as the events' where their power is above this share of
# the mixture's; elsewhere the output is held to the teacher's.
EVENTS_BIN_SHARE = 0.1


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
        self.gru = torch.nn.GRU(HIDDEN, GRU_SIZE, batch_first=True)
        self.fc2 = torch.nn.Linear(3 * HIDDEN + GRU_SIZE, HIDDEN)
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

    def load_feedforward(self, path):
        """Weights of the model without the GRU: its fc2 columns start at zero, so the
        model starts as the feed-forward one and learns what the GRU adds."""
        old = torch.load(path)
        fc2 = old.pop("fc2.weight")
        with torch.no_grad():
            self.fc2.weight.zero_()
            self.fc2.weight[:, :fc2.shape[1]] = fc2
        missing, unexpected = self.load_state_dict(old, strict=False)
        if unexpected or any(not k.startswith("gru.") and k != "fc2.weight" for k in missing):
            raise SystemExit(f"{path} is not a feed-forward Silvane: {missing} {unexpected}")

    def load_blob(self, path):
        """The weights of an exported blob: every trained value goes into the blob unchanged
        (transposed or reordered), so an export of a model whose values are distinct
        numbers shows where each one lands. The model rebuilt must export to the same
        bytes."""
        with open(path, "rb") as f:
            blob = f.read()
        count = int(np.frombuffer(blob[28:32], "<u4")[0])
        weights = np.frombuffer(blob[len(blob) - 4 * count:], "<f4")
        params = dict(self.named_parameters())
        sizes = [p.numel() for p in params.values()]
        base = 2 ** 21  # far from the graph's own constants, exact in float32
        with torch.no_grad():
            at = base
            for p, n in zip(params.values(), sizes):
                p.copy_(torch.arange(at, at + n, dtype=torch.float64).reshape(p.shape))
                at += n
            tags = np.asarray(export(self).g.weights, np.float64)
            if tags.size != weights.size:
                raise SystemExit(f"{path} is not a Silvane blob of this shape")
            flat = np.zeros(sum(sizes), np.float32)
            placed = tags >= base
            flat[(tags[placed] - base).astype(np.int64)] = weights[placed]
            at = 0
            for p, n in zip(params.values(), sizes):
                p.copy_(torch.from_numpy(flat[at:at + n]).reshape(p.shape))
                at += n
        if export(self).build() != blob:
            raise SystemExit(f"{path}: the weights read back do not export to the same blob")

    def masks(self, feats):
        """Masks [B, T, 481] for features [B, T, ...], the GRU from a zero state."""
        return self.masks_and_gru(feats)[0]

    def masks_and_gru(self, feats):
        """(masks, the GRU's hidden states [B, T, GRU_SIZE])."""
        h1 = torch.relu(self.fc1(feats))
        g, _ = self.gru(h1)
        h2 = torch.relu(self.fc2(torch.cat([h1, leaky(h1, SLOW), leaky(h1, FAST), g], dim=-1)))
        dist = feats[..., :BINS] / FEATURE_SCALE
        logits = self.fc3(h2) + dist * self.slope + self.offset
        return torch.sigmoid(logits) * MASK_SPAN + MASK_FLOOR, g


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
    g = e.gru_step(h1, model.gru, e.slice(states[0], 1, HIDDEN, HIDDEN + GRU_SIZE))
    h2 = e.relu(e.linear(e.concat([h1, slow, fast, g], 1), model.fc2))
    prior = e.add(e.mul(dist, e.const(model.slope.detach().numpy()[None])),
                  e.const(model.offset.detach().numpy()[None]))
    logits = e.add(e.linear(h2, model.fc3), prior)
    mask = e.offset(e.scale(e.sigmoid(logits), MASK_SPAN), MASK_FLOOR)
    e.output(e.mul(spec, e.view(mask, [1, BINS, 1, 1])))

    def carry(new, state, size):
        return e.concat([new, e.slice(state, 1, e.dims(new)[1], size)], 1)

    e.output(carry(e.concat([slow, g], 1), states[0], STATE_SIZES[0]))
    e.output(carry(fast, states[1], STATE_SIZES[1]))
    e.output(carry(e.offset(new_floor, -FLOOR_START), states[2], STATE_SIZES[2]))
    shifted = e.concat([bands, e.slice(states[3], 1, 0, BANDS * (CONTEXT - 1))], 1)
    e.output(carry(shifted, states[3], STATE_SIZES[3]))
    return e


def check_export(model, e, frames=12, seed=3):
    """The exported graph, hop by hop with its states carried, against the trained model
    (torch's GRU over the whole run) on a few frames."""
    rng = np.random.default_rng(seed)
    spec = rng.standard_normal((1, frames, BINS, 2)).astype(np.float32) * 3.0
    spec[0, 2] = 0.0  # a silent frame: the floors of the clips
    with torch.no_grad():
        want, want_gru = (t.numpy()[0] for t in model.masks_and_gru(
            Silvane.features(torch.from_numpy(spec))))
    states = [np.zeros(n, np.float32) for n in STATE_SIZES]
    worst = 0.0
    for t in range(frames):
        outs = e.evaluate([spec[0, t].reshape(-1)] + states)
        want_out = spec[0, t] * want[t][:, None]
        err = np.abs(outs[0].reshape(BINS, 2) - want_out) / (1.0 + np.abs(want_out))
        # The carried GRU state too: it proves the gate order and the reset's placement
        # even where the output barely uses the GRU yet.
        gru = outs[1][HIDDEN:HIDDEN + GRU_SIZE]
        worst = max(worst, float(np.max(err)), float(np.max(np.abs(gru - want_gru[t]))))
        states = outs[1:]
    if worst > 1e-4:
        raise SystemExit(f"export differs from the trained model by {worst}")
    return worst


def loss_fn(model, noisy, clean, events, rng, snr_weight=SNR_WEIGHT, keep_weight=0.0,
            teacher=None, teacher_weight=0.0, teacher_keep=0.0):
    """Compressed (power 0.3) magnitudes and complex spectra of the masked and the clean
    frames, less snr_weight times the SNR of the waveform the stage would put out; with
    keep_weight, compressed magnitude taken from the speech counts that much more again
    (suppressing speech costs more than leaving noise). With a teacher (the model being
    fine-tuned, frozen), teacher_weight times the distance of the compressed output to the
    teacher's, in every bin the events (their waveform: events) do not dominate: what the
    model already does well elsewhere stays; and teacher_keep times what it takes out
    beyond the teacher in the bins the speech dominates, events or not (events are
    harmonic tones, as voiced speech is: the model must not learn to take speech for
    them). The model runs over the whole clip (floor and GRU from the clip's start);
    every frame but the first is scored."""
    with torch.no_grad():
        spec, target = stft.spectra(noisy), stft.spectra(clean)
        feats = Silvane.features(spec)
        held = teacher.masks(feats)[:, 1:] if teacher is not None else None
    mask = model.masks(feats)[:, 1:]
    with torch.no_grad():
        spec, target = spec[:, 1:], target[:, 1:]
        ref = clean[:, :(spec.shape[1]) * stft.HOP]
        noisy_mag = torch.sqrt((spec * spec).sum(-1) + 1e-12)
        clean_mag = torch.sqrt((target * target).sum(-1) + 1e-12)
        if held is not None:
            power = (spec * spec).sum(-1)
            ev = stft.spectra(events)[:, 1:]
            outside = ((ev * ev).sum(-1) <= EVENTS_BIN_SHARE * power).to(power.dtype)
            rest = spec - target
            speech = ((target * target).sum(-1) > (rest * rest).sum(-1)).to(power.dtype)
    est_c = (mask * noisy_mag) ** 0.3
    clean_c = clean_mag ** 0.3
    loss = torch.mean((est_c - clean_c) ** 2)
    if held is not None:
        held_c = (held * noisy_mag) ** 0.3
        loss = loss + teacher_weight * torch.mean(outside * (est_c - held_c) ** 2)
        if teacher_keep:
            loss = loss + teacher_keep * torch.mean(speech * torch.relu(held_c - est_c) ** 2)
    if keep_weight:
        loss = loss + keep_weight * torch.mean(torch.relu(clean_c - est_c) ** 2)
    est_z = spec * (est_c / noisy_mag)[..., None]
    clean_z = target * (clean_c / clean_mag)[..., None]
    loss = loss + torch.mean(((est_z - clean_z) ** 2).sum(-1))
    # Frame k's overlap-add completes hop k - 1; the first hop of the run is partial.
    out = stft.synthesis(spec * mask[..., None])[:, stft.HOP:]
    ref = ref[:, stft.HOP:]
    err = ((ref - out) ** 2).sum(1).clamp(min=1e-9)
    snr = 10 * torch.log10((ref * ref).sum(1) / err + 1e-9)
    return loss - snr_weight * snr.mean()


def mixer(a):
    """Speech of the shared training clips mixed per batch with their own noise, generated
    babble and babble summed from the speech itself."""
    noisy, clean = trainer.dataset(trainer.DATA_SEED, a.clips)
    noise = noisy - clean
    rms = np.sqrt(np.mean(noise * noise, axis=1))
    other = (noise[rms > 1e-6] / rms[rms > 1e-6, None]).astype(np.float32)
    babble_share = a.babble_share
    sources = [(1.0 - CLEAN_SHARE - babble_share, trainer.pool(other))]
    if a.babble_clips:
        # Half from generated babble clips, half summed from the speech clips.
        babble = trainer.noise_clips(BABBLE_SEED, "babble", a.babble_clips)
        sources.append((babble_share / 2, trainer.pool(babble)))
        babble_share /= 2
    sources.append((babble_share, trainer.babble_of(clean)))
    if a.events_share:
        # Fast narrow-band events (synth_data's "tonal-events"), a share taken from the
        # clips' own noise.
        events = trainer.noise_clips(EVENTS_SEED, "tonal-events", a.events_clips)
        share, draw = sources[0]
        sources[0] = (share - a.events_share, draw)
        sources.append((a.events_share, trainer.pool(events)))
    over = None
    if a.events_over:
        over = trainer.pool(trainer.noise_clips(EVENTS_SEED, "tonal-events", a.events_clips))
    mix = trainer.Mixer(clean, sources, np.random.default_rng(a.seed), tuple(a.snr))
    return mix, sources[0][1], over


def augmented(batch, draw, rng, a, over=None):
    """(noisy, clean, events): a batch with a share of second noises and, with a.colour,
    each clip coloured by a microphone's slope and its noise by one of its own (noise
    kinds the material lacks are often another's colour, or two at once); the peak stays
    where the mix put it. With over, a.events_over of the clips get fast narrow-band
    events over their own noise, so the noise kinds keep their shares; events is their
    part of the noisy clips (zeros where there are none)."""
    noisy, clean = trainer.with_second_noise(*batch, draw, rng, a.second_noise)
    events = torch.zeros_like(noisy)
    if over is not None:
        before = noisy
        noisy, clean = trainer.with_second_noise(noisy, clean, over, rng, a.events_over,
                                                 EVENTS_OVER_BELOW)
        events = noisy - before
    if not a.colour:
        return noisy, clean, events
    hz = np.fft.rfftfreq(clean.shape[1], 1.0 / synth_data.RATE)
    mic = trainer.tilts(rng, clean.shape[0], *MIC_TILT, hz)
    tint = trainer.tilts(rng, clean.shape[0], *NOISE_TILT, hz)
    peak = noisy.abs().amax(1, keepdim=True)
    clean, noise = trainer.coloured(clean, mic), trainer.coloured(noisy - clean, mic * tint)
    events = trainer.coloured(events, mic * tint)
    noisy = clean + noise
    scale = peak / noisy.abs().amax(1, keepdim=True).clamp(min=1e-6)
    return noisy * scale, clean * scale, events * scale


def train(model, a):
    mix, draw, over = mixer(a)
    rng = np.random.default_rng([a.seed, 1])
    extra = np.random.default_rng([a.seed, 2])
    teacher = None
    if a.teacher:
        teacher = Silvane()
        teacher.load_blob(a.teacher)
        teacher.eval()
        teacher.requires_grad_(False)
    loss = functools.partial(loss_fn, snr_weight=a.snr_weight, keep_weight=a.keep_weight,
                             teacher=teacher, teacher_weight=a.teacher_weight,
                             teacher_keep=a.teacher_keep)
    trainer.fit(model, lambda: (*augmented(mix.batch(a.batch), draw, extra, a, over), rng),
                loss, a.minutes, a.lr, checkpoint=a.out + ".step.pt")


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["train", "init", "blend"])
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=9.0)
    p.add_argument("--seed", type=int, default=20261216)
    p.add_argument("--clips", type=int, default=1200)
    p.add_argument("--threads", type=int, default=1,
                   help="torch threads (more are slower on a busy machine; at most 3 when shared)")
    p.add_argument("--resume", help="weights saved by an earlier run (its OUT.pt) to start from")
    p.add_argument("--warm", help="weights of a feed-forward run (no GRU) to start from")
    p.add_argument("--from-blob", help="a Silvane blob (the embedded one) to start from")
    p.add_argument("--snr-weight", type=float, default=SNR_WEIGHT,
                   help="weight of the output waveform's SNR (dB) in the loss")
    p.add_argument("--keep-weight", type=float, default=0.0,
                   help="extra weight of speech the mask takes out, against noise it leaves")
    p.add_argument("--batch", type=int, default=32)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--babble-share", type=float, default=BABBLE_SHARE,
                   help="share of babble in a batch (clean speech takes 0.1, other noise the rest)")
    p.add_argument("--snr", type=float, nargs=2, default=SNR_RANGE, metavar=("LOW", "HIGH"))
    p.add_argument("--babble-clips", type=int, default=400,
                   help="generated babble clips (cached; 0 takes all babble from the speech)")
    p.add_argument("--events-share", type=float, default=0.0,
                   help="share of a batch with fast narrow-band events as its noise")
    p.add_argument("--events-over", type=float, default=0.0,
                   help="share of the clips with fast narrow-band events over their own noise")
    p.add_argument("--events-clips", type=int, default=300, help="generated event clips (cached)")
    p.add_argument("--share", type=float, default=0.5,
                   help="with blend: how far towards the fine-tune's weights")
    p.add_argument("--share-late", type=float,
                   help="with blend: the share of fc2 and fc3 (--share unless given)")
    p.add_argument("--freeze", action="append", default=[],
                   choices=["fc1", "gru", "fc2", "fc3", "prior"],
                   help="a layer (prior: the per-bin slope and offset) that keeps its weights; "
                        "repeatable")
    p.add_argument("--teacher", metavar="M.qov",
                   help="a Silvane blob whose output the model is held to outside the events")
    p.add_argument("--teacher-weight", type=float, default=1.0,
                   help="weight of the distance to the teacher's output (with --teacher)")
    p.add_argument("--teacher-keep", type=float, default=0.0,
                   help="weight of speech taken out beyond the teacher (with --teacher)")
    p.add_argument("--second-noise", type=float, default=0.0,
                   help="share of the noisy clips that get a second noise")
    p.add_argument("--colour", action="store_true",
                   help="colour each clip by a microphone's slope and its noise by its own")
    a = p.parse_args(argv)
    torch.manual_seed(a.seed)
    model = Silvane()
    if a.warm:
        model.load_feedforward(a.warm)
    if a.from_blob:
        model.load_blob(a.from_blob)
    if a.mode == "blend":
        if not (a.from_blob and a.resume):
            raise SystemExit("blend takes --from-blob and --resume")
        tuned = torch.load(a.resume)
        late = a.share if a.share_late is None else a.share_late
        share = {k: late if k.startswith(("fc2.", "fc3.")) else a.share for k in tuned}
        model.load_state_dict({k: (1 - share[k]) * v + share[k] * tuned[k]
                               for k, v in model.state_dict().items()})
        a.resume = None
    for name in a.freeze:
        # Parts that keep their weights: the fine-tune learns in the others only.
        for p in model.prior_parameters() if name == "prior" else getattr(model, name).parameters():
            p.requires_grad_(False)
    return trainer.run(a, model, None, None, export, check_export, name="silvane", crop=None,
                       train_fn=train)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
