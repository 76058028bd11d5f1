#!/usr/bin/env python3
"""A small WebSocket client over TLS with hand-made frames, for the web-mode tests.

Usage: ws_client.py SCENARIO PORT
  limits   the origin gate and the limit of 8 connections, 4 from one address
  frames   message sizes: 65,536 bytes and text kept, 65,537 and 6 bytes and a text
           of 1 MiB (refused at its header) closed
  replace  a second browser replaces the first, which gets a Close frame without code
  churn    a client without Origin replaces itself as fast as it can, the given number
           of times (third argument)
  handshakes  32 silent TCP clients, 8 from each of 4 addresses, hold the handshakes: a
           33rd from a new address takes the oldest one's place once it is 1 s old, a 9th from one
           address is closed at once, the silent ones are dropped after 5 s, and the
           listener serves on
  requests a TLS client that sends no request, or trickles its header, is dropped after
           the 10 s request deadline
  stream   streams a 440 Hz tone for the given seconds (third argument)
Prints one line per check and exits 1 at the first failure. Only ever talks to
127.0.0.1, from 127.0.0.1 or other loopback addresses (127.0.1.x). The certificate is self-signed, so it is not verified here.
"""
import base64
import math
import os
import socket
import ssl
import struct
import sys
import time

HOST = "127.0.0.1"
DEADLINE = 20.0


class Closed(Exception):
    pass


def source(i):
    """A loopback address of its own, for the limits per address."""
    return f"127.0.1.{i + 1}"


def connect(port, src=None):
    return socket.create_connection((HOST, port), timeout=DEADLINE,
                                    source_address=(src, 0) if src else None)


def tls_connect(port, src=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(connect(port, src), server_hostname="localhost")


class Ws:
    def __init__(self, port, origin=None, extra=b"", src=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = connect(port, src)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        key = base64.b64encode(os.urandom(16)).decode()
        head = (f"GET /ws HTTP/1.1\r\nHost: {HOST}:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        if origin is not None:
            head += f"Origin: {origin}\r\n"
        self.sock.sendall(head.encode("utf-8") + extra + b"\r\n")
        self.buf = b""
        header = self._read_until(b"\r\n\r\n")
        lines = header.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                self.headers[k.strip().lower()] = v.strip()
        self.body = b""
        if self.status != 101:
            n = int(self.headers.get("content-length", "0"))
            self.body = self._read_exact(n)

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLError, ConnectionError, OSError):
            data = b""
        if not data:
            raise Closed()
        self.buf += data

    def _read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def frame(self):
        """The next frame from the server: (opcode, payload)."""
        b0, b1 = self._read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read_exact(8))[0]
        return b0 & 0x0F, self._read_exact(n)

    def alive(self):
        """True when the server still answers a ping with its pong."""
        token = os.urandom(4)
        try:
            self.send(0x9, token)
            while True:
                op, payload = self.frame()
                if op == 0xA and payload == token:
                    return True
                if op == 0x8:
                    return False
        except (Closed, OSError):
            return False

    def ends_within(self, limit):
        """True when the server ends the connection within limit seconds; what it sends
        first (a Close frame of code 1009, say) is skipped."""
        self.sock.settimeout(limit)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except socket.timeout:
            return False
        except OSError:
            return True

    def ends_without_close_frame(self):
        """True when the server drops the connection without sending a Close frame."""
        try:
            while True:
                op, _ = self.frame()
                if op == 0x8:
                    return False
        except Closed:
            return True

    def close(self):
        try:
            self.send(0x8, b"")
            while self.frame()[0] != 0x8:
                pass
        except (Closed, OSError):
            pass
        self.sock.close()


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        sys.exit(1)


def tone(samples, start):
    return struct.pack(f"<{samples}f", *(0.5 * math.sin(2 * math.pi * 440 * (start + i) / 48000)
                                         for i in range(samples)))


def limits(port):
    port_origin = f"https://127.0.0.1:{port}"
    foreign = Ws(port, origin="https://sonvex.test:%d" % port)
    check("a foreign origin gets 403", foreign.status == 403 and foreign.body == b"Invalid origin")
    control = Ws(port, origin=port_origin + "\u00e9")
    check("an origin with a byte outside ASCII counts as none", control.status == 101)
    control.close()
    held = [Ws(port, origin=port_origin if i % 2 else None, src=source(i // 4)) for i in range(4)]
    fifth = Ws(port, src=source(0))
    check("a 5th from one address gets 503",
          fifth.status == 503 and fifth.body == b"Too many WebSocket connections")
    held += [Ws(port, origin=port_origin if i % 2 else None, src=source(1 + i // 4))
             for i in range(4)]
    check("8 connections are accepted, with and without Origin",
          all(w.status == 101 for w in held))
    ninth = Ws(port, src=source(5))
    check("the 9th gets 503", ninth.status == 503 and ninth.body == b"Too many WebSocket connections")
    foreign = Ws(port, origin="https://sonvex.test:%d" % port)
    check("the origin is judged before the limit", foreign.status == 403)
    held.pop().close()
    end = time.monotonic() + DEADLINE
    again = None
    while time.monotonic() < end:
        again = Ws(port, src=source(5))
        if again.status == 101:
            break
        time.sleep(0.05)
    check("a freed permit is usable again", again is not None and again.status == 101)
    for w in held + [again]:
        w.close()


def frames(port):
    a = Ws(port)
    check("upgrade", a.status == 101)
    a.send(0x2, tone(16384, 0))
    a.send(0x1, b"hello")
    a.send(0x2, b"")
    check("65,536 bytes, a text and an empty message keep the session", a.alive())
    a.send(0x2, bytes(65537))
    check("65,537 bytes close the session without a Close frame", a.ends_without_close_frame())
    c = Ws(port)
    try:
        c.send(0x1, bytes(1 << 20))
        refused = c.ends_within(DEADLINE / 2)
    except socket.timeout:
        refused = False
    except OSError:  # closed while it was still sending: refused at its header
        refused = True
    check("a text of 1 MiB closes the session (a Close frame of code 1009 at most)", refused)
    b = Ws(port)
    b.send(0x2, bytes(6))
    check("6 bytes close the session", b.ends_without_close_frame())


def replace(port):
    a = Ws(port)
    a.send(0x2, tone(128, 0))
    check("the first browser streams", a.alive())
    b = Ws(port)
    check("the second browser is accepted", b.status == 101)
    op, payload = a.frame()
    check("the first gets a Close frame without status code", op == 0x8 and payload == b"")
    a.sock.close()
    b.send(0x2, tone(128, 0))
    check("the second streams on", b.alive())
    b.close()


def churn(port, count):
    """A client without Origin that reconnects as fast as it can, each time replacing
    the one before; the server's lines about it are counted by the caller."""
    last = Ws(port)
    check("the first is accepted", last.status == 101)
    for _ in range(count):
        w = Ws(port)
        check("each is accepted", w.status == 101)
        last.sock.close()
        last = w
    last.close()


def stream(port, seconds):
    w = Ws(port)
    check("upgrade", w.status == 101)
    n, block, start = 0, 128, time.monotonic()
    while n < seconds * 48000:
        w.send(0x2, tone(block, n))
        n += block
        ahead = n / 48000 - (time.monotonic() - start)
        if ahead > 0.05:
            time.sleep(ahead - 0.05)
    check("streamed", w.alive())
    w.close()


def closed_by_server(sock, limit):
    """True when the server closes the connection within limit seconds."""
    sock.settimeout(limit)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:  # a reset, or a TLS connection ended without close_notify
        return True


def handshakes(port):
    # Every silent client connects after this, so none may be dropped sooner than 5 s on.
    started = time.monotonic()
    silent = [connect(port, source(i // 8)) for i in range(32)]
    # A place is safe for its first second: until then each newcomer, from an address
    # of its own (a refused one stays out while it knocks again), is closed at once.
    extra, fresh = None, 4
    while extra is None and time.monotonic() - started < DEADLINE:
        newcomer = connect(port, source(fresh))
        fresh += 1
        if not closed_by_server(newcomer, 0.2):
            extra = newcomer
        else:
            time.sleep(0.1)
    check("a 33rd from a new address takes the oldest place of a heaviest one",
          extra is not None and closed_by_server(silent[0], DEADLINE))
    check("not before the places are a second old", time.monotonic() - started >= 1.0)
    check("and is served", not closed_by_server(extra, 0.01))
    ninth = connect(port, source(1))
    check("a 9th from one address is closed", closed_by_server(ninth, DEADLINE))
    # Had the time-out closed it, the earlier silent clients would be gone already.
    check("while the other 31 still wait", not closed_by_server(silent[1], 0.01))
    check("a silent client is dropped", all(closed_by_server(s, DEADLINE) for s in silent))
    check("not before the handshake time-out", time.monotonic() - started >= 5.0)
    again = Ws(port)
    check("the listener serves on", again.status == 101)
    again.close()


def requests(port):
    started = time.monotonic()
    quiet = tls_connect(port)
    slow = tls_connect(port)
    slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    dropped = None
    while dropped is None and time.monotonic() - started < 10.0 + DEADLINE:
        if closed_by_server(slow, 1.0):
            dropped = time.monotonic() - started
            break
        try:
            slow.sendall(b"X-Slow: a\r\n")  # a header line every second
        except OSError:
            dropped = time.monotonic() - started
    check("a client that trickles its header is dropped", dropped is not None)
    check("not before the request deadline", dropped >= 9.5)
    check("a client that sends no request is dropped", closed_by_server(quiet, DEADLINE))
    again = Ws(port)
    check("the listener serves on", again.status == 101)
    again.close()


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario == "stream":
        stream(port, float(sys.argv[3]))
    elif scenario == "churn":
        churn(port, int(sys.argv[3]))
    else:
        {"limits": limits, "frames": frames, "replace": replace,
         "handshakes": handshakes, "requests": requests}[scenario](port)


if __name__ == "__main__":
    main()
