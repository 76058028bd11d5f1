#!/usr/bin/python3
"""Measures the noise-reduction engines through the product's stage code.

Makes a test set from a held-out seed (speech from voices, rates and pitches the
seed picks, noise of each kind mixed at 5 dB SNR, and clean speech), runs every
clip through nr-eval (the stage as the chain runs it: mono, blocks of 960) and
reports the SI-SDR improvement per condition. The output is one hop late; it is
aligned before measuring, and the first half second (the noise floor settling)
is left out.

Gates: Silvane improves stationary noise by at least 8 dB and babble by 4 dB and
keeps clean speech's level within 0.5 dB (the part of the output along the clean
speech, 20 log10 of its scale); RNNoise improves stationary noise by 6 dB.

Per noise class (every kind training draws from, and the held-out kinds no training
run sees), from a second set of clips: the SI-SDR gain of Silvane and of RNNoise at
intensity 50 and 100, and the change of STOI (stoi.py); Silvane's gains and STOI
change at each intensity have a floor per class (CLASS_FLOORS). On clean speech,
Silvane's output at both intensities keeps an SI-SDR and a STOI floor: it must not
make clean speech worse.

  quality_gate.py NR_EVAL [--clips N] [--seconds S] [--seed S] [--not-yet ENGINE:CONDITION]
                  [--silvane-blob M.qov] [--no-classes]

--silvane-blob measures a Silvane blob before it is embedded. Exits 1 when a gate fails; a gate named with --not-yet is measured and shown
but does not fail the run (a gate the committed models do not meet yet).
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stoi  # noqa: E402
import synth_data  # noqa: E402

HELD_OUT_SEED = 991_2026
HOP = 480
SETTLE = synth_data.RATE // 2
SNR_DB = 5.0

# (engine, condition, noise kinds or None for clean, gate in dB, what is gated)
GATES = (
    ("Silvane", "stationary", synth_data.STATIONARY, 8.0, "improvement"),
    ("Silvane", "babble", ("babble",), 4.0, "improvement"),
    ("Silvane", "clean", None, -0.5, "level"),
    ("RNNoise", "stationary", synth_data.STATIONARY, 6.0, "improvement"),
)

CLASSES = synth_data.KINDS + synth_data.HELD_OUT
INTENSITIES = (50, 100)
# Silvane's floors per class: SI-SDR gain in dB at intensity 50 and 100, STOI change at
# 50 and 100. The last row is clean speech: output SI-SDR in dB and STOI at 50 and 100.
CLASS_FLOORS = {
    "white": (4.5, 10.0, -0.01, -0.01),
    "pink": (3.5, 6.5, 0.0, 0.01),
    "brown": (5.0, 19.5, -0.02, -0.02),
    "hum": (4.0, 9.0, -0.01, 0.0),
    "fan": (4.5, 12.0, -0.02, -0.01),
    "clicks": (4.5, 10.5, 0.01, 0.03),
    "babble": (2.0, 2.5, -0.01, 0.0),
    "keyboard": (4.5, 12.0, 0.01, 0.03),
    "moving-fan": (3.5, 7.5, 0.0, 0.01),
    "street": (2.5, 4.5, 0.0, 0.0),
    "rain": (1.5, 2.0, -0.02, -0.06),
    "cafe": (1.5, 2.5, -0.01, -0.01),
    "vacuum": (0.5, 1.5, -0.02, -0.02),
    "clean": (40.0, 40.0, 0.99, 0.99),
}


def make_set(seed, clips, seconds):
    """{condition: [(noisy, clean)]}, the same for every engine."""
    rng = np.random.default_rng(seed)
    out = {}
    for condition, kinds in (("stationary", synth_data.STATIONARY), ("babble", ("babble",)),
                             ("clean", None)):
        pairs = []
        for i in range(clips):
            clean = synth_data.speech(rng, seconds)
            clean *= 0.5 / max(1e-6, float(np.max(np.abs(clean))))
            if kinds is None:
                pairs.append((clean.copy(), clean))
                continue
            kind = kinds[i % len(kinds)]
            noisy = synth_data.mix(clean, synth_data.noise(rng, kind, clean.size), SNR_DB)
            peak = float(np.max(np.abs(noisy)))
            scale = 0.9 / peak if peak > 0.9 else 1.0
            pairs.append((noisy * scale, clean * scale))
        out[condition] = pairs
    return out


def _class_clips(args):
    seed, index, kind, clips, seconds = args
    rng = np.random.default_rng([seed, 2, index])
    pairs = []
    for _ in range(clips):
        clean = synth_data.speech(rng, seconds)
        clean *= 0.5 / max(1e-6, float(np.max(np.abs(clean))))
        noisy = synth_data.mix(clean, synth_data.noise(rng, kind, clean.size), SNR_DB)
        peak = float(np.max(np.abs(noisy)))
        scale = 0.9 / peak if peak > 0.9 else 1.0
        pairs.append((noisy * scale, clean * scale))
    return pairs


def make_classes(seed, clips, seconds, workers=3):
    """{class: [(noisy, clean)]}: clips of every noise class at SNR_DB, each class from a
    stream of its own (the gated conditions' clips stay as they were), made side by side."""
    jobs = [(seed, i, kind, clips, seconds) for i, kind in enumerate(CLASSES)]
    with multiprocessing.Pool(workers) as pool:
        return dict(zip(CLASSES, pool.map(_class_clips, jobs, chunksize=1)))


def run_engine(nr_eval, engine, pairs, workdir, extra=(), intensity=100):
    args = [nr_eval, "--engine", engine, "--intensity", str(intensity), *extra]
    outs = []
    for i, (noisy, _) in enumerate(pairs):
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
    """(input SI-SDR, output SI-SDR, input STOI, output STOI)."""
    x, ref, y = aligned(noisy, clean, out)
    rate = synth_data.RATE
    return (synth_data.si_sdr(x, ref), synth_data.si_sdr(y, ref), stoi.stoi(ref, x, rate),
            stoi.stoi(ref, y, rate))


def evaluate_classes(nr_eval, classes, clean, workdir, silvane_blob, not_yet):
    """Per class and engine at each intensity: mean figures; prints the table and returns
    whether Silvane meets its floors."""
    names = list(classes) + ["clean"]
    pairs = [p for name in names for p in (classes[name] if name != "clean" else clean)]
    spans, at = {}, 0
    for name in names:
        count = len(classes[name]) if name != "clean" else len(clean)
        spans[name] = (at, at + count)
        at += count
    def run(engine, intensity):
        extra = ("--silvane-blob", silvane_blob) if silvane_blob and engine == "Silvane" else ()
        outs = run_engine(nr_eval, engine, pairs, workdir, extra, intensity)
        return np.array([class_figures(n, c, o) for (n, c), o in zip(pairs, outs)])

    runs = [(engine, intensity) for engine in ("Silvane", "RNNoise") for intensity in INTENSITIES]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        measured = dict(zip(runs, pool.map(lambda r: run(*r), runs)))
    figures = {}
    for (engine, intensity), m in measured.items():
        for name, (lo, hi) in spans.items():
            figures[engine, intensity, name] = np.nanmean(m[lo:hi], axis=0)
    ok = True
    print(f"\n{'class':11} {'SI-SDR in':>9} {'S50':>6} {'S100':>6} {'R50':>6} {'R100':>6}  "
          f"{'STOI in':>7} {'dS50':>6} {'dS100':>6} {'dR100':>6}")
    for name in names:
        s50, s100 = figures["Silvane", 50, name], figures["Silvane", 100, name]
        r50, r100 = figures["RNNoise", 50, name], figures["RNNoise", 100, name]
        floors = CLASS_FLOORS[name]
        if name == "clean":
            # Clean speech has no input SI-SDR to gain on: the output's own figures.
            values = (s50[1], s100[1], s50[3], s100[3])
            print(f"{name:11} {'':>9} {s50[1]:6.2f} {s100[1]:6.2f} {r50[1]:6.2f} {r100[1]:6.2f}  "
                  f"{'':>7} {s50[3]:6.3f} {s100[3]:6.3f} {r100[3]:6.3f}", end="")
        else:
            values = (s50[1] - s50[0], s100[1] - s100[0], s50[3] - s50[2], s100[3] - s100[2])
            print(f"{name:11} {s50[0]:9.2f} {values[0]:6.2f} {values[1]:6.2f} "
                  f"{r50[1] - r50[0]:6.2f} {r100[1] - r100[0]:6.2f}  {s50[2]:7.3f} "
                  f"{values[2]:6.3f} {values[3]:6.3f} {r100[3] - r100[2]:6.3f}", end="")
        failed = [i for i, (v, f) in enumerate(zip(values, floors)) if not v >= f]
        waived = f"Silvane:{name}" in not_yet
        ok &= not failed or waived
        held = " held out" if name in synth_data.HELD_OUT else ""
        verdict = "ok" if not failed else "FAIL " + ",".join(
            ("S50", "S100", "dS50", "dS100")[i] for i in failed)
        print(f"  {verdict}{' (not yet)' if failed and waived else ''}{held}")
    print("S: Silvane, R: RNNoise, at intensity 50/100: SI-SDR gain in dB (clean: output "
          "SI-SDR); dS/dR: STOI change (clean: output STOI)")
    return ok


def measure(noisy, clean, out):
    """(input SI-SDR, output SI-SDR, output level along the clean speech in dB)."""
    x, ref, processed = aligned(noisy, clean, out)
    before = synth_data.si_sdr(x, ref)
    after = synth_data.si_sdr(processed, ref)
    alpha = float(np.dot(processed, ref) / (np.dot(ref, ref) + 1e-12))
    return before, after, 20 * np.log10(max(alpha, 1e-9))


def evaluate(nr_eval, clips, seconds, seed, not_yet=(), silvane_blob=None, per_class=True):
    data = make_set(seed, clips, seconds)
    results, ok = [], True
    with tempfile.TemporaryDirectory(prefix="sonvex-gate-") as workdir:
        for engine, condition, _, gate, what in GATES:
            pairs = data[condition]
            extra = ("--silvane-blob", silvane_blob) if silvane_blob else ()
            outs = run_engine(nr_eval, engine, pairs, workdir, extra)
            m = np.array([measure(n, c, o) for (n, c), o in zip(pairs, outs)])
            before, after, level = m[:, 0].mean(), m[:, 1].mean(), m[:, 2].mean()
            value = level if what == "level" else after - before
            passed = value >= gate
            ok &= passed or f"{engine}:{condition}" in not_yet
            results.append((engine, condition, before, after, level, value, gate, passed))
    print(f"{'engine':8} {'condition':11} {'SI-SDR in':>9} {'out':>7} {'level':>6} "
          f"{'gated':>7} {'gate':>6}")
    for engine, condition, before, after, level, value, gate, passed in results:
        before_text = "clean" if condition == "clean" else f"{before:9.2f}"
        print(f"{engine:8} {condition:11} {before_text:>9} {after:7.2f} {level:6.2f} "
              f"{value:7.2f} {gate:6.1f} {'ok' if passed else 'FAIL'}"
              f"{' (not yet)' if f'{engine}:{condition}' in not_yet else ''}")
    if per_class:
        classes = make_classes(seed, clips, seconds)
        with tempfile.TemporaryDirectory(prefix="sonvex-gate-") as workdir:
            ok &= evaluate_classes(nr_eval, classes, data["clean"], workdir, silvane_blob,
                                   not_yet)
    return ok


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("nr_eval")
    p.add_argument("--clips", type=int, default=20, help="clips per condition")
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--seed", type=int, default=HELD_OUT_SEED)
    p.add_argument("--not-yet", action="append", default=[], metavar="ENGINE:CONDITION")
    p.add_argument("--silvane-blob", help="a Silvane blob in place of the embedded one")
    p.add_argument("--no-classes", action="store_true", help="leave out the per-class table")
    a = p.parse_args(argv)
    if shutil.which("espeak-ng") is None:
        print("SKIP: espeak-ng is not installed")
        return 77
    try:
        return 0 if evaluate(a.nr_eval, a.clips, a.seconds, a.seed, a.not_yet,
                             a.silvane_blob, not a.no_classes) else 1
    except subprocess.CalledProcessError as e:
        print(f"nr-eval failed with status {e.returncode}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
