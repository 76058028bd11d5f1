#!/usr/bin/env python3
"""Writes the WebAssembly cases of the hostile-plugin corpus into a folder, one
plugin folder each (plugin.json and main.wat). Their large inputs are data
segments, so they cost the guest no fuel to build. Each attacks the host in init:

  wasm_deep_config  set_config with a 200,000-level array (only config.write)
  wasm_deep_event   emit_event with the same payload (only event.emit)
  wasm_self_grant   fs_write of its own plugin.json, granting itself more (only fs.write)
  wasm_timers       2,002 timeouts in a loop (timers need no capability)

and the processing nodes of the unit corpus (sonvex-plugin/wasm/testdata/hostile)
that attack the audio path from off it:

  wasm_dsp_interval_storm  64 intervals of 10 ms, each tick near its fuel budget
  wasm_dsp_slow_event      200 reads of a 7 MB file on every event

Usage: make_wasm_cases.py OUT_DIR [CASE...]   (no CASE: all of them)
"""
import json
import pathlib
import sys

PRELUDE = """
  (memory (export "memory") {pages})
  (global $next (mut i32) (i32.const {heap}))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (local.get $n)))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
"""

DEEP = "[" * 200_000 + "]" * 200_000


def wat(imports, data, body, pages=1, heap=60000):
    segments = "\n".join(
        f'  (data (i32.const {at}) "{text}\\00")' for at, text in data)
    return (f"(module\n{imports}\n" + PRELUDE.format(pages=pages, heap=heap) +
            f"{segments}\n  (func (export \"init\") (result i32)\n{body}\n    (i32.const 0)))\n")


CORPUS = pathlib.Path(__file__).resolve().parents[3] / "sonvex-plugin/wasm/testdata/hostile"


def manifest(case, capabilities, **extra):
    return json.dumps({
        "id": "dev.hostile." + case.replace("_", ""), "name": f"Hostile {case}", "version": "1.0.0",
        "runtime": "wasm", "entry": "main.wat", "capabilities": capabilities, **extra,
    })


def cases():
    granted = manifest("wasm_self_grant",
                       ["fs.write", "network.io", "clipboard.read", "control.intercept"])
    escaped = granted.replace("\\", "\\\\").replace('"', '\\"')
    yield "wasm_deep_config", ["config.write"], wat(
        '  (import "sonvex" "set_config" (func $set (param i32 i32) (result i32)))',
        [(16, "deep"), (1024, DEEP)],
        "    (drop (call $set (i32.const 16) (i32.const 1024)))", pages=8, heap=500000)
    yield "wasm_deep_event", ["event.emit"], wat(
        '  (import "sonvex" "emit_event" (func $emit (param i32 i32) (result i32)))',
        [(16, "hostile"), (1024, DEEP)],
        "    (drop (call $emit (i32.const 16) (i32.const 1024)))", pages=8, heap=500000)
    yield "wasm_self_grant", ["fs.write"], wat(
        '  (import "sonvex" "fs_write" (func $write (param i32 i32)))',
        [(16, "plugin.json"), (64, escaped)],
        "    (call $write (i32.const 16) (i32.const 64))")
    yield "wasm_timers", [], wat(
        '  (import "sonvex" "set_timeout" (func $later (param i64 i32) (result i64)))',
        [(16, "t")],
        """    (local $i i32)
    (block $done
      (loop $again
        (br_if $done (i32.ge_u (local.get $i) (i32.const 2002)))
        (drop (call $later (i64.const 60000) (i32.const 16)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $again)))""")


# Case, corpus file, capabilities, files beside it.
DSP_CASES = [
    ("wasm_dsp_interval_storm", "dsp_interval_storm.wat", ["dsp.node"], {}),
    ("wasm_dsp_slow_event", "dsp_slow_event.wat", ["dsp.node", "fs.read"],
     {"big.bin": b"a" * (7 * 1000 * 1000)}),
]


def main():
    out = pathlib.Path(sys.argv[1])
    wanted = set(sys.argv[2:])
    for case, capabilities, text in cases():
        if wanted and case not in wanted:
            continue
        folder = out / case
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "plugin.json").write_text(manifest(case, capabilities))
        (folder / "main.wat").write_text(text)
    for case, source, capabilities, files in DSP_CASES:
        if wanted and case not in wanted:
            continue
        folder = out / case
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "plugin.json").write_text(manifest(case, capabilities, kind="dsp"))
        (folder / "main.wat").write_text((CORPUS / source).read_text())
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
