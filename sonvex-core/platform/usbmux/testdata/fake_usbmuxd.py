#!/usr/bin/env python3
"""A scripted stand-in for the usbmux daemon, for tests.

Usage: fake_usbmuxd.py SCRIPT.json READY_FILE LOG_FILE [UNIX_PATH]
Listens on UNIX_PATH, or on 127.0.0.1 at a free port without it, and writes
the value for USBMUXD_SOCKET_ADDRESS to READY_FILE once it accepts.

A script that is a JSON list is played one step per connection, in order:
  {"reply": {...}}             a well-formed reply with that dictionary
  "pad_to": N                  (with "reply") pad the body so the length is N
  {"header": [length, type]}   a bare header, then "body" (text) if given
  {"close": true}              close without answering
  "echo": true                 after the reply, echo what the client sends
It exits after the last step.

A script that is a JSON object plays an attached phone and serves until it is
stopped, each connection on a thread of its own:
  "listings": [step, ...]      the answers to ListDevices in turn (steps as
                               above), the last one repeated
Its phone side listens on 127.0.0.1 at a free port, written to READY_FILE as
a second line. A Connect is refused (Number 3) until a client has connected
there; then it succeeds (Number 0) and the daemon connection becomes a tunnel
to that client: bytes flow both ways, and an end of stream on one side ends
the other side's sending.

Each request is logged to LOG_FILE as one JSON line: header words and body.
"""
import json
import os
import plistlib
import queue
import socket
import struct
import sys
import threading

LOG_LOCK = threading.Lock()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(conn, log_path):
    """The request's body dictionary, logged; None when the client left."""
    try:
        length, version, mtype, tag = struct.unpack("<IIII", read_exactly(conn, 16))
        body = plistlib.loads(read_exactly(conn, length - 16))
    except (EOFError, OSError):
        return None
    with LOG_LOCK, open(log_path, "a") as log:
        log.write(json.dumps({"header": [length, version, mtype, tag], "body": body}) + "\n")
    return body


def answer(step):
    """The bytes a step answers with; None for a step that closes unanswered."""
    if step.get("close"):
        return None
    if "header" in step:
        out = struct.pack("<IIII", step["header"][0], 1, step["header"][1], 1)
        return out + step.get("body", "").encode()
    body = plistlib.dumps(step["reply"], fmt=plistlib.FMT_XML)
    if "pad_to" in step:
        pad = step["pad_to"] - 16 - len(body)
        body = body.replace(b"</plist>", b" " * pad + b"</plist>")
    return struct.pack("<IIII", 16 + len(body), 1, 8, 1) + body


def drain(conn):
    # Let the client close first, so it never sees a reset.
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def play_steps(server, steps, log_path):
    for step in steps:
        conn, _ = server.accept()
        with conn:
            if read_request(conn, log_path) is None:
                continue
            out = answer(step)
            if out is None:
                continue
            conn.sendall(out)
            if step.get("echo"):
                while True:
                    data = conn.recv(4096)
                    if not data:
                        break
                    conn.sendall(data)
            else:
                drain(conn)


def pump(source, sink):
    """Copies until source ends, then ends sink's sending side."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def tunnel(a, b):
    back = threading.Thread(target=pump, args=(b, a), daemon=True)
    back.start()
    pump(a, b)
    back.join()
    a.close()
    b.close()


class Phone:
    def __init__(self, script, log_path):
        self.listings = script["listings"]
        self.listed = 0
        self.lock = threading.Lock()
        self.log_path = log_path
        self.waiting = queue.Queue()  # phone-side clients not yet tunnelled

    def next_listing(self):
        with self.lock:
            step = self.listings[min(self.listed, len(self.listings) - 1)]
            self.listed += 1
            return step

    def serve(self, conn):
        body = read_request(conn, self.log_path)
        if body is None:
            conn.close()
            return
        if body.get("MessageType") == "Connect":
            try:
                client = self.waiting.get_nowait()
            except queue.Empty:
                client = None
            number = 3 if client is None else 0
            conn.sendall(answer({"reply": {"MessageType": "Result", "Number": number}}))
            if client is not None:
                tunnel(conn, client)
                return
        else:
            out = answer(self.next_listing())
            if out is not None:
                conn.sendall(out)
                drain(conn)
        conn.close()


def accept_forever(server, handle):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    script_path, ready_path, log_path = sys.argv[1:4]
    unix_path = sys.argv[4] if len(sys.argv) > 4 else None
    with open(script_path) as f:
        script = json.load(f)
    if unix_path:
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(unix_path)
        address = "UNIX:" + unix_path
    else:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % server.getsockname()[1]
    server.listen(16)
    ready = address
    phone = None
    if isinstance(script, dict):
        phone = Phone(script, log_path)
        phone_side = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        phone_side.bind(("127.0.0.1", 0))
        phone_side.listen(8)
        ready += "\n%d" % phone_side.getsockname()[1]
        threading.Thread(target=accept_forever, args=(phone_side, phone.waiting.put),
                         daemon=True).start()
    with open(ready_path + ".tmp", "w") as f:
        f.write(ready)
    os.rename(ready_path + ".tmp", ready_path)

    if phone is None:
        play_steps(server, script, log_path)
    else:
        accept_forever(server, phone.serve)


if __name__ == "__main__":
    main()
