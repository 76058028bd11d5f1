#!/usr/bin/env python3
"""The echo model aec7: fits its parameters, exports and checks the blob,
measures a held-out test set.

  aec7.py export OUT.qov [PARAMS.json]   the blob from given (or default) parameters
  aec7.py fit OUT.qov [--minutes M] [--start PARAMS.json]
                                         fits on seed 1, writes OUT.qov and OUT.json
  aec7.py measure [PARAMS.json]          the gates' figures on the held-out seed 2, with
                                         double talk that starts in a converged call
  aec7.py sample OUT.s16                 a fixed part of the held-out material for the
                                         stage's quality test: 4 s of 48 kHz int16 stereo,
                                         far-end speech left, near-end speech right
  aec7.py sample-held-out OUT.s16        13 s of the held-out voices (24 kHz int16 stereo)
                                         for the stage's quality test

measure prints the held-out voices and rooms (echo_data.held_out_example, which no fit
sees) beside the fit's own kind of material.

The graph (aec7_graph.py) is a frequency-domain echo canceller whose handful of
constants (step size, proportionate mix, regularisers, smoothing, residual
suppression) are fitted by coordinate search on synthesised echo material:
the score is the echo return loss enhancement after 2 s, with the near end's
loss in double talk and alone held under its limits. Every run is seeded.
"""
import argparse
import json
import multiprocessing
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aec7_graph as graph  # noqa: E402
import echo_data  # noqa: E402
import qovt_export  # noqa: E402
import stft  # noqa: E402

HOP, FRAME = stft.HOP, stft.FRAME
WINDOW = stft.window()
SETTLE = 2 * echo_data.RATE  # the gates judge from 2 s on


# The stage's framing, as sonvex-audio/dsp/echo_canceller.cpp runs it.
def _planar(frame):
    spec = np.fft.fft(frame * WINDOW)[: graph.BINS]
    return np.concatenate([spec.real, spec.imag]).astype(np.float32).reshape(1, 2, graph.BINS)


def _synthesis(values):
    half = values[0, 0].astype(np.float64) + 1j * values[0, 1]
    full = np.concatenate([half, np.conj(half[-2:0:-1])])
    return (np.fft.ifft(full).real * WINDOW).astype(np.float32)


def run_stage(mic, far, params, shadow=None):
    """mic cleaned against far; lags mic by one hop, like the stage. With shadow (a part
    of mic, such as its echo), also that part as the stage's masks left it."""
    states = graph.zero_states()
    prev_m = np.zeros(HOP, np.float32)
    prev_f = np.zeros(HOP, np.float32)
    prev_s = np.zeros(HOP, np.float32)
    outs = [np.zeros(FRAME, np.float32) for _ in range(2 if shadow is not None else 1)]
    weight = np.zeros(FRAME, np.float32)
    results = [np.zeros(mic.size, np.float32) for _ in outs]
    for at in range(0, mic.size - HOP + 1, HOP):
        h, f = mic[at:at + HOP], far[at:at + HOP]
        m_spec = _planar(np.concatenate([prev_m, h]))
        f_spec = _planar(np.concatenate([prev_f, f]))
        prev_m, prev_f = h, f
        masked, states = graph.run_hop(m_spec, f_spec, states, params)
        frames = [masked]
        if shadow is not None:
            # The stage's mask is real and the same for both parts of a bin.
            s = shadow[at:at + HOP]
            s_spec = _planar(np.concatenate([prev_s, s]))
            prev_s = s
            power = m_spec[0, 0] ** 2 + m_spec[0, 1] ** 2
            mask = np.where(power > 0, (masked[0, 0] * m_spec[0, 0] + masked[0, 1] * m_spec[0, 1])
                            / np.maximum(power, 1e-30), 0.0)
            frames.append((s_spec * mask).astype(np.float32))
        weight += WINDOW ** 2
        w = weight[:HOP]
        for out, result, frame in zip(outs, results, frames):
            out += _synthesis(frame)
            result[at:at + HOP] = np.where(w > 1e-6, out[:HOP] / np.maximum(w, 1e-6), out[:HOP])
            out[:] = np.concatenate([out[HOP:], np.zeros(HOP, np.float32)])
        weight = np.concatenate([weight[HOP:], np.zeros(HOP, np.float32)])
    return results[0] if shadow is None else tuple(results)


def _db(x):
    return 10 * np.log10(np.mean(np.square(x, dtype=np.float64)) + 1e-20)


def _delayed(x):
    return np.concatenate([np.zeros(HOP, np.float32), x[:-HOP]])


def near_gain_db(out, near):
    """The near end's level in the output (least-squares scale, one hop late)."""
    ref = _delayed(near)[SETTLE:]
    return 20 * np.log10(abs(np.dot(out[SETTLE:], ref)) / (np.dot(ref, ref) + 1e-20) + 1e-20)


def score_case(args):
    """[(situation, figure)] of one clip."""
    case, params = args
    s = case["situation"]
    if s == "late":
        # Judged from the near talker's start on: the near end's level, and the echo
        # reduction meanwhile (the echo as the masks that cleaned the mic left it).
        out, echo = run_stage(case["mic"], case["far"], params, shadow=case["echo"])
        start = int(case.get("late_start", echo_data.LATE_START) * echo_data.RATE)
        ref = _delayed(case["near"])[start:]
        return [(s, 20 * np.log10(abs(np.dot(out[start:], ref)) / (np.dot(ref, ref) + 1e-20)
                                  + 1e-20)),
                ("late_erle", _db(case["echo"][start:]) - _db(echo[start:]))]
    out = run_stage(case["mic"], case["far"], params)
    if s == "far":
        return [(s, _db(case["echo"][SETTLE:]) - _db(out[SETTLE:]))]
    if s == "first":
        second = echo_data.RATE
        return [(s, _db(case["echo"][:second]) - _db(out[:second]))]
    # Double talk and the near end alone: the near end's level.
    return [(s, near_gain_db(out, case["near"]))]


def material(seed, count, seconds=4.0, late=0, first=False):
    """count clips of far end alone, double talk and near end alone in turn, then
    `late` clips of double talk starting at 2.5 s (from a stream of their own, so
    the others stay the same)."""
    rng = np.random.default_rng([seed, 7])
    cases = []
    for i in range(count):
        cases.append(echo_data.example(rng, seconds, ["far", "double", "near"][i % 3]))
    for i in range(count // 3 if first else 0):
        cases.append(dict(echo_data.example(rng, seconds, "far"), situation="first"))
    rng = np.random.default_rng([seed, 8])
    cases += [echo_data.example(rng, seconds, "late") for _ in range(late)]
    return cases


HELD_OUT_LATE = 10.0  # s: the held-out late talker starts in a call this long converged


def held_out_material(seed, count, seconds=4.0, late=0):
    """The held-out voices and rooms (echo_data.held_out_example), for measuring only:
    count clips of far end alone, double talk and near end alone in turn, as many far-end
    clips judged in their first second, and `late` clips whose near talker starts after
    HELD_OUT_LATE s."""
    rng = np.random.default_rng([seed, 17])
    cases = [echo_data.held_out_example(rng, seconds, ["far", "double", "near"][i % 3])
             for i in range(count)]
    for i in range(count // 3):
        case = echo_data.held_out_example(rng, seconds, "far")
        cases.append(dict(case, situation="first"))
    rng = np.random.default_rng([seed, 18])
    for _ in range(late):
        case = echo_data.held_out_example(rng, HELD_OUT_LATE + 3.0, "late", HELD_OUT_LATE)
        cases.append(dict(case, late_start=HELD_OUT_LATE))
    return cases


def evaluate(cases, params, pool):
    figures = {"far": [], "first": [], "double": [], "near": [], "late": [], "late_erle": []}
    for pairs in pool.map(score_case, [(c, params) for c in cases]):
        for s, v in pairs:
            figures[s].append(v)
    return {k: float(np.mean(v)) for k, v in figures.items() if v}, figures


def objective(summary, figures):
    """Echo reduction, capped where it stops mattering, minus the near end's losses
    beyond 3 dB in double talk and 0.5 dB alone."""
    erle = np.minimum(np.asarray(figures["far"]), 40.0)
    dt = np.asarray(figures["double"])
    near = np.asarray(figures["near"])
    return float(np.mean(erle) - 4 * np.mean(np.maximum(0.0, -3.0 - dt))
                 - 10 * np.mean(np.maximum(0.0, -0.5 - near)))


SEARCH = {
    "mu": [0.3, 0.5, 0.8, 1.0],
    "alpha": [-0.5, 0.0, 0.5, 0.8],
    "smooth": [0.6, 0.8, 0.9],
    "leak": [0.04, 0.08, 0.15, 0.3],
    "over": [1.0, 2.0, 3.0, 4.0, 8.0],
    "post_smooth": [0.3, 0.5, 0.7],
}


def fit(minutes, start, clips=12):
    cases = material(1, clips)
    params = dict(start)
    deadline = time.time() + minutes * 60
    with multiprocessing.Pool(3) as pool:
        summary, figures = evaluate(cases, params, pool)
        best = objective(summary, figures)
        print(f"start {best:.2f} {summary}", file=sys.stderr)
        improved = True
        while improved and time.time() < deadline:
            improved = False
            for name, values in SEARCH.items():
                for v in values:
                    if v == params[name] or time.time() > deadline:
                        continue
                    trial = dict(params, **{name: v})
                    summary, figures = evaluate(cases, trial, pool)
                    score = objective(summary, figures)
                    if score > best + 0.05:
                        best, params, improved = score, trial, True
                        print(f"{name}={v}: {score:.2f} {summary}", file=sys.stderr)
    return params, best


def build(params):
    """The blob's graph, as an Exporter so it can be evaluated in numpy."""
    ops = GraphOps()
    mic = ops.input([1, 2, graph.BINS])
    far = ops.input([1, 2, graph.BINS])
    states = [ops.input(s) for s in graph.STATE_SHAPES]
    for sid in graph.forward(ops, mic, far, states, params):
        ops.g.output(sid)
    exporter = qovt_export.Exporter()
    exporter.g = ops.g
    return exporter


def check_export(exporter, params, hops=6, seed=5):
    """The blob's graph against the fitted model, hop by hop with carried states."""
    rng = np.random.default_rng(seed)
    states = graph.zero_states()
    for _ in range(hops):
        mic = (rng.standard_normal([1, 2, graph.BINS]) * 5).astype(np.float32)
        far = (rng.standard_normal([1, 2, graph.BINS]) * 5).astype(np.float32)
        want, next_states = graph.run_hop(mic, far, states, params)
        got = exporter.evaluate([mic.reshape(-1), far.reshape(-1)] + [s.reshape(-1) for s in states])
        err = float(np.max(np.abs(got[0] - want.reshape(-1))))
        if err > 1e-4 * (1 + float(np.max(np.abs(want)))):
            raise SystemExit(f"export differs from the model by {err}")
        for k, s in zip(graph.STATE_OUTPUTS, next_states):
            if np.max(np.abs(got[k] - s.reshape(-1))) > 1e-3 * (1 + float(np.max(np.abs(s)))):
                raise SystemExit(f"export's output {k} differs from the model")
        states = next_states


class GraphOps:
    """Emits aec7_graph.forward()'s steps as QOVT operators; handles are slot ids."""

    def __init__(self):
        self.g = qovt_export.qovt.Graph()
        self.dims = {}
        self.consts = {}

    def _new(self, dims):
        sid = self.g.tensor(dims)
        self.dims[sid] = list(dims)
        return sid

    def input(self, dims):
        sid = self.g.input(dims)
        self.dims[sid] = list(dims)
        return sid

    def _binary(self, name, a, b):
        y = self._new(list(np.broadcast_shapes(tuple(self.dims[a]), tuple(self.dims[b]))))
        self.g.op(name, [a, b], [y])
        return y

    def _unary(self, name, a, ints=(), floats=()):
        y = self._new(self.dims[a])
        self.g.op(name, [a], [y], ints=list(ints), floats=list(floats))
        return y

    def view(self, x, dims):
        sid = self.g.view(x, dims)
        self.dims[sid] = list(dims)
        return sid

    def slice(self, x, axis, start, end):
        dims = list(self.dims[x])
        dims[axis] = end - start
        y = self._new(dims)
        self.g.op("SLICE", [x], [y], ints=[1, axis, start, end, 1])
        return y

    def concat(self, xs, axis):
        dims = list(self.dims[xs[0]])
        dims[axis] = sum(self.dims[x][axis] for x in xs)
        y = self._new(dims)
        self.g.op("CONCAT", list(xs), [y], ints=[axis])
        return y

    def const(self, v):
        key = float(np.float32(v))
        if key not in self.consts:
            self.consts[key] = self.g.weight([1], [key])
            self.dims[self.consts[key]] = [1]
        return self.consts[key]

    def add(self, a, b):
        return self._binary("ADD", a, b)

    def sub(self, a, b):
        return self._binary("SUB", a, b)

    def mul(self, a, b):
        return self._binary("MUL", a, b)

    def div(self, a, b):
        return self._binary("DIV", a, b)

    def sqrt(self, a):
        return self._unary("SQRT", a)

    def clip(self, a, lo, hi):
        return self._unary("CLIP", a, [1, 1], [lo, hi])

    def clip_min(self, a, lo):
        return self._unary("CLIP", a, [1, 0], [lo, 0.0])

    def mean(self, a, axis):
        dims = list(self.dims[a])
        dims[axis] = 1
        y = self._new(dims)
        self.g.op("REDUCE_MEAN", [a], [y], ints=[1, 1, axis])
        return y

    def empty(self):
        sid = self.g.weight([1, 0], [])
        self.dims[sid] = [1, 0]
        return sid

    def copy(self, x):
        return self._unary("COPY", x)


def write(out, params, note):
    exporter = build(params)
    check_export(exporter, params)
    blob = exporter.build()
    pathlib.Path(out).write_bytes(blob)
    pathlib.Path(out).with_suffix(".json").write_text(
        json.dumps({"params": params, **note}, indent=2, sort_keys=True) + "\n")
    print(f"{out}: {len(blob)} bytes, export checked", file=sys.stderr)


def load_params(path):
    params = dict(graph.DEFAULTS)
    if path:
        params.update(json.loads(pathlib.Path(path).read_text())["params"])
    return params


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    e = sub.add_parser("export")
    e.add_argument("out")
    e.add_argument("params", nargs="?")
    f = sub.add_parser("fit")
    f.add_argument("out")
    f.add_argument("--minutes", type=float, default=12.0)
    f.add_argument("--start", help="parameters to start the search from (default: the graph's)")
    m = sub.add_parser("measure")
    m.add_argument("params", nargs="?")
    m.add_argument("--clips", type=int, default=12)
    m.add_argument("--late", type=int, default=4, help="clips whose double talk starts late")
    m.add_argument("--no-held-out", action="store_true", help="the trained material only")
    h = sub.add_parser("sample-held-out")
    h.add_argument("out")
    s = sub.add_parser("sample")
    s.add_argument("out")
    a = ap.parse_args(argv[1:])
    if a.command == "export":
        write(a.out, load_params(a.params), {"fitted": False})
    elif a.command == "fit":
        started = time.time()
        params, score = fit(a.minutes, load_params(a.start))
        write(a.out, params, {"fitted": True, "score": round(score, 3), "seed": 1,
                              "seconds": round(time.time() - started)})
    elif a.command == "sample":
        rng = np.random.default_rng([2, 99])
        n = 4 * echo_data.RATE
        far = echo_data.synth_data.speech(rng, 4.0)[:n] * 0.5
        near = echo_data.synth_data.speech(rng, 4.0)[:n] * 0.5
        pcm = np.round(np.clip(np.stack([far, near], axis=1), -1, 1) * 32767).astype("<i2")
        pathlib.Path(a.out).write_bytes(pcm.tobytes())
    elif a.command == "sample-held-out":
        # The held-out voices at 24 kHz (espeak-ng speaks at 22 kHz; the test brings
        # them to 48 kHz through the spectrum), 13 s, far end left, near end right.
        rng = np.random.default_rng([2, 199])
        n = 13 * echo_data.RATE
        far = echo_data.synth_data.held_out_speech(rng, 13.0)[:n]
        near = echo_data.synth_data.held_out_speech(rng, 13.0)[:n]
        both = np.stack([echo_data.synth_data.resample(x, echo_data.RATE, echo_data.RATE // 2)
                         for x in (far, near)], axis=1)
        pcm = np.round(np.clip(both, -1, 1) * 32767).astype("<i2")
        pathlib.Path(a.out).write_bytes(pcm.tobytes())
    else:
        params = load_params(a.params)
        with multiprocessing.Pool(3) as pool:
            columns = [("trained", evaluate(material(2, a.clips, late=a.late, first=True), params,
                                             pool)[1])]
            if not a.no_held_out:
                columns.append(("held-out", evaluate(
                    held_out_material(2, a.clips, late=a.late), params, pool)[1]))
        print(f"{'':8}" + "".join(f"  {name + ' mean':>14} {'worst':>6} {'clips':>5}"
                                  for name, _ in columns))
        for k in columns[0][1]:
            cells = "".join(f"  {np.mean(f[k]):14.2f} {min(f[k]):6.2f} {len(f[k]):5d}"
                            if f[k] else f"  {'':>14} {'':>6} {'':>5}" for _, f in columns)
            print(f"{k:8}{cells}")
        print("far: ERLE from 2 s on; first: ERLE in the first second; double, late, near: the "
              f"near end's level (late: from its start, 2.5 s in, held-out {HELD_OUT_LATE:g} s); "
              "late_erle: the echo reduction meanwhile")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
