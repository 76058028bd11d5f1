#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: a few small valid inputs and edge cases
each. Reproducers of fixed faults are kept beside them by hand (named fixed-*).

    python3 fuzz/make_corpus.py [--settings-fields PROGRAM] [GROUP...]
    python3 fuzz/make_corpus.py --check config     # exit 1 when a written seed differs

The processing settings' seeds start from the record's defaults as the field list gives
them (PROGRAM, by default build/bin/settings-fields --json), so a new member is in them.
"""
import argparse
import json
import pathlib
import sys
import tempfile
import struct
import subprocess
import zipfile
import io

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"
SETTINGS_FIELDS = ROOT.parent / "build/bin/settings-fields"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


# ---- proto3 ----
def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def vfield(field, n):
    return key(field, 0) + varint(n)


def lfield(field, data):
    if isinstance(data, str):
        data = data.encode()
    return key(field, 2) + varint(len(data)) + data


def f32field(field, x):
    return key(field, 5) + struct.pack("<f", x)


def audio(seq, payload=b"\x08abc", rate=48000, channels=1, fmt=0, codec=1, fec=b"", fec_seq=0,
          lengths=(), session=7, timestamp=1000):
    inner = lfield(1, payload) + vfield(2, rate) + vfield(3, channels) + vfield(4, fmt) + vfield(5, codec)
    ordered = vfield(1, seq) + lfield(2, inner) + vfield(3, timestamp)
    if fec:
        ordered += lfield(4, fec) + vfield(5, fec_seq)
    ordered += vfield(6, session)
    if lengths:
        ordered += lfield(7, b"".join(varint(n) for n in lengths))
    return lfield(1, ordered)


def connect(session=7, platform="android", transport="tcp"):
    return lfield(2, vfield(1, session) + lfield(2, platform) + lfield(3, transport))


def plugin_message():
    body = (lfield(1, "phone") + lfield(2, "com.example.echo") + lfield(3, "ping") + lfield(4, b"{}")
            + vfield(5, 42) + vfield(6, 1) + vfield(7, 3) + lfield(8, "bad"))
    return lfield(7, body)


def stats():
    return lfield(8, vfield(1, 12) + f32field(2, 1.5) + f32field(3, 0.25) + vfield(4, 80))


MESSAGES = {
    "audio-opus": audio(3),
    "audio-pcm16-fec": audio(12, payload=bytes(480), fmt=2, codec=0, fec=bytes(480), fec_seq=12,
                             lengths=[480] * 12),
    "connect": connect(),
    "mute": lfield(3, vfield(1, 0)),
    "ping-pong": lfield(5, vfield(1, 123456789)) + lfield(6, vfield(1, 123456789)),
    "plugin-message": plugin_message(),
    "stats": stats(),
    "all": audio(1) + connect() + lfield(3, vfield(1, 1)) + plugin_message() + stats(),
    "unknown-and-group": key(9, 0) + varint(5) + key(10, 3) + key(10, 4) + key(11, 1) + bytes(8),
    "negative-and-long": lfield(1, vfield(1, -1) + vfield(3, -(1 << 63))),
    "bad-utf8": lfield(2, lfield(2, b"\xff\xfe")),
    "empty": b"",
}


def frame(payload, magic=b"Sonv"):
    return magic + struct.pack(">I", len(payload)) + payload


def protocol():
    for name, data in MESSAGES.items():
        write("protocol_codec", name, data)
    write("framing", "frames", frame(MESSAGES["connect"]) + frame(MESSAGES["audio-opus"]) + frame(b""))
    write("framing", "datagram", frame(MESSAGES["audio-opus"], b"SonU") + b"trailing")
    write("framing", "too-long", b"Sonv" + struct.pack(">I", (1 << 20) + 1))
    write("framing", "negative", b"Sonv\x80\x00\x00\x00")
    write("framing", "bad-magic", b"Sonx\x00\x00\x00\x00")


def jitter():
    # group size byte (x4), then steps: op byte, packet fields (see jitter_buffer.cpp).
    def packet(seq_delta, shape=0x04, rate=3, length=20, head=b"\x08"):
        return bytes([3, shape, seq_delta & 0xFF]) + struct.pack(">h", 0) + struct.pack(">I", rate) + \
            bytes([length, len(head)]) + head
    reset = bytes([0, 0, 0, 0, 2, 7, 1, 1])  # reset(Active, generation 1, session 7)
    in_order = b"\x00\x00\x00\x0b" + reset + b"".join(packet(0) for _ in range(30))
    write("jitter_buffer", "in-order-opus", in_order)
    gaps = b"\x00\x00\x00\x0b" + reset + b"".join(packet(d) for d in [0, 2, 1, 7, 0, 0, 0, 0, 0, 0, 3])
    write("jitter_buffer", "gaps", gaps)
    # PCM 16-bit mono with FEC data.
    fec = bytes([3, 0x80 | 0x00, 0, 0, 0, 0, 0, 0, 3, 40, 0, 0, 0, 0, 0, 40, 0x55, 1]) + \
        b"".join(struct.pack(">H", 40) for _ in range(12))
    write("jitter_buffer", "pcm-fec", b"\x00\x00\x00\x0b" + reset + fec * 14)
    write("jitter_buffer", "clear-and-reset", b"\x00\x00\x00\x0b" + reset + packet(0) + b"\x01" + reset +
          packet(0))


def browser():
    write("browser_frame", "silence", bytes(16))
    write("browser_frame", "full-scale", struct.pack("<4f", 1.0, -1.0, 2.0, -2.0))
    write("browser_frame", "nan-inf", struct.pack("<3f", float("nan"), float("inf"), -float("inf")))
    write("browser_frame", "odd-length", struct.pack("<f", 0.5) + b"\x01\x02")


def origin():
    def text(s):
        s = s.encode()
        return bytes([len(s)]) + s
    write("web_origin", "localhost", b"\x01" + text("https://localhost:8443"))
    write("web_origin", "configured", b"\x01" + text("https://sonvex-pc.lan") + text("https://sonvex-pc.lan"))
    write("web_origin", "adapter-v6", b"\x01" + text("https://[2001:db8::20]:8443"))
    write("web_origin", "foreign", b"\x01" + text("https://evil.example") + text("https://*.lan"))
    write("web_origin", "no-header", b"\x00" + text("null"))
    write("web_origin", "path-and-case", b"\x01" + text("HTTPS://LOCALHOST/") + text("http://192.168.1.20:80"))


def web_request():
    def request(text):
        text = text.encode()
        return struct.pack(">H", len(text)) + text

    def ws_frame(opcode, payload, fin=True, length=None):
        mask = b"\x11\x22\x33\x44"
        n = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    upgrade = request("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nOrigin: https://127.0.0.1:8443\r\n\r\n")
    write("web_request", "get-page", request("GET / HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n"))
    write("web_request", "post-body", request("POST /connection-check HTTP/1.1\r\nHost: x\r\n"
                                              "Content-Length: 5\r\n\r\nhello"))
    write("web_request", "upgrade", upgrade)
    write("web_request", "binary-frame", upgrade + ws_frame(0x2, struct.pack("<4f", 0.5, -0.5, 1, 0)))
    write("web_request", "text-then-close", upgrade + ws_frame(0x1, b"hello") + ws_frame(0x8, b""))
    write("web_request", "fragmented", upgrade + ws_frame(0x2, bytes(8), fin=False) +
          ws_frame(0x9, b"ping") + ws_frame(0x0, bytes(8)))
    write("web_request", "truncated-frame", upgrade + ws_frame(0x2, bytes(64))[:20])
    write("web_request", "huge-length", upgrade + ws_frame(0x2, b"", length=1 << 40))


def usbmux():
    def message(plist, mtype=8):
        body = plist.encode()
        return struct.pack("<4I", 16 + len(body), 1, mtype, 1) + body
    devices = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>DeviceList</key><array>
<dict><key>DeviceID</key><integer>3</integer><key>Properties</key><dict>
<key>ConnectionType</key><string>USB</string><key>DeviceID</key><integer>3</integer></dict></dict>
<dict><key>Properties</key><dict><key>ConnectionType</key><string>Network</string></dict></dict>
</array></dict></plist>"""
    result = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>MessageType</key><string>Result</string>
<key>Number</key><integer>0</integer></dict></plist>"""
    write("usbmux_message", "device-list", message(devices))
    write("usbmux_message", "connect-result", message(result))
    write("usbmux_message", "refused", message(result.replace(">0<", ">3<")))
    write("usbmux_message", "bad-length", struct.pack("<4I", 8, 1, 8, 1))
    write("usbmux_message", "wrong-type", message("<plist/>", 3))


def manifests():
    base = {"id": "com.example.gain", "name": "Gain", "version": "1.2.0", "runtime": "wasm",
            "entry": "plugin.wasm", "apiVersion": 2, "capabilities": ["audio.process"], "kind": "dsp"}
    write("plugin_manifest", "minimal", json.dumps(base))
    full = dict(base, author="A", description="d", platforms=["linux"], license="MIT",
                keywords=["gain"], minHostVersion="2.0.0", dependencies=[{"id": "com.example.x", "version": "^1"}],
                config={"gain": 1.5}, nameI18n={"de": "Verstärkung"})
    write("plugin_manifest", "full", json.dumps(full, ensure_ascii=False))
    write("plugin_manifest", "duplicate-key", '{"id": "a.b", "id": "a.c"}')
    write("plugin_manifest", "array-form", json.dumps(list(base.values())))
    write("plugin_manifest", "message-target", "com.example.gain")
    write("plugin_manifest", "not-json", "{\"id\": ")


def json_reader():
    write("json_reader", "any-nested", b"\x00" + b'{"a": [1, -2.5e3, true, null, "x\\u00e9"], "b": {"c": {}}}')
    write("json_reader", "skip", b"\x01" + b'[[[[{"k": [1e400, -0, 18446744073709551616]}]]]]')
    write("json_reader", "record", b"\x02" + json.dumps({"name": "n", "enabled": True, "gain": 0.5, "count": 3,
                                                         "big": 2 ** 64 - 1, "mode": "auto", "tags": ["a", None],
                                                         "map": {"x": [1]}, "extra": {"y": 1}}).encode())
    write("json_reader", "record-array", b"\x02" + b'["n", false, 1, 2, 3, "low", [], {}, null]')
    write("json_reader", "escapes", b"\x00" + b'"\\ud83d\\ude00\\n\\t\\\\\\/"')
    write("json_reader", "deep", b"\x00" + b"[" * 130 + b"]" * 130)


def semver():
    def text(s, wide=False):
        s = s.encode()
        return (struct.pack(">H", len(s)) if wide else bytes([len(s)])) + s
    write("semver", "release", text("1.2.3") + text("1.10.0") + text(">=1.2, <2", True))
    write("semver", "pre-build", text("1.0.0-alpha.1+build.5") + text("1.0.0-alpha.beta") + text("~1.0.0-alpha", True))
    write("semver", "caret-wild", text("0.0.3") + text("0.0.3+x") + text("^0.0, 1.*", True))
    write("semver", "huge", text("18446744073709551615.0.0") + text("01.2.3") + text("*", True))


def state_file():
    write("state_file", "two", json.dumps({"a.b": {"enabled": True, "config": {"gain": 2, "list": [1, "x"]}},
                                           "c.d": {"enabled": False, "config": {}}}, indent=2))
    write("state_file", "array-form", '{"a.b": [true, {"k": null}]}')
    write("state_file", "bad-enabled", '{"a.b": {"enabled": 1, "config": {}}}')
    write("state_file", "empty", "{}")


def zips():
    def make(entries, method=zipfile.ZIP_DEFLATED):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for name, data in entries:
                # A fixed date, so that the seeds stay the same bytes.
                z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data, method)
        return buf.getvalue()
    write("zip_archive", "plugin", make([("plugin.json", '{"id": "a.b"}'), ("plugin.wasm", b"\0asm\1\0\0\0")]))
    write("zip_archive", "stored", make([("dir/", b""), ("dir/a.txt", b"hello")], zipfile.ZIP_STORED))
    write("zip_archive", "unsafe-names", make([("../evil", b"x"), ("/abs", b"y"), ("C:\\\\win", b"z")]))
    write("zip_archive", "empty", make([]))
    write("zip_archive", "eocd-only", b"PK\x05\x06" + bytes(18))


def wasm():
    def wat2wasm(text):
        return subprocess.run(["wat2wasm", "-", "--output=-"], input=text.encode(), capture_output=True,
                              check=True).stdout
    plugin = """(module
  (import "sonvex" "log" (func $log (param i32 i32 i32)))
  (memory (export "memory") 1)
  (global $top (mut i32) (i32.const 1024))
  (func (export "alloc") (param i32) (result i32) global.get $top)
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32) i32.const 0)
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (local i32)
    (block (loop (br_if 1 (i32.ge_u (local.get 4) (local.get 1))) (local.set 4 (i32.add (local.get 4) (i32.const 1))) (br 0)))
    i32.const 0)
  (data (i32.const 0) "hi"))"""
    write("wasm_load", "plugin", wat2wasm(plugin))
    write("wasm_load", "no-memory", wat2wasm('(module (func (export "alloc") (param i32) (result i32) i32.const 0))'))
    write("wasm_load", "start", wat2wasm('(module (memory (export "memory") 1) (func $s) (start $s))'))
    write("wasm_load", "table-elem", wat2wasm('(module (memory (export "memory") 1) (table 4 funcref) (func $f) '
                                             '(elem (i32.const 0) $f $f))'))
    write("wasm_load", "locals-blocks", wat2wasm('(module (memory (export "memory") 1) (func (local i64 i64 f32) '
                                                '(block (block (loop (br 2))))))'))
    write("wasm_load", "bulk-memory", wat2wasm('(module (memory (export "memory") 1) (data "abc") (func '
                                              '(memory.fill (i32.const 0) (i32.const 1) (i32.const 16)) '
                                              '(memory.init 0 (i32.const 0) (i32.const 0) (i32.const 3)) '
                                              '(drop (memory.grow (i32.const 1)))))'))
    write("wasm_load", "header-only", b"\0asm\1\0\0\0")
    write("wasm_load", "text", b'(module (memory (export "memory") 1))')


def model():
    blob = (ROOT.parent / "sonvex-infer/models/blobs/aec7.qov").read_bytes()
    write("model_blob", "aec7", blob)
    write("model_blob", "truncated", blob[:64])
    write("model_blob", "magic-only", blob[:8])


def config():
    server = {"port": 8554, "webPort": 8443, "webAllowedOrigins": ["https://pc.lan"], "mode": "wifi",
              "bindAddress": "0.0.0.0", "autoBind": True, "outputDevice": "sonvex_mic", "muteSync": False}
    write("config_files", "server", b"\x00" + json.dumps(server).encode())
    fields = json.loads(subprocess.run([str(SETTINGS_FIELDS), "--json"], capture_output=True, check=True,
                                       text=True).stdout)
    settings = fields["defaults"]
    changed = {"gain": 1.0, "nsEnabled": True, "processingChain": ["aec", "Plugin:a.b"],
               "equalizer": {"enabled": True, "preAmp": 0.0, "gains": [0.0, 1.5, -3.25]}}
    assert changed.keys() <= settings.keys(), "a changed member is not in the field list"
    settings.update(changed)
    write("config_files", "settings", b"\x01" + json.dumps(settings).encode())
    write("config_files", "settings-f32", b"\x01" + json.dumps(dict(settings, gain=3.4028234663852886e38,
                                                                        agcTarget=1e-45)).encode())
    write("config_files", "ui", b"\x02" + json.dumps({"language": "de", "themeColor": "dark"}).encode())
    write("config_files", "theme", b"\x03" + json.dumps({"primary": "#ff0000", "secondary": "", "tertiary": "x",
                                                          "surface": "", "surfaceVariant": "", "onSurface": "",
                                                          "error": ""}).encode())
    write("config_files", "duplicate", b"\x00" + b'{"mode": "usb", "mode": "web"}')
    write("config_files", "bom", b"\x01\xef\xbb\xbf{}")


GROUPS = {f.__name__: f for f in (protocol, jitter, browser, origin, web_request, usbmux, manifests, json_reader,
                                   semver, state_file, zips, wasm, model, config)}


def main():
    global CORPUS, SETTINGS_FIELDS
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true", help="compare with the stored seeds instead of writing")
    parser.add_argument("--settings-fields", type=pathlib.Path, default=SETTINGS_FIELDS)
    parser.add_argument("groups", nargs="*", metavar="GROUP", help=", ".join(GROUPS))
    args = parser.parse_args()
    unknown = [name for name in args.groups if name not in GROUPS]
    if unknown:
        parser.error("unknown group: " + ", ".join(unknown))
    SETTINGS_FIELDS = args.settings_fields
    groups = args.groups or list(GROUPS)
    if not args.check:
        for name in groups:
            GROUPS[name]()
        return 0
    stored = CORPUS
    with tempfile.TemporaryDirectory() as scratch:
        CORPUS = pathlib.Path(scratch)
        for name in groups:
            GROUPS[name]()
        stale = [str(path.relative_to(CORPUS)) for path in sorted(CORPUS.rglob("*"))
                 if path.is_file() and (not (stored / path.relative_to(CORPUS)).is_file()
                                        or (stored / path.relative_to(CORPUS)).read_bytes() != path.read_bytes())]
    for name in stale:
        print(f"fuzz seed differs from what make_corpus.py writes: corpus/{name}", file=sys.stderr)
    if stale:
        print("rewrite them with: python3 fuzz/make_corpus.py " + " ".join(groups), file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
