#!/usr/bin/env python3
"""Writes the echo model blob from the graph of graph.py and fitted parameters.

Usage: export.py OUT.qov [PARAMS.json]
The parameters default to graph.DEFAULTS; fit.py writes the fitted ones.
"""
import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "qovt"))
import qovt  # noqa: E402
import graph  # noqa: E402


class GraphOps:
    """Emits forward()'s steps as QOVT operators; handles are slot ids."""

    def __init__(self):
        self.g = qovt.Graph()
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

    def _broadcast(self, a, b):
        da, db = self.dims[a], self.dims[b]
        return list(np.broadcast_shapes(tuple(da), tuple(db)))

    def _binary(self, name, a, b):
        y = self._new(self._broadcast(a, b))
        self.g.op(name, [a, b], [y])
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
            sid = self.g.weight([1], [key])
            self.dims[sid] = [1]
            self.consts[key] = sid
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
        y = self._new(self.dims[a])
        self.g.op("SQRT", [a], [y])
        return y

    def clip(self, a, lo, hi):
        y = self._new(self.dims[a])
        self.g.op("CLIP", [a], [y], ints=[1, 1], floats=[lo, hi])
        return y

    def clip_min(self, a, lo):
        y = self._new(self.dims[a])
        self.g.op("CLIP", [a], [y], ints=[1, 0], floats=[lo, 0.0])
        return y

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
        y = self._new(self.dims[x])
        self.g.op("COPY", [x], [y])
        return y


def build(params):
    o = GraphOps()
    mic = o.input([1, 2, graph.BINS])
    far = o.input([1, 2, graph.BINS])
    states = [o.input(s) for s in graph.STATE_SHAPES]
    for sid in graph.forward(o, mic, far, states, params):
        o.g.output(sid)
    return o.g.build()


def load_params(path):
    params = dict(graph.DEFAULTS)
    if path:
        params.update(json.loads(pathlib.Path(path).read_text())["params"])
    return params


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    blob = build(load_params(argv[2] if len(argv) == 3 else None))
    pathlib.Path(argv[1]).write_bytes(blob)
    print(f"{argv[1]}: {len(blob)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
