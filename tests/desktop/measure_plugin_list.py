#!/usr/bin/env python3
"""Figure of the plugin list (not a ctest): list_plugins through sonvex-invoke with
50 installed WebAssembly plugins in text form, all enabled and loaded; prints the
median and the slowest of 30 calls after one warm-up call.

Usage: measure_plugin_list.py SONVEX_INVOKE [COUNT]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

WAT = """(module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "up\\00")
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (local.get $n)))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32)
    (call $log (i32.const 2) (i32.const 16))
    (i32.const 0)))
"""


def install(config, count):
    plugins = os.path.join(config, "plugins")
    state = {}
    for i in range(count):
        plugin_id = f"dev.measure.p{i:02d}"
        folder = os.path.join(plugins, f"p{i:02d}")
        os.makedirs(folder)
        manifest = {
            "id": plugin_id, "name": f"Plugin {i}", "version": "1.0.0", "runtime": "wasm",
            "entry": "main.wat", "description": "measured",
            "configSchema": {"fields": [{"key": "gain", "fieldType": "number", "min": 0, "max": 2}]},
        }
        with open(os.path.join(folder, "plugin.json"), "w") as f:
            json.dump(manifest, f)
        with open(os.path.join(folder, "main.wat"), "w") as f:
            f.write(WAT)
        state[plugin_id] = {"enabled": True, "config": {}}
    with open(os.path.join(config, "plugin-state.json"), "w") as f:
        json.dump(state, f)


def call(harness, line):
    started = time.perf_counter()
    harness.stdin.write(line + "\n")
    harness.stdin.flush()
    while True:
        out = harness.stdout.readline()
        if not out:
            sys.exit("the harness ended")
        if out.startswith(("ok ", "err ")):
            return time.perf_counter() - started, out


def main():
    invoke = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, APPDATA=os.path.join(tmp, "appdata"), HOME=tmp,
                   XDG_CONFIG_HOME=os.path.join(tmp, "cfg"), XDG_DATA_HOME=os.path.join(tmp, "data"))
        install(os.path.join(tmp, "appdata", "sonvex"), count)
        harness = subprocess.Popen([invoke, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, env=env)
        _, first = call(harness, "list_plugins {}")
        listed = json.loads(first[3:])
        loaded = sum(1 for p in listed if p["loaded"])
        times = [call(harness, "list_plugins {}")[0] * 1000 for _ in range(30)]
        harness.stdin.close()
        harness.wait()
    print(f"list_plugins, {len(listed)} plugins ({loaded} loaded): "
          f"median {statistics.median(times):.2f} ms, max {max(times):.2f} ms")


if __name__ == "__main__":
    main()
