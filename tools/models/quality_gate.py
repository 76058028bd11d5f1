#!/usr/bin/python3
"""Measures the noise-reduction engines through the product's stage code.

Makes a test set from a held-out seed (speech from voices, rates and pitches the
seed picks, noise of each kind mixed at 5 dB SNR, and clean speech), runs every
clip through nr-eval (the stage as the chain runs it: mono, blocks of 960) and
reports the SI-SDR improvement per condition and how much less noise is left in
the speech pauses (20 ms windows inside the silences between sentences: the
input's energy there over the output's, in dB). The output is one hop late; it is
aligned before measuring, and the first half second (the noise floor settling)
is left out.

Gates: Silvane improves stationary noise by at least 8 dB and babble by 3.5 dB and
keeps clean speech's level within 0.5 dB (the part of the output along the clean
speech, 20 log10 of its scale); RNNoise improves stationary noise by 8 dB with at
least 20 dB less noise in its pauses, the held-out noises (synth_data.HELD_OUT, which
no training run sees; each clip one talker, as in training) by 3 dB with 10 dB less
in the pauses, and keeps clean speech's level within 0.75 dB. On the ctest's part of
the set (3 clips of 3 s, held-out voices) every gate in dB has at least 0.5 dB of room
and every class floor in dB at least 0.3 dB (so a machine whose arithmetic differs a little
still passes: the tightest are cafe at 50 and RNNoise's speech level in street noise at
0.3 dB), but for Silvane's hum at 100 and 50 and clicks at 100, 0.12, 0.28 and 0.16 dB
above floors that stayed where they were when the model that gained on street noise took
0.06 to 0.2 dB off them;
on the full set the figures differ.

Every set is made twice: with the voices training draws from, and with the held-out
voice family (synth_data.held_out_speaker: languages and espeak-ng variants no training
run hears, speaking rates and pitches wider than training's, each sentence at its own
level from -35 to -10 dBFS). Both are printed side by side; the gates and floors judge
the held-out voices, so they cannot be passed by fitting the material.

Per noise class (every kind training draws from, the held-out kinds no training run
sees, and synth_data.HELD_OUT_STREET: street noise of another make, fast narrow-band
events), from a second set of clips: the SI-SDR gain of Silvane and of RNNoise at
intensity 50 and 100, and the change of STOI (stoi.py); Silvane's gains and STOI
change at each intensity have a floor per class (CLASS_FLOORS), and RNNoise at 100
keeps the speech's level, its STOI and a pause reduction per class (BAND_FLOORS). On clean speech,
Silvane's output at both intensities keeps an SI-SDR and a STOI floor: it must not
make clean speech worse. Beside them, the ceiling of any engine that scales each bin
of the stage's transform by a gain from 0 to 1 (as Silvane does), mixed with the
input as the stage mixes: the best such gain, computed from the clean speech itself.
At intensity 50 half the input stays in, so no engine gains more than 6 dB there.

  quality_gate.py NR_EVAL [--clips N] [--seconds S] [--seed S] [--not-yet ENGINE:CONDITION]
                  [--silvane-blob M.qov] [--bands-blob M.qov] [--no-classes]
  quality_gate.py NR_EVAL --detail ENGINE [--intensity P ...] [--clips N] [--bands-blob M.qov]

--silvane-blob and --bands-blob measure a blob before it is embedded. Exits 1 when a
gate fails; a gate named with --not-yet is measured and shown but does not fail the
run (a gate the committed models do not meet yet). --detail measures one engine per
noise kind at each --intensity (50 and 100 unless given) and gates nothing.
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

# The gate's work is many small arrays in several processes at once: BLAS threads of
# their own per process only spin against each other, and on a loaded machine their
# spinning took two thirds of the run. Set before numpy is first imported.
for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stoi  # noqa: E402
import synth_data  # noqa: E402

HELD_OUT_SEED = 991_2026
HOP = 480
SETTLE = synth_data.RATE // 2
SNR_DB = 5.0
PAUSE_WINDOW = synth_data.RATE // 50

# (engine, condition, gate in dB, what is gated)
GATES = (
    ("Silvane", "stationary", 8.0, "improvement"),
    ("Silvane", "babble", 3.5, "improvement"),
    ("Silvane", "clean", -0.5, "level"),
    ("RNNoise", "stationary", 8.0, "improvement"),
    ("RNNoise", "stationary", 20.0, "pauses"),
    ("RNNoise", "clean", -0.75, "level"),
    ("RNNoise", "held-out", 3.0, "improvement"),
    ("RNNoise", "held-out", 10.0, "pauses"),
)
CONDITIONS = (("stationary", synth_data.STATIONARY), ("babble", ("babble",)), ("clean", None),
              ("held-out", synth_data.HELD_OUT))


def make_pairs(rng, clips, seconds, kinds, talkers=False, voices="trained"):
    """[(noisy, clean, kind)]: clips of speech, each with the next of the kinds at
    SNR_DB (kinds None: the clean speech itself). With voices "held-out", each clip is
    one talker of the held-out family (synth_data.held_out_speaker, which no training
    run hears) whose level moves between sentences within synth_data.HELD_OUT_LEVELS;
    otherwise, with talkers, each clip is one talker of espeak-ng's or festival's (as
    the training clips are), and without, each sentence is a random espeak-ng voice,
    the clip's peak at half of full scale."""
    pairs = []
    for i in range(clips):
        if voices == "held-out":
            who = synth_data.held_out_speaker(rng)
            clean = synth_data.held_out_speech(rng, seconds, who=who)
        else:
            who = synth_data.speaker(rng, synth_data.FESTIVAL_SHARE) if talkers else None
            clean = synth_data.speech(rng, seconds, who=who)
            clean *= 0.5 / max(1e-6, float(np.max(np.abs(clean))))
        if kinds is None:
            pairs.append((clean.copy(), clean, "clean"))
            continue
        kind = kinds[i % len(kinds)]
        noisy = synth_data.mix(clean, synth_data.noise(rng, kind, clean.size, exclude=who),
                               SNR_DB)
        peak = float(np.max(np.abs(noisy)))
        scale = 0.9 / peak if peak > 0.9 else 1.0
        pairs.append((noisy * scale, clean * scale, kind))
    return pairs

CLASSES = synth_data.KINDS + synth_data.HELD_OUT + synth_data.HELD_OUT_STREET
INTENSITIES = (50, 100)
# Silvane's floors per class, on the held-out voices: SI-SDR gain in dB at intensity 50
# and 100, STOI change at 50 and 100. The last row is clean speech: output SI-SDR in dB
# and STOI at 50 and 100.
CLASS_FLOORS = {
    "white": (4.2, 8.0, 0.0, -0.01),
    "pink": (3.5, 6.5, 0.0, 0.01),
    "brown": (5.0, 17.0, -0.02, -0.02),
    "hum": (3.0, 4.8, -0.01, 0.0),
    "fan": (4.5, 12.0, -0.02, -0.01),
    "clicks": (4.5, 10.5, 0.01, 0.03),
    "babble": (1.4, 2.2, -0.01, 0.0),
    "keyboard": (4.5, 12.0, 0.01, 0.03),
    "moving-fan": (3.5, 7.5, 0.0, 0.01),
    "street": (2.5, 4.5, 0.0, 0.0),
    "rain": (3.0, 5.0, 0.0, -0.04),
    "cafe": (2.3, 3.5, 0.01, 0.02),
    "vacuum": (2.9, 5.0, 0.0, -0.025),
    "traffic": (0.9, 1.3, -0.01, -0.01),
    "clean": (40.0, 40.0, 0.99, 0.99),
}
# RNNoise's floors at intensity 100 per class, on the held-out voices: the speech level
# in dB and the STOI change (BAND_STOI_FLOORS where it is lower; clean speech: the level
# only); and the pause reduction in dB, averaged over the noise classes.
BAND_FLOORS = (-1.35, -0.03)
BAND_STOI_FLOORS = {"rain": -0.045}
BAND_PAUSE_FLOOR = 10.0


VOICE_SETS = ("trained", "held-out")


def make_set(seed, clips, seconds, voices="trained"):
    """{condition: [(noisy, clean, kind)]}, the same for every engine; the held-out
    voices' clips from a stream of their own."""
    rng = np.random.default_rng(seed if voices == "trained" else [seed, 5])
    return {condition: make_pairs(rng, clips, seconds, kinds, talkers=condition == "held-out",
                                  voices=voices)
            for condition, kinds in CONDITIONS}


def _class_clips(args):
    seed, index, kind, clips, seconds, voices = args
    stream = 2 if voices == "trained" else 6
    return make_pairs(np.random.default_rng([seed, stream, index]), clips, seconds, (kind,),
                      voices=voices)


def make_classes(seed, clips, seconds, voices="trained", workers=3):
    """{class: [(noisy, clean)]}: clips of every noise class at SNR_DB, each class from a
    stream of its own (the gated conditions' clips stay as they were), made side by side."""
    jobs = [(seed, i, kind, clips, seconds, voices) for i, kind in enumerate(CLASSES)]
    with multiprocessing.Pool(workers) as pool:
        return dict(zip(CLASSES, pool.map(_class_clips, jobs, chunksize=1)))


def run_engine(nr_eval, engine, pairs, workdir, intensity=100, extra=()):
    args = [nr_eval, "--engine", engine, "--intensity", str(intensity), *extra]
    outs = []
    for i, pair in enumerate(pairs):
        noisy = pair[0]
        src = os.path.join(workdir, f"{engine}-{intensity}-{i}-in.f32")
        dst = os.path.join(workdir, f"{engine}-{intensity}-{i}-out.f32")
        noisy.astype("<f4").tofile(src)
        args += [src, dst]
        outs.append(dst)
    subprocess.run(args, check=True)
    return [np.fromfile(p, dtype="<f4") for p in outs]


def aligned(noisy, clean, out):
    """(input, reference, output) without the settling part, the output one hop back."""
    n = clean.size - HOP
    return noisy[SETTLE:n], clean[SETTLE:n], out[SETTLE + HOP:n + HOP]


def class_figures(noisy, clean, out):
    """(input SI-SDR, output SI-SDR, input STOI, output STOI, speech level in dB, pause
    reduction in dB or NaN)."""
    x, ref, y = aligned(noisy, clean, out)
    rate = synth_data.RATE
    _, _, level, pauses = measure(noisy, clean, out)
    return (synth_data.si_sdr(x, ref), synth_data.si_sdr(y, ref), stoi.stoi(ref, x, rate),
            stoi.stoi(ref, y, rate), level, pauses)


def mask_ceiling(noisy, clean):
    """(dry, wet): the stage's two parts for the best per-bin gain in 0..1 (the clean
    spectrum's part along the noisy one), with the stage's window and hops, one hop late
    as the stage's output is; mixed at an intensity they are the most a masking engine
    can reach there."""
    n = noisy.size // HOP * HOP
    w = np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * np.arange(2 * HOP) / (2 * HOP - 1)))

    def spectra(x):
        padded = np.concatenate([np.zeros(HOP), x[:n]])
        frames = np.lib.stride_tricks.sliding_window_view(padded, 2 * HOP)[::HOP]
        return np.fft.rfft(frames * w, axis=-1)

    x, s = spectra(noisy), spectra(clean)
    gain = np.clip((s * np.conj(x)).real / np.maximum(np.abs(x) ** 2, 1e-20), 0.0, 1.0)
    frames = np.fft.irfft(gain * x, n=2 * HOP, axis=-1) * w
    wet = np.zeros(n + HOP)
    for t, f in enumerate(frames):
        wet[t * HOP:t * HOP + 2 * HOP] += f
    wet = wet[:n] / np.sqrt(np.sum(w * w) / HOP)
    return np.concatenate([np.zeros(HOP), noisy[:n - HOP]]), wet


def evaluate_classes(nr_eval, sets, workdir, blobs, not_yet):
    """sets: {voices: ({class: [(noisy, clean, kind)]}, clean clips)}. Per voice set,
    class and engine at each intensity: mean figures; prints each class's trained and
    held-out rows and returns whether the held-out rows meet their floors."""
    names = list(CLASSES) + ["clean"]
    pairs, spans, at = [], {}, 0
    for voices, (classes, clean) in sets.items():
        for name in names:
            clips = classes[name] if name != "clean" else clean
            pairs += [p[:2] for p in clips]
            spans[voices, name] = (at, at + len(clips))
            at += len(clips)

    def run(engine, intensity):
        outs = run_engine(nr_eval, engine, pairs, workdir, intensity, blobs)
        return np.array([class_figures(n, c, o) for (n, c), o in zip(pairs, outs)])

    runs = [(engine, intensity) for engine in ("Silvane", "RNNoise") for intensity in INTENSITIES]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        measured = dict(zip(runs, pool.map(lambda r: run(*r), runs)))
    figures = {}
    for (engine, intensity), m in measured.items():
        for (voices, name), (lo, hi) in spans.items():
            with warnings.catch_warnings():
                # A class whose clips have no pause has no pause figure.
                warnings.simplefilter("ignore", RuntimeWarning)
                figures[engine, intensity, voices, name] = np.nanmean(m[lo:hi], axis=0)
    ceiling = {}
    for voices, (classes, _) in sets.items():
        for name in CLASSES:
            gains = {intensity: [] for intensity in INTENSITIES}
            for noisy, clean_ in (p[:2] for p in classes[name]):
                dry, wet = mask_ceiling(noisy, clean_)
                for intensity, k in ((i, i / 100) for i in INTENSITIES):
                    x, ref, y = aligned(noisy, clean_, dry * (1 - k) + wet * k)
                    gains[intensity].append(synth_data.si_sdr(y, ref) - synth_data.si_sdr(x, ref))
            for intensity in INTENSITIES:
                ceiling[intensity, voices, name] = float(np.mean(gains[intensity]))
    ok, pauses = True, []
    print(f"\n{'class':11} {'voices':8} {'SI-SDR in':>9} {'S50':>6} {'S100':>6} {'R50':>6} "
          f"{'R100':>6}  {'STOI in':>7} {'dS50':>6} {'dS100':>6} {'dR100':>6}  {'lR100':>6} "
          f"{'pR100':>6}  {'M50':>6} {'M100':>6}")
    for name in names:
        for voices in sets:
            s50, s100 = (figures["Silvane", i, voices, name] for i in INTENSITIES)
            r50, r100 = (figures["RNNoise", i, voices, name] for i in INTENSITIES)
            if name == "clean":
                # Clean speech has no input SI-SDR to gain on: the output's own figures.
                values = (s50[1], s100[1], s50[3], s100[3])
                band = (r100[4], np.nan)
                print(f"{name:11} {voices:8} {'':>9} {s50[1]:6.2f} {s100[1]:6.2f} {r50[1]:6.2f} "
                      f"{r100[1]:6.2f}  {'':>7} {s50[3]:6.3f} {s100[3]:6.3f} {r100[3]:6.3f}  "
                      f"{r100[4]:6.2f} {'':>6}  {'':>6} {'':>6}", end="")
            else:
                values = (s50[1] - s50[0], s100[1] - s100[0], s50[3] - s50[2],
                          s100[3] - s100[2])
                band = (r100[4], r100[3] - r100[2])
                if voices == "held-out":
                    pauses.append(r100[5])
                print(f"{name:11} {voices:8} {s50[0]:9.2f} {values[0]:6.2f} {values[1]:6.2f} "
                      f"{r50[1] - r50[0]:6.2f} {r100[1] - r100[0]:6.2f}  {s50[2]:7.3f} "
                      f"{values[2]:6.3f} {values[3]:6.3f} {band[1]:6.3f}  {band[0]:6.2f} "
                      f"{r100[5]:6.2f}  {ceiling[50, voices, name]:6.2f} "
                      f"{ceiling[100, voices, name]:6.2f}", end="")
            if voices != "held-out":
                print()
                continue
            failed = [label for label, v, f in zip(("S50", "S100", "dS50", "dS100"), values,
                                                    CLASS_FLOORS[name]) if not v >= f]
            waived = f"Silvane:{name}" in not_yet
            ok &= not failed or waived
            band_floors = (BAND_FLOORS[0], BAND_STOI_FLOORS.get(name, BAND_FLOORS[1]))
            band_failed = [label for label, v, f in zip(("lR100", "dR100"), band, band_floors)
                           if not np.isnan(v) and not v >= f]
            band_waived = f"RNNoise:{name}" in not_yet
            ok &= not band_failed or band_waived
            verdict = []
            if failed:
                verdict.append("FAIL " + ",".join(failed) + (" (not yet)" if waived else ""))
            if band_failed:
                verdict.append("FAIL " + ",".join(band_failed)
                               + (" (not yet)" if band_waived else ""))
            held = (" noise held out"
                    if name in synth_data.HELD_OUT + synth_data.HELD_OUT_STREET else "")
            print(f"  {'; '.join(verdict) or 'ok'}{held}")
    mean_pauses = float(np.nanmean(pauses))
    pauses_ok = mean_pauses >= BAND_PAUSE_FLOOR
    ok &= pauses_ok or "RNNoise:pauses" in not_yet
    print(f"RNNoise at 100, held-out voices: pause reduction {mean_pauses:.2f} dB over the noise "
          f"classes, floor {BAND_PAUSE_FLOOR:g}: {'ok' if pauses_ok else 'FAIL'}")
    print("S: Silvane, R: RNNoise, at intensity 50/100: SI-SDR gain in dB (clean: output "
          "SI-SDR); dS/dR: STOI change (clean: output STOI); lR100: RNNoise's speech level "
          "at 100 in dB; pR100: its pause reduction at 100 in dB; M: the ceiling of a "
          "per-bin gain from 0 to 1 (SI-SDR gain). Floors apply to the held-out voices' rows.")
    return ok


def pause_mask(clean):
    """The 20 ms windows inside the speech pauses: silent, and so are both neighbours."""
    frames = clean[:clean.size // PAUSE_WINDOW * PAUSE_WINDOW].reshape(-1, PAUSE_WINDOW)
    quiet = np.sqrt(np.mean(frames.astype(np.float64) ** 2, axis=1)) < 1e-4
    return quiet & np.roll(quiet, 1) & np.roll(quiet, -1)


def pause_energy(signal, mask):
    frames = signal[:mask.size * PAUSE_WINDOW].reshape(-1, PAUSE_WINDOW)[mask]
    return float(np.sum(frames.astype(np.float64) ** 2))


def measure(noisy, clean, out):
    """(input SI-SDR, output SI-SDR, output level along the clean speech in dB, pause
    reduction in dB or NaN when the clip has no pause or no noise)."""
    n = clean.size - HOP
    ref = clean[SETTLE:n]
    processed = out[SETTLE + HOP:n + HOP]
    before = synth_data.si_sdr(noisy[SETTLE:n], ref)
    after = synth_data.si_sdr(processed, ref)
    alpha = float(np.dot(processed, ref) / (np.dot(ref, ref) + 1e-12))
    mask = pause_mask(ref)
    e_in, e_out = pause_energy(noisy[SETTLE:n], mask), pause_energy(processed, mask)
    pauses = 10 * np.log10(e_in / max(e_out, 1e-20)) if mask.any() and e_in > 1e-12 else np.nan
    return before, after, 20 * np.log10(max(alpha, 1e-9)), pauses


def blob_args(silvane_blob, bands_blob):
    out = []
    if silvane_blob:
        out += ["--silvane-blob", silvane_blob]
    if bands_blob:
        out += ["--bands-blob", bands_blob]
    return out


def evaluate(nr_eval, clips, seconds, seed, not_yet=(), silvane_blob=None, bands_blob=None,
             per_class=True):
    data = {voices: make_set(seed, clips, seconds, voices) for voices in VOICE_SETS}
    extra = blob_args(silvane_blob, bands_blob)
    results, ok, measured = [], True, {}
    with tempfile.TemporaryDirectory(prefix="sonvex-gate-") as workdir:
        for engine, condition, gate, what in GATES:
            row = []
            for voices in VOICE_SETS:
                pairs = data[voices][condition]
                if (engine, condition, voices) not in measured:
                    outs = run_engine(nr_eval, engine, pairs, workdir, 100, extra)
                    m = np.array([measure(n, c, o) for (n, c, _), o in zip(pairs, outs)])
                    measured[engine, condition, voices] = (
                        m[:, 0].mean(), m[:, 1].mean(), m[:, 2].mean(),
                        np.nanmean(m[:, 3]) if condition != "clean" else np.nan)
                before, after, level, pauses = measured[engine, condition, voices]
                row.append((before, after, level, pauses,
                            {"level": level, "pauses": pauses}.get(what, after - before)))
            passed = row[1][4] >= gate
            ok &= passed or f"{engine}:{condition}" in not_yet
            results.append((engine, condition, row, what, gate, passed))
    print(f"{'':20} {'trained voices':^31}  {'held-out voices':^31}")
    print(f"{'engine':8} {'condition':11} " + "  ".join(
        [f"{'SI-SDR in':>9} {'out':>7} {'level':>6} {'pauses':>6}"] * 2)
        + f" {'gated':>11} {'trained':>7} {'held':>6} {'gate':>6}")
    for engine, condition, row, what, gate, passed in results:
        cells = []
        for before, after, level, pauses, _ in row:
            before_text = "clean" if condition == "clean" else f"{before:9.2f}"
            pauses_text = "" if np.isnan(pauses) else f"{pauses:6.2f}"
            cells.append(f"{before_text:>9} {after:7.2f} {level:6.2f} {pauses_text:>6}")
        print(f"{engine:8} {condition:11} " + "  ".join(cells)
              + f" {what:>11} {row[0][4]:7.2f} {row[1][4]:6.2f} {gate:6.1f} "
              f"{'ok' if passed else 'FAIL'}"
              f"{' (not yet)' if f'{engine}:{condition}' in not_yet else ''}")
    print("Gates apply to the held-out voices (held); the trained voices' value is shown beside.")
    if per_class:
        sets = {voices: (make_classes(seed, clips, seconds, voices), data[voices]["clean"])
                for voices in VOICE_SETS}
        with tempfile.TemporaryDirectory(prefix="sonvex-gate-") as workdir:
            ok &= evaluate_classes(nr_eval, sets, workdir, extra, not_yet)
    return ok


def detail(nr_eval, engine, intensities, clips, seconds, seed, silvane_blob=None,
           bands_blob=None):
    """Per noise kind and intensity: SI-SDR in, out and gained, pause reduction; then
    clean speech's SI-SDR and level."""
    rng = np.random.default_rng(seed + 1)
    sets = [(kind, make_pairs(rng, clips, seconds, (kind,), talkers=True))
            for kind in synth_data.KINDS + synth_data.HELD_OUT]
    sets.append(("clean", make_pairs(rng, clips, seconds, None, talkers=True)))
    extra = blob_args(silvane_blob, bands_blob)
    print(f"{engine}: {clips} clips of {seconds:g} s per kind at {SNR_DB:g} dB SNR")
    print(f"{'kind':10} {'k':>4} {'SI-SDR in':>9} {'out':>7} {'gain':>6} {'pauses':>6} "
          f"{'level':>6}")
    with tempfile.TemporaryDirectory(prefix="sonvex-gate-") as workdir:
        for intensity in intensities:
            gains, reductions = [], []
            for kind, pairs in sets:
                outs = run_engine(nr_eval, engine, pairs, workdir, intensity, extra)
                m = np.array([measure(n, c, o) for (n, c, _), o in zip(pairs, outs)])
                before, after, level = m[:, 0].mean(), m[:, 1].mean(), m[:, 2].mean()
                if kind == "clean":
                    print(f"{kind:10} {intensity:4g} {'':>9} {after:7.2f} {'':>6} {'':>6} "
                          f"{level:6.2f}")
                    continue
                pauses = np.nanmean(m[:, 3])
                gains.append(after - before)
                reductions.append(pauses)
                print(f"{kind:10} {intensity:4g} {before:9.2f} {after:7.2f} {after - before:6.2f} "
                      f"{pauses:6.2f} {level:6.2f}")
            print(f"{'mean':10} {intensity:4g} {'':>9} {'':>7} {np.mean(gains):6.2f} "
                  f"{np.mean(reductions):6.2f}")


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("nr_eval")
    p.add_argument("--clips", type=int, default=20, help="clips per condition")
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--seed", type=int, default=HELD_OUT_SEED)
    p.add_argument("--not-yet", action="append", default=[], metavar="ENGINE:CONDITION")
    p.add_argument("--silvane-blob", help="a Silvane blob in place of the embedded one")
    p.add_argument("--no-classes", action="store_true", help="leave out the per-class table")
    p.add_argument("--bands-blob", help="a band-suppressor blob in place of the embedded one")
    p.add_argument("--detail", metavar="ENGINE", help="per noise kind and intensity, no gates")
    p.add_argument("--intensity", type=float, action="append", help="with --detail")
    a = p.parse_args(argv)
    if shutil.which("espeak-ng") is None:
        print("SKIP: espeak-ng is not installed")
        return 77
    try:
        if a.detail:
            detail(a.nr_eval, a.detail, a.intensity or [50, 100], a.clips, a.seconds, a.seed,
                   a.silvane_blob, a.bands_blob)
            return 0
        return 0 if evaluate(a.nr_eval, a.clips, a.seconds, a.seed, a.not_yet,
                             a.silvane_blob, a.bands_blob, not a.no_classes) else 1
    except subprocess.CalledProcessError as e:
        print(f"nr-eval failed with status {e.returncode}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
