#!/usr/bin/env python3
"""Writes the corpus cases too large to keep as files into OUT_DIR: NAME.wasm or
NAME.wat, and NAME.want with the line plugin-host prints for it."""
import pathlib
import sys


def leb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def section(sid, payload):
    return bytes([sid]) + leb(len(payload)) + payload


def module(*sections):
    return b"\0asm\1\0\0\0" + b"".join(sections)


def functions(count, body):
    code = leb(count) + (leb(len(body)) + body) * count
    return section(1, b"\1\x60\0\0") + section(3, leb(count) + b"\0" * count) + section(10, code)


PARSE = "error: plugin load failed: module parse: "
CASES = {
    "locals.wasm": (
        module(functions(1, b"\1" + leb(100_000_000) + b"\x7f\x0b")),
        PARSE + "function 0 with 100000000 locals exceeds the limit of 10000",
    ),
    "nested_blocks.wasm": (
        module(functions(1, b"\0" + b"\x02\x40" * 60000 + b"\x0b" * 60001)),
        PARSE + "nesting of 1025 blocks exceeds the limit of 1024",
    ),
    "nested_blocks.wat": (
        b"(module (func" + b" (block" * 60000 + b")" * 60000 + b"))",
        PARSE + "nesting of 2049 levels in the text exceeds the limit of 2048",
    ),
    "br_table.wasm": (
        module(functions(1, b"\0\x02\x40\x41\0\x0e" + leb(100000) + b"\0" * 100001 + b"\x0b\x0b")),
        PARSE + "100000 targets of a br_table exceeds the limit of 65536",
    ),
    "functions.wasm": (
        module(functions(60000, b"\0\x0b")),
        PARSE + "60000 functions exceeds the limit of 50000",
    ),
}
HUGE_DATA = module(section(5, b"\1\0\x80\1"), section(11, b"\1\0\x41\0\x0b" + leb(9 << 20) + bytes(9 << 20)))
CASES["huge_data_segment.wasm"] = (
    HUGE_DATA,
    PARSE + f"module of {len(HUGE_DATA)} bytes exceeds the limit of 8388608",
)

out = pathlib.Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
for name, (data, want) in CASES.items():
    (out / name).write_bytes(data)
    (out / (name + ".want")).write_text(want + "\n")
