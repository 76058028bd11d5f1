#!/usr/bin/env python3
"""Writes QOVT model blobs: tensor graphs lowered to a fixed arena plan.

A Graph takes slots and operators in execution order; build() places every
arena tensor by lifetime and returns the blob, after checking the structural
rules a reader applies (roots of views, graph input and output kinds, results
in the arena and inside it). The planner matches the C++ test builder, so both
write the same bytes for the same graph:

  at operator k, tensors last read before k are freed (in slot id order), then
  the results first written by k take the lowest free offset that holds them
  (first fit, else the arena's end). A result is placed while its operands are
  still live, so it never overlaps them. Tensors no operator writes live from
  the start; graph outputs live to the end.

Usage: qovt.py example OUT   writes the example graph that the C++ tests rebuild.
"""
import struct
import sys

import numpy as np

INPUT, WEIGHT, ARENA, VIEW = 0, 1, 2, 3
ABSENT = 0xFFFFFFFF

OPCODES = {
    "ADD": 1, "SUB": 2, "MUL": 3, "DIV": 4, "POW": 5, "SIGMOID": 6, "SQRT": 7, "LOG": 8,
    "CLIP": 9, "MATMUL": 10, "CONV": 11, "CONV_TRANSPOSE": 12, "GRU": 13, "BATCH_NORM": 14,
    "LAYER_NORM": 15, "TRANSPOSE": 16, "CONCAT": 17, "SLICE": 18, "PAD": 19, "EXPAND": 20,
    "GATHER": 21, "REDUCE_MEAN": 22, "REDUCE_L2": 23, "RESIZE": 24, "COPY": 25,
}


class GraphError(ValueError):
    pass


def _count(dims):
    n = 1
    for d in dims:
        n *= d
    return n


class Graph:
    def __init__(self):
        self.slots = []  # [kind, dims, value, placed]
        self.ops = []  # (opcode, inputs, outputs, ints, floats)
        self.inputs = []
        self.outputs = []
        self.weights = []

    def _slot(self, kind, dims, value, placed):
        self.slots.append([kind, list(dims), value, placed])
        return len(self.slots) - 1

    def input(self, dims):
        sid = self._slot(INPUT, dims, 0, True)
        self.inputs.append(sid)
        return sid

    def weight(self, dims, values):
        values = np.asarray(values, dtype=np.float32).reshape(-1)
        if values.size != _count(dims):
            raise GraphError(f"weight of shape {dims} given {values.size} values")
        sid = self._slot(WEIGHT, dims, len(self.weights), True)
        self.weights.extend(values.tolist())
        return sid

    def tensor(self, dims):
        return self._slot(ARENA, dims, 0, False)

    def view(self, base, dims):
        return self._slot(VIEW, dims, base, True)

    def op(self, name, inputs, outputs, ints=(), floats=()):
        self.ops.append((OPCODES[name], list(inputs), list(outputs), list(ints), list(floats)))

    def output(self, sid):
        self.outputs.append(sid)

    def _root(self, sid):
        at, links = sid, 0
        while self.slots[at][0] == VIEW:
            at = self.slots[at][2]
            links += 1
            if at >= len(self.slots) or links > len(self.slots):
                raise GraphError(f"view {sid} has no root")
        return at

    def _plan(self):
        slots = self.slots
        n_ops = len(self.ops)

        def to_plan(sid):
            r = self._root(sid)
            return r if slots[r][0] == ARENA and not slots[r][3] else None

        first, last = {}, {}
        for k, (_, ins, outs, _, _) in enumerate(self.ops):
            for sid in outs:
                if sid != ABSENT and (r := to_plan(sid)) is not None:
                    first.setdefault(r, k)
            for sid in ins:
                if sid != ABSENT and (r := to_plan(sid)) is not None:
                    last[r] = max(last.get(r, 0), k)
        for sid in self.outputs:
            if (r := to_plan(sid)) is not None:
                last[r] = n_ops
        early = []
        for sid, s in enumerate(slots):
            if s[0] == ARENA and not s[3] and sid not in first:
                first[sid] = 0
                last[sid] = n_ops
                early.append(sid)
        arena_len = max([s[2] + _count(s[1]) for s in slots if s[0] == ARENA and s[3]],
                        default=0)
        free = []  # [offset, size], sorted by offset
        live = set()

        def place(sid):
            nonlocal arena_len
            size = _count(slots[sid][1])
            live.add(sid)
            if size == 0:
                slots[sid][2] = 0
                return
            for b, (offset, room) in enumerate(free):
                if room >= size:
                    slots[sid][2] = offset
                    free[b] = [offset + size, room - size]
                    if free[b][1] == 0:
                        del free[b]
                    return
            slots[sid][2] = arena_len
            arena_len += size

        def release(sid):
            live.discard(sid)
            size = _count(slots[sid][1])
            if size == 0:
                return
            at = 0
            while at < len(free) and free[at][0] < slots[sid][2]:
                at += 1
            free.insert(at, [slots[sid][2], size])
            if at + 1 < len(free) and free[at][0] + free[at][1] == free[at + 1][0]:
                free[at][1] += free[at + 1][1]
                del free[at + 1]
            if at > 0 and free[at - 1][0] + free[at - 1][1] == free[at][0]:
                free[at - 1][1] += free[at][1]
                del free[at]

        for sid in early:
            place(sid)
        for k, (_, _, outs, _, _) in enumerate(self.ops):
            for sid in sorted(live):
                if last.get(sid, 0) < k and first[sid] < k:
                    release(sid)
            for sid in outs:
                if sid != ABSENT and (r := to_plan(sid)) is not None and first[r] == k \
                        and r not in live:
                    place(r)
        return arena_len

    def check(self, arena_len):
        """The reader's structural rules, so a written blob always loads."""
        n = len(self.slots)
        for sid in range(n):
            self._root(sid)
        for sid in self.inputs:
            if sid >= n or self.slots[sid][0] != INPUT:
                raise GraphError(f"graph input {sid} is not an INPUT slot")
        for sid in self.outputs:
            if sid >= n or self.slots[self._root(sid)][0] == INPUT:
                raise GraphError(f"graph output {sid} aliases an input (emit COPY)")
        for k, (_, ins, outs, _, _) in enumerate(self.ops):
            for sid in ins + outs:
                if sid != ABSENT and sid >= n:
                    raise GraphError(f"op {k} names slot {sid}")
            for sid in outs:
                if sid == ABSENT:
                    continue
                root = self.slots[self._root(sid)]
                if root[0] != ARENA:
                    raise GraphError(f"op {k} writes slot {sid}, not in the arena")
                if root[2] + _count(self.slots[sid][1]) > arena_len:
                    raise GraphError(f"op {k} writes past the arena")

    def build(self):
        arena_len = self._plan()
        self.check(arena_len)
        out = bytearray(b"QOVT")
        out += struct.pack("<7I", 1, len(self.slots), len(self.ops), len(self.inputs),
                           len(self.outputs), arena_len, len(self.weights))
        out += struct.pack(f"<{len(self.inputs)}I", *self.inputs)
        out += struct.pack(f"<{len(self.outputs)}I", *self.outputs)
        section = bytearray()
        for kind, dims, value, _ in self.slots:
            section += struct.pack("<BBHI", kind, len(dims), 0, value)
            section += struct.pack(f"<{len(dims)}i", *dims)
        out += struct.pack("<I", len(section)) + section
        section = bytearray()
        for opcode, ins, outs, ints, floats in self.ops:
            section += struct.pack("<5H", opcode, len(ints), len(ins), len(outs), len(floats))
            section += struct.pack(f"<{len(ins)}I{len(outs)}I", *ins, *outs)
            section += struct.pack(f"<{len(ints)}q", *ints)
            section += np.asarray(floats, dtype="<f4").tobytes()
        out += struct.pack("<I", len(section)) + section
        out += np.asarray(self.weights, dtype="<f4").tobytes()
        return bytes(out)


def example():
    """A small graph with views, weights, reuse and a pass-through copy."""
    g = Graph()
    x = g.input([1, 4])
    state = g.input([1, 3])
    w = g.weight([4, 3], np.arange(12, dtype=np.float32) / 8)
    b = g.weight([3], [0.5, -0.25, 1.0])
    h = g.tensor([1, 3])
    g.op("MATMUL", [x, w], [h])
    hb = g.tensor([1, 3])
    g.op("ADD", [h, b], [hb])
    s = g.tensor([1, 3])
    g.op("SIGMOID", [hb], [s])
    mixed = g.tensor([1, 3])
    g.op("MUL", [s, state], [mixed])
    flat = g.view(mixed, [3])
    pooled = g.tensor([1])
    g.op("REDUCE_MEAN", [flat], [pooled], ints=[0, 1, 0])
    kept = g.tensor([1, 3])
    g.op("COPY", [state], [kept])
    clipped = g.tensor([1, 3])
    g.op("CLIP", [mixed], [clipped], ints=[1, 1], floats=[0.0, 0.75])
    g.output(clipped)
    g.output(pooled)
    g.output(kept)
    return g


def main(argv):
    if len(argv) == 3 and argv[1] == "example":
        with open(argv[2], "wb") as f:
            f.write(example().build())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
