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

  quality_gate.py NR_EVAL [--clips N] [--seconds S] [--seed S] [--not-yet ENGINE:CONDITION]
                  [--silvane-blob M.qov]

--silvane-blob measures a Silvane blob before it is embedded. Exits 1 when a gate fails; a gate named with --not-yet is measured and shown
but does not fail the run (a gate the committed models do not meet yet).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


def run_engine(nr_eval, engine, pairs, workdir, extra=()):
    args = [nr_eval, "--engine", engine, "--intensity", "100", *extra]
    outs = []
    for i, (noisy, _) in enumerate(pairs):
        src = os.path.join(workdir, f"{engine}-{i}-in.f32")
        dst = os.path.join(workdir, f"{engine}-{i}-out.f32")
        noisy.astype("<f4").tofile(src)
        args += [src, dst]
        outs.append(dst)
    subprocess.run(args, check=True)
    return [np.fromfile(p, dtype="<f4") for p in outs]


def measure(noisy, clean, out):
    """(input SI-SDR, output SI-SDR, output level along the clean speech in dB)."""
    n = clean.size - HOP
    ref = clean[SETTLE:n]
    processed = out[SETTLE + HOP:n + HOP]
    before = synth_data.si_sdr(noisy[SETTLE:n], ref)
    after = synth_data.si_sdr(processed, ref)
    alpha = float(np.dot(processed, ref) / (np.dot(ref, ref) + 1e-12))
    return before, after, 20 * np.log10(max(alpha, 1e-9))


def evaluate(nr_eval, clips, seconds, seed, not_yet=(), silvane_blob=None):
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
    return ok


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("nr_eval")
    p.add_argument("--clips", type=int, default=20, help="clips per condition")
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--seed", type=int, default=HELD_OUT_SEED)
    p.add_argument("--not-yet", action="append", default=[], metavar="ENGINE:CONDITION")
    p.add_argument("--silvane-blob", help="a Silvane blob in place of the embedded one")
    a = p.parse_args(argv)
    if shutil.which("espeak-ng") is None:
        print("SKIP: espeak-ng is not installed")
        return 77
    try:
        return 0 if evaluate(a.nr_eval, a.clips, a.seconds, a.seed, a.not_yet,
                             a.silvane_blob) else 1
    except subprocess.CalledProcessError as e:
        print(f"nr-eval failed with status {e.returncode}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
