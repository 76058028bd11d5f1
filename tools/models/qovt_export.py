"""Maps trained PyTorch layers to QOVT operators through the blob writer.

An Exporter wraps a qovt.Graph: each method adds the operators of one layer and
returns the result slot. evaluate() runs the same graph in numpy, so an export
can be checked against the trained model before the blob is written.

PyTorch's GRU keeps its gates in the order r, z, n; the blob's GRU wants z, r, n
and applies the recurrent candidate bias inside the reset product
(linear_before_reset = 1), which is what PyTorch computes.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qovt"))
import qovt  # noqa: E402


def _f32(a):
    return np.asarray(a, dtype=np.float32)


def _tensor_np(t):
    return t.detach().cpu().numpy().astype(np.float32)


def gru_zrn(block, hidden):
    """Rows (or values) of a PyTorch GRU tensor reordered from r, z, n to z, r, n."""
    h = hidden
    return np.concatenate([block[h:2 * h], block[0:h], block[2 * h:3 * h]], axis=0)


class Exporter:
    def __init__(self):
        self.g = qovt.Graph()

    # Slots.
    def dims(self, sid):
        return list(self.g.slots[sid][1])

    def input(self, dims):
        return self.g.input(dims)

    def const(self, values, dims=None):
        values = _f32(values)
        return self.g.weight(list(values.shape) if dims is None else dims, values)

    def view(self, sid, dims):
        return self.g.view(sid, dims)

    def output(self, sid):
        self.g.output(sid)

    def _op(self, name, inputs, dims, ints=(), floats=()):
        y = self.g.tensor(dims)
        self.g.op(name, inputs, [y], ints, floats)
        return y

    # Elementwise (numpy broadcasting of the last axes).
    def binary(self, name, a, b):
        da, db = self.dims(a), self.dims(b)
        dims = list(np.broadcast_shapes(tuple(da), tuple(db)))
        return self._op(name, [a, b], dims)

    def add(self, a, b):
        return self.binary("ADD", a, b)

    def sub(self, a, b):
        return self.binary("SUB", a, b)

    def mul(self, a, b):
        return self.binary("MUL", a, b)

    def scale(self, x, factor):
        return self.mul(x, self.const([factor]))

    def offset(self, x, value):
        return self.add(x, self.const([value]))

    def sigmoid(self, x):
        return self._op("SIGMOID", [x], self.dims(x))

    def log(self, x):
        return self._op("LOG", [x], self.dims(x))

    def clip(self, x, lo=None, hi=None):
        return self._op("CLIP", [x], self.dims(x), ints=[int(lo is not None), int(hi is not None)],
                        floats=[0.0 if lo is None else lo, 0.0 if hi is None else hi])

    def relu(self, x):
        return self.clip(x, lo=0.0)

    def tanh(self, x):
        """tanh(x) = 2 sigmoid(2x) - 1."""
        return self.offset(self.scale(self.sigmoid(self.scale(x, 2.0)), 2.0), -1.0)

    def copy(self, x):
        return self._op("COPY", [x], self.dims(x))

    # Shape.
    def concat(self, parts, axis):
        dims = self.dims(parts[0])
        dims[axis] = sum(self.dims(p)[axis] for p in parts)
        return self._op("CONCAT", parts, dims, ints=[axis])

    def slice(self, x, axis, start, end):
        dims = self.dims(x)
        dims[axis] = end - start
        return self._op("SLICE", [x], dims, ints=[1, axis, start, end, 1])

    def reduce_mean(self, x, axis, keepdims=True):
        dims = self.dims(x)
        if keepdims:
            dims[axis] = 1
        else:
            del dims[axis]
        return self._op("REDUCE_MEAN", [x], dims, ints=[int(keepdims), 1, axis])

    # Layers.
    def matmul_const(self, x, matrix):
        """x [.., K] times a constant [K, N]."""
        matrix = _f32(matrix)
        dims = self.dims(x)[:-1] + [matrix.shape[1]]
        return self._op("MATMUL", [x, self.const(matrix)], dims)

    def linear(self, x, layer):
        """torch.nn.Linear on x [1, in]."""
        y = self.matmul_const(x, _tensor_np(layer.weight).T)
        if layer.bias is not None:
            y = self.add(y, self.const(_tensor_np(layer.bias)))
        return y

    def gru_step(self, x, layer, h0):
        """One step of a one-layer torch.nn.GRU: x [1, I], h0 a slot of H values.

        Returns the next state [1, H]."""
        hidden, size_in = layer.hidden_size, layer.input_size
        w = gru_zrn(_tensor_np(layer.weight_ih_l0), hidden)[None]
        r = gru_zrn(_tensor_np(layer.weight_hh_l0), hidden)[None]
        b = np.concatenate([gru_zrn(_tensor_np(layer.bias_ih_l0), hidden),
                            gru_zrn(_tensor_np(layer.bias_hh_l0), hidden)])[None]
        xs = self.view(x, [1, 1, size_in])
        hs = self.view(h0, [1, 1, hidden])
        y = self.g.tensor([1, 1, 1, hidden])
        y_h = self.g.tensor([1, 1, hidden])
        self.g.op("GRU", [xs, self.const(w), self.const(r), self.const(b), hs], [y, y_h],
                  ints=[hidden, 0, 1])
        return self.view(y_h, [1, hidden])

    def build(self):
        return self.g.build()

    # Reference run in numpy.
    def evaluate(self, inputs):
        """The graph outputs for one set of inputs (lists of f32 values, graph-input order)."""
        slots, weights = self.g.slots, _f32(self.g.weights)
        values = {}
        for pos, sid in enumerate(self.g.inputs):
            values[sid] = _f32(inputs[pos]).reshape(slots[sid][1])

        def get(sid):
            kind, dims, value, _ = slots[sid]
            if kind == qovt.WEIGHT:
                n = int(np.prod(dims)) if dims else 1
                return weights[value:value + n].reshape(dims)
            if kind == qovt.VIEW:
                base = get(value).reshape(-1)
                n = int(np.prod(dims)) if dims else 1
                return base[:n].reshape(dims)
            return values[sid]

        def sig(v):
            return (1.0 / (1.0 + np.exp(-v.astype(np.float64)))).astype(np.float32)

        for opcode, ins, outs, ints, floats in self.g.ops:
            name = next(k for k, v in qovt.OPCODES.items() if v == opcode)
            a = [get(i) for i in ins]
            dims = slots[outs[0]][1]
            if name in ("ADD", "SUB", "MUL", "DIV"):
                f = {"ADD": np.add, "SUB": np.subtract, "MUL": np.multiply, "DIV": np.divide}[name]
                y = f(a[0], a[1])
            elif name == "SIGMOID":
                y = sig(a[0])
            elif name == "LOG":
                y = np.log(a[0])
            elif name == "SQRT":
                y = np.sqrt(a[0])
            elif name == "CLIP":
                y = a[0]
                if ints[0]:
                    y = np.maximum(y, floats[0])
                if ints[1]:
                    y = np.minimum(y, floats[1])
            elif name == "MATMUL":
                y = a[0] @ a[1]
            elif name == "CONCAT":
                y = np.concatenate(a, axis=ints[0])
            elif name == "SLICE":
                index = [slice(None)] * a[0].ndim
                index[ints[1]] = slice(ints[2], ints[3], ints[4])
                y = a[0][tuple(index)]
            elif name == "REDUCE_MEAN":
                y = a[0].mean(axis=tuple(ints[2:2 + ints[1]]), keepdims=bool(ints[0]))
            elif name == "COPY":
                y = a[0].copy()
            elif name == "GRU":
                hidden = ints[0]
                x, w, r, b, h = a[0][0, 0], a[1][0], a[2][0], a[3][0], a[4][0, 0]
                gx, gh = w @ x + b[:3 * hidden], r @ h + b[3 * hidden:]
                z = sig(gx[:hidden] + gh[:hidden])
                rr = sig(gx[hidden:2 * hidden] + gh[hidden:2 * hidden])
                n = np.tanh(gx[2 * hidden:] + rr * gh[2 * hidden:])
                hn = z * h + (1 - z) * n
                values[outs[0]] = hn.reshape(slots[outs[0]][1]).astype(np.float32)
                values[outs[1]] = hn.reshape(slots[outs[1]][1]).astype(np.float32)
                continue
            else:
                raise NotImplementedError(name)
            values[outs[0]] = np.asarray(y, dtype=np.float32).reshape(dims)
        return [get(sid).reshape(-1) for sid in self.g.outputs]
