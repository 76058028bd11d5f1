#!/usr/bin/env python3
"""A scripted stand-in for the usbmux daemon, for tests.

Usage: fake_usbmuxd.py SCRIPT.json READY_FILE LOG_FILE [UNIX_PATH]
Listens on UNIX_PATH, or on 127.0.0.1 at a free port without it, and writes
the value for USBMUXD_SOCKET_ADDRESS to READY_FILE once it accepts. Each
connection takes the next step of the script (a JSON list):
  {"reply": {...}}             a well-formed reply with that dictionary
  "pad_to": N                  (with "reply") pad the body so the length is N
  {"header": [length, type]}   a bare header, then "body" (text) if given
  {"close": true}              close without answering
  "echo": true                 after the reply, echo what the client sends
Each request is logged to LOG_FILE as one JSON line: header words and body.
It exits after the last step.
"""
import json
import os
import plistlib
import socket
import struct
import sys


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main():
    script_path, ready_path, log_path = sys.argv[1:4]
    unix_path = sys.argv[4] if len(sys.argv) > 4 else None
    with open(script_path) as f:
        steps = json.load(f)
    if unix_path:
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(unix_path)
        address = "UNIX:" + unix_path
    else:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % server.getsockname()[1]
    server.listen(8)
    with open(ready_path + ".tmp", "w") as f:
        f.write(address)
    os.rename(ready_path + ".tmp", ready_path)

    for step in steps:
        conn, _ = server.accept()
        with conn:
            try:
                length, version, mtype, tag = struct.unpack("<IIII", read_exactly(conn, 16))
                body = read_exactly(conn, length - 16)
            except EOFError:
                continue
            with open(log_path, "a") as log:
                log.write(json.dumps({"header": [length, version, mtype, tag],
                                      "body": plistlib.loads(body)}) + "\n")
            if step.get("close"):
                continue
            if "header" in step:
                out = struct.pack("<IIII", step["header"][0], 1, step["header"][1], 1)
                out += step.get("body", "").encode()
            else:
                body = plistlib.dumps(step["reply"], fmt=plistlib.FMT_XML)
                if "pad_to" in step:
                    pad = step["pad_to"] - 16 - len(body)
                    body = body.replace(b"</plist>", b" " * pad + b"</plist>")
                out = struct.pack("<IIII", 16 + len(body), 1, 8, 1) + body
            conn.sendall(out)
            if step.get("echo"):
                while True:
                    data = conn.recv(4096)
                    if not data:
                        break
                    conn.sendall(data)
            else:
                # Let the client close first, so it never sees a reset.
                try:
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass


if __name__ == "__main__":
    main()
