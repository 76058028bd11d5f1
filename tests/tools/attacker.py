#!/usr/bin/env python3
"""Holds many idle, slow or half-open connections on one port, for the tests of what
the server's listeners admit. Only ever connects to the address it is given, which the
tests keep on the loopback of a network namespace of their own.

Usage: attacker.py HOST PORT COUNT KIND SECONDS [--from A,B,...] [--rate N] [--status FILE]
  KIND  idle     connects and sends nothing
        trickle  sends one byte every 2 s of a greeting or TLS record that never ends
        half     connects and shuts its sending side down at once
        tls      completes a TLS handshake, then trickles a request header that never ends
  --from  source addresses, taken in turn (default: the system's choice)
  --rate  connections opened per second at most, reconnections included (default 400)
  --status FILE  rewritten each second: "held H peak P opened O dropped D" (H connections
          open right now, P the most held at once so far, O opened so far, reconnections
          included, D closed by the server)
Runs SECONDS and stops by itself; it reopens every connection the server closes.
"""
import errno
import os
import resource
import selectors
import socket
import ssl
import sys
import time

TRICKLE = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"S" * 64
HEADER = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4096


class Slot:
    def __init__(self, source):
        self.source = source
        self.sock = None
        self.tls = None
        self.state = "closed"  # connecting, handshaking, open
        self.sent = 0
        self.next_send = 0.0


def main():
    args = sys.argv[1:]
    host, port, count, kind, seconds = args[0], int(args[1]), int(args[2]), args[3], float(args[4])
    sources, rate, status = [None], 400.0, None
    rest = args[5:]
    while rest:
        flag, value, rest = rest[0], rest[1], rest[2:]
        if flag == "--from":
            sources = value.split(",")
        elif flag == "--rate":
            rate = float(value)
        elif flag == "--status":
            status = value
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    sel = selectors.DefaultSelector()
    slots = [Slot(sources[i % len(sources)]) for i in range(count)]
    opened = dropped = peak = 0
    start = time.monotonic()
    end = start + seconds
    budget, last = 0.0, start
    next_status = start

    def close(slot, by_server):
        nonlocal dropped
        if slot.sock is not None:
            try:
                sel.unregister(slot.sock)
            except (KeyError, ValueError):
                pass
            (slot.tls or slot.sock).close()
        if by_server and slot.state in ("open", "handshaking"):
            dropped += 1
        slot.sock = slot.tls = None
        slot.state = "closed"

    def start_tls(slot):
        slot.tls = ctx.wrap_socket(slot.sock, server_hostname="localhost",
                                   do_handshake_on_connect=False)
        slot.state = "handshaking"
        sel.modify(slot.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, slot)

    def opened_fully(slot, now):
        slot.state = "open"
        slot.sent = 0
        slot.next_send = now
        if kind == "half":
            try:
                slot.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        sel.modify(slot.sock, selectors.EVENT_READ, slot)

    while True:
        now = time.monotonic()
        if now >= end:
            break
        budget = min(rate, budget + (now - last) * rate)
        last = now
        for slot in slots:
            if budget < 1:
                break
            if slot.state != "closed":
                continue
            budget -= 1
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                              socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                if slot.source:
                    s.bind((slot.source, 0))
                err = s.connect_ex((host, port))
            except OSError as e:
                err = e.errno
            if err not in (0, errno.EINPROGRESS):
                s.close()
                continue
            slot.sock, slot.state = s, "connecting"
            opened += 1
            sel.register(s, selectors.EVENT_WRITE, slot)

        for key, events in sel.select(timeout=0.05):
            slot = key.data
            if slot.state == "connecting":
                if slot.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    close(slot, False)
                elif kind == "tls":
                    start_tls(slot)
                else:
                    opened_fully(slot, now)
                continue
            if slot.state == "handshaking":
                try:
                    slot.tls.do_handshake()
                    opened_fully(slot, now)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except (ssl.SSLError, OSError):
                    close(slot, True)
                continue
            try:
                data = (slot.tls or slot.sock).recv(4096)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
            except (ssl.SSLError, OSError):
                data = b""
            if not data:
                close(slot, True)

        now = time.monotonic()
        if kind in ("trickle", "tls"):
            payload = TRICKLE if kind == "trickle" else HEADER
            for slot in slots:
                if slot.state == "open" and now >= slot.next_send and slot.sent < len(payload):
                    try:
                        (slot.tls or slot.sock).send(payload[slot.sent:slot.sent + 1])
                        slot.sent += 1
                    except (ssl.SSLWantWriteError, BlockingIOError):
                        pass
                    except (ssl.SSLError, OSError):
                        close(slot, True)
                        continue
                    slot.next_send = now + 2.0
        held = sum(1 for s in slots if s.state in ("open", "handshaking"))
        peak = max(peak, held)
        if status and now >= next_status:
            with open(status + ".tmp", "w") as f:
                f.write(f"held {held} peak {peak} opened {opened} dropped {dropped}\n")
            os.replace(status + ".tmp", status)
            next_status = now + 1.0

    held = sum(1 for s in slots if s.state in ("open", "handshaking"))
    print(f"held {held} peak {max(peak, held)} opened {opened} dropped {dropped}", flush=True)
    for slot in slots:
        close(slot, False)


if __name__ == "__main__":
    main()
