#!/usr/bin/python3
"""The band suppressor's network: 32 band gains per 10 ms hop from one GRU.

The C++ suppressor frames the signal like the Silvane stage (960-point square-root
Hann, hop 480, samples in the 16-bit range), sums the power of each bin into 32
overlapping triangular bands, and gives the network the scaled log band energies
and their change since the previous frame. The network returns one gain in (0, 1)
per band; the suppressor interpolates them over the bins. Each gain's logit is
a per-band line in the distance of the band's energy to its noise floor (a
Wiener-like gain, the starting point) plus the GRU's correction; the GRU sees the
features and those distances.

Blob: inputs features [1, 64] and state [1, 128]; outputs gains [1, 32] and the
next state [1, 128]. State: the GRU's hidden state (96), then the band floors
(32, less FLOOR_START), tracked like the Silvane model's per-bin floor.

  bands.py train OUT.qov [--minutes M] [--seed S] [--resume OUT.qov.pt | BLOB.qov]
  bands.py init OUT.qov

Training mixes speech with noise afresh for every batch (trainer.Mixer) at random
levels; the loss compares per bin and per band and scores the noise left in pauses.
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
import echo_data  # noqa: E402
import qovt_export  # noqa: E402
import stft  # noqa: E402
import stoi  # noqa: E402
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
# Training material: the share of babble in a batch (clean speech takes CLEAN_SHARE,
# the clips' other noise the rest), the SNR range and how far below full scale a
# clip's peak may lie.
BABBLE_SHARE, CLEAN_SHARE = 0.2, 0.1
SNR_RANGE = (-5.0, 20.0)
LEVEL_DB = -30.0
# Of the speech, the share heard in a room; the spectral slopes (dB per octave, and
# the most in dB) of the microphone and of the noise.
REVERB_SHARE = 0.3
# Of the noisy clips, the share with a second noise added.
SECOND_NOISE = 0.4
MIC_TILT, NOISE_TILT = (2.0, 8.0), (4.0, 15.0)
# The frequency of each of the 481 bins (48 kHz over 960 points), for the colouring curves.
BIN_HZ = np.arange(stft.BINS) * 50.0
# Weights of the loss's band, pause and intelligibility terms against its spectral term.
BAND_WEIGHT, PAUSE_WEIGHT, STOI_WEIGHT = 0.25, 0.02, 0.0
# The intelligibility term as STOI has it (stoi.py): its third-octave bands and clip, and
# its runs of 384 ms in the hops here (10 ms, the bins 50 Hz apart).
STOI_SEGMENT = round(stoi.SEGMENT * stoi.HOP / stoi.FS / (stft.HOP / (50.0 * stft.FRAME)))
# The stage's lift of the network's gains (band_suppressor.cpp): odds from 7 to 16 as the
# mean gain of bands 8 to 19 goes from 0.15 to 0.4.
LIFT_ODDS, LIFT_SPEECH_ODDS, LIFT_BANDS, LIFT_OPEN = 7.0, 16.0, (8, 20), (0.15, 0.4)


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
        # The bands' distances to their floors feed the GRU too (starting at zero): how far
        # a band stands above the noise it has had tells steady noise from a voice.
        self.fc_floor = torch.nn.Linear(BANDS, DENSE, bias=False)
        torch.nn.init.zeros_(self.fc_floor.weight)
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
        g, _ = self.gru(torch.relu(self.fc_in(feats) + self.fc_floor(dist * FEATURE_SCALE)))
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
    above = e.sub(energy, new_floor)
    dist = e.scale(above, 1.0 / FEATURE_SCALE)

    h = e.relu(e.add(e.linear(feats, model.fc_in), e.linear(above, model.fc_floor)))
    g = e.gru_step(h, model.gru, e.view(state, [1, HIDDEN]))
    prior = e.add(e.mul(dist, e.const(model.slope.detach().numpy()[None])),
                  e.const(model.offset.detach().numpy()[None]))
    logits = e.add(e.linear(g, model.fc_out), prior)
    e.output(e.offset(e.scale(e.sigmoid(logits), GAIN_SPAN), GAIN_FLOOR))
    e.output(e.concat([g, e.offset(new_floor, -FLOOR_START)], 1))
    return e


def load_blob(model, path):
    """Sets model's weights to those of an exported blob (the blob keeps every weight
    as it stands, so a model can be trained further from a committed blob alone)."""
    marks, numbered = BandNet(), 0
    with torch.no_grad():
        for p in marks.parameters():  # each weight numbered, above any real weight
            p.copy_(torch.arange(numbered, numbered + p.numel()).reshape(p.shape) + 1e6)
            numbered += p.numel()
    places = np.asarray(export(marks).g.weights, np.float64) - 1e6
    with open(path, "rb") as f:
        blob = f.read()
    count = int(np.frombuffer(blob[28:32], "<u4")[0])
    if count != places.size or blob[:4] != b"QOVT":
        raise SystemExit(f"{path} is not a band-suppressor blob")
    weights = np.frombuffer(blob[-4 * count:], "<f4")
    found = (places >= 0) & (places == np.round(places))
    values = np.zeros(numbered, np.float32)
    values[places[found].astype(np.int64)] = weights[found]
    if np.unique(places[found]).size != numbered:
        raise SystemExit(f"{path}: not every weight found")
    numbered = 0
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(torch.from_numpy(values[numbered:numbered + p.numel()]).reshape(p.shape))
            numbered += p.numel()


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


def prepare(noisy, clean, colour=None):
    """What the loss compares, from a batch of waveforms [B, N] (full scale 1): features,
    floor distances, the noisy spectra's power and the clean ones', per bin. colour:
    (mic, noise) per-bin amplitude factors [B, 481], the microphone's on both, the
    other on the noise alone."""
    with torch.no_grad():
        clean_spec = stft.spectra(clean * PCM_SCALE)
        noise_spec = stft.spectra((noisy - clean) * PCM_SCALE)
        if colour is not None:
            mic, noise = (c[:, None, :, None] for c in colour)
            clean_spec, noise_spec = clean_spec * mic, noise_spec * mic * noise
        noisy_spec = clean_spec + noise_spec
        feats = features(noisy_spec)
        noisy_power = (noisy_spec * noisy_spec).sum(-1) / PCM_SCALE ** 2
        clean_power = (clean_spec * clean_spec).sum(-1) / PCM_SCALE ** 2
        return feats, floor_distance(feats), noisy_power, clean_power


def reverberate(x, rng, share):
    """x [B, N] with a share of its rows passed through a synthetic room (RT60 0.15 to
    0.6 s)."""
    out = x.clone()
    for i in np.nonzero(rng.uniform(size=x.shape[0]) < share)[0]:
        h = torch.from_numpy(echo_data.room_response(rng, float(rng.uniform(0.15, 0.6))))
        n = x.shape[1] + h.numel()
        out[i] = torch.fft.irfft(torch.fft.rfft(x[i], n) * torch.fft.rfft(h, n), n)[:x.shape[1]]
    return out


def lifted(gains):
    """The gains as the stage applies them: each gain's odds raised by 1 + (odds - 1) g."""
    lo, hi = LIFT_OPEN
    speech = ((gains[..., slice(*LIFT_BANDS)].mean(-1, keepdim=True) - lo) / (hi - lo)).clamp(0, 1)
    odds = LIFT_ODDS + (LIFT_SPEECH_ODDS - LIFT_ODDS) * speech
    k = 1.0 + (odds - 1.0) * gains
    return k * gains / (1.0 + (k - 1.0) * gains)


def third_octaves():
    """[481, 15]: the bins of STOI's 15 third-octave bands from 150 Hz."""
    t = np.zeros((stft.BINS, stoi.BANDS), np.float32)
    for b in range(stoi.BANDS):
        centre = stoi.LOWEST * 2 ** (b / 3)
        t[(BIN_HZ >= centre * 2 ** (-1 / 6)) & (BIN_HZ < centre * 2 ** (1 / 6)), b] = 1.0
    return t


def intelligibility(per_bin, noisy_power, clean_power):
    """1 - a STOI-like correlation of the output's and the clean speech's third-octave
    envelopes in runs of STOI_SEGMENT frames (half overlapping), the output's scaled to the
    clean one's energy in each and clipped 15 dB above it; frames 40 dB below the clip's
    loudest are left out, as STOI drops them. STOI judges each band's envelope apart from
    its level, which no per-bin or per-band distance does."""
    t = torch.from_numpy(third_octaves())
    x = torch.sqrt(clean_power @ t + 1e-12)
    y = torch.sqrt((per_bin * per_bin * noisy_power) @ t + 1e-12)
    frame = clean_power.sum(-1)
    w = (frame > 1e-4 * frame.max(1, keepdim=True).values).float()[..., None]
    seg = lambda v: v.unfold(1, STOI_SEGMENT, STOI_SEGMENT // 2)  # [B, S, bands, N]
    x, y, w = seg(x), seg(y), seg(w.expand_as(x))
    count = w.sum(-1).clamp(min=1)
    alpha = torch.sqrt(((w * x * x).sum(-1) + 1e-12) / ((w * y * y).sum(-1) + 1e-12))
    y = torch.minimum(alpha[..., None] * y, stoi.CLIP * x)
    mx, my = (w * x).sum(-1) / count, (w * y).sum(-1) / count
    dx, dy = (x - mx[..., None]) * w, (y - my[..., None]) * w
    corr = (dx * dy).sum(-1) / torch.sqrt((dx * dx).sum(-1) * (dy * dy).sum(-1) + 1e-20)
    valid = (w.sum(-1) >= STOI_SEGMENT / 2).float()
    return 1.0 - (corr * valid).sum() / valid.sum().clamp(min=1)


def loss_terms(model, feats, dist, noisy_power, clean_power):
    """(spectral, band, pause, intelligibility) terms of the loss, each a scalar tensor.

    spectral: the compressed (power 0.3) magnitudes of the gained and the clean bins.
    It weights every bin alike, so the few bins of the low bands, where speech and most
    noise have their energy, count little in it. band: the same comparison of the
    bands' energies, every band alike. pause: in the frames where the clean speech is
    at least 40 dB below the noise (pauses), the log of the energy that is left,
    relative to the input's, down to -40 dB, below which nothing is gained.
    intelligibility: intelligibility() of the gains as the stage lifts them."""
    m = torch.from_numpy(band_matrix())
    gains = model(feats, dist)
    per_bin = gains @ m.T
    noisy_mag, clean_mag = noisy_power ** 0.5, clean_power ** 0.5
    spectral = torch.mean(((per_bin * noisy_mag + 1e-9) ** 0.3 - clean_mag ** 0.3) ** 2)
    out_power = per_bin * per_bin * noisy_power
    noisy_bands, clean_bands, out_bands = noisy_power @ m, clean_power @ m, out_power @ m
    band = torch.mean(((out_bands + 1e-12) ** 0.15 - clean_bands ** 0.15) ** 2)
    noisy_frame, clean_frame = noisy_bands.sum(-1), clean_bands.sum(-1)
    quiet = (clean_frame < 1e-4 * noisy_frame) & (noisy_frame > 1e-10)
    left = out_bands.sum(-1) / noisy_frame.clamp(min=1e-10)
    pause = torch.log10(left + 1e-4)[quiet].sum() / max(1, int(quiet.numel()))
    return spectral, band, pause, intelligibility(lifted(gains) @ m.T, noisy_power, clean_power)


def loss_fn(model, feats, dist, noisy_power, clean_power,
            weights=(1.0, BAND_WEIGHT, PAUSE_WEIGHT, STOI_WEIGHT)):
    terms = loss_terms(model, feats, dist, noisy_power, clean_power)
    return sum(w * t for w, t in zip(weights, terms))


def mixer(a):
    """Speech of the shared training clips mixed afresh per batch with noise: the clips'
    own noise (every kind the material has), and babble summed from the speech itself."""
    noisy, clean = trainer.dataset(trainer.DATA_SEED, a.clips)
    noise = noisy - clean
    rms = np.sqrt(np.mean(noise * noise, axis=1))
    other = (noise[rms > 1e-6] / rms[rms > 1e-6, None]).astype(np.float32)
    draw = trainer.pool(other)
    sources = [(1.0 - CLEAN_SHARE - a.babble_share, draw), (a.babble_share, trainer.babble_of(clean))]
    return trainer.Mixer(clean, sources, np.random.default_rng(a.seed), tuple(a.snr)), draw


def train(model, a):
    """Batches mixed afresh, each at levels from LEVEL_DB below its peak up to it (the
    features are log energies, so quiet and loud input must both be seen), a share of
    the speech in a room (the reverberant speech is what is kept), a share with two
    noises at once, and every clip
    coloured by a microphone's slope and its noise by one of its own."""
    mix, draw = mixer(a)
    rng = np.random.default_rng([a.seed, 1])
    weights = (1.0, a.band_weight, a.pause_weight, a.stoi_weight)

    def batch():
        noisy, clean = trainer.with_second_noise(*mix.batch(a.batch), draw, rng, a.second_noise)
        alone = torch.from_numpy(rng.uniform(size=(a.batch, 1)) < a.noise_alone)
        noisy, clean = torch.where(alone, noisy - clean, noisy), torch.where(alone, 0 * clean, clean)
        level = torch.from_numpy(10 ** (rng.uniform(LEVEL_DB, 0, size=(a.batch, 1)) / 20))
        noisy, clean = (noisy * level).float(), (clean * level).float()
        if not a.rooms:
            return prepare(noisy, clean)
        wet = reverberate(clean, rng, REVERB_SHARE)
        colour = (trainer.tilts(rng, a.batch, *MIC_TILT, BIN_HZ),
                  trainer.tilts(rng, a.batch, *NOISE_TILT, BIN_HZ))
        return prepare(noisy - clean + wet, wet, colour)

    trainer.fit(model, batch, lambda m, *t: loss_fn(m, *t, weights=weights), a.minutes, a.lr,
                checkpoint=a.out + ".step.pt")


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["train", "init"])
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=5.0)
    p.add_argument("--seed", type=int, default=20261217)
    p.add_argument("--clips", type=int, default=1200)
    p.add_argument("--resume", help="weights to start from: an earlier run's OUT.qov.pt, or a "
                                    "band-suppressor blob (.qov)")
    p.add_argument("--threads", type=int, default=1,
                   help="torch threads (more are slower on a busy machine; at most 3 when shared)")
    p.add_argument("--batch", type=int, default=32)
    p.add_argument("--lr", type=float, default=3e-3)
    p.add_argument("--babble-share", type=float, default=BABBLE_SHARE,
                   help="share of babble in a batch (clean speech takes 0.1, other noise the rest)")
    p.add_argument("--snr", type=float, nargs=2, default=SNR_RANGE, metavar=("LOW", "HIGH"))
    p.add_argument("--band-weight", type=float, default=BAND_WEIGHT,
                   help="weight of the band energies' term of the loss")
    p.add_argument("--pause-weight", type=float, default=PAUSE_WEIGHT,
                   help="weight of the noise left in the pauses in the loss")
    p.add_argument("--stoi-weight", type=float, default=STOI_WEIGHT,
                   help="weight of the intelligibility term (a STOI-like envelope correlation)")
    p.add_argument("--noise-alone", type=float, default=0.0,
                   help="share of the clips with the noise alone (no speech)")
    p.add_argument("--second-noise", type=float, default=SECOND_NOISE,
                   help="share of the noisy clips that get a second noise")
    p.add_argument("--no-rooms", dest="rooms", action="store_false",
                   help="neither rooms nor colouring: the mixtures as they are")
    a = p.parse_args(argv)
    torch.manual_seed(a.seed)
    model = BandNet()
    if a.resume and a.resume.endswith(".qov"):
        load_blob(model, a.resume)
        a.resume = None
    return trainer.run(a, model, None, None, export, check_export, name="bands", crop=None,
                       train_fn=train)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
