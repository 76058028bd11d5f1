#!/usr/bin/env python3
"""HTTP(S) file server for the download tests, loopback only.

Usage: range_server.py ROOT CERT KEY LOG
Prints "port N" once it listens on 127.0.0.1 (a free port); with CERT "-" it speaks
plain HTTP. Files under ROOT are
served with Range support (206, or 416 past the end). Route prefixes, which may be
combined in this order:
  /drop/N/...      cut the body after N bytes and close the connection
  /norange/...     ignore Range, always 200 with the whole file
  /nolength/...    no Content-Length; the body ends when the connection closes
  /slow/MS/...     send the body in 1024-byte pieces, MS milliseconds apart
  /redirect/...    302 to the rest of the path
  /status/N        answer status N with a short body
Each request is logged to LOG as "GET {path} range={Range header or -}".
"""
import http.server
import os
import re
import socketserver
import ssl
import sys
import threading
import time

ROOT, CERT, KEY, LOG = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        rng = self.headers.get("Range")
        with log_lock, open(LOG, "a") as f:
            f.write(f"GET {self.path} range={rng or '-'}\n")
        path, drop, ignore_range, no_length, slow_ms = self.path, None, False, False, 0
        if m := re.match(r"^/status/(\d+)$", path):
            body = b"status"
            self.send_response(int(m[1]))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if m := re.match(r"^/redirect(/.*)$", path):
            self.send_response(302)
            self.send_header("Location", m[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if m := re.match(r"^/drop/(\d+)(/.*)$", path):
            drop, path = int(m[1]), m[2]
        if m := re.match(r"^/norange(/.*)$", path):
            ignore_range, path = True, m[1]
        if m := re.match(r"^/nolength(/.*)$", path):
            no_length, path = True, m[1]
        if m := re.match(r"^/slow/(\d+)(/.*)$", path):
            slow_ms, path = int(m[1]), m[2]
        f = os.path.join(ROOT, os.path.normpath(path).lstrip("/"))
        if not os.path.realpath(f).startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(f):
            return self.send_error(404)
        data = open(f, "rb").read()
        start, end = 0, len(data) - 1
        r = re.match(r"bytes=(\d+)-(\d*)$", rng or "")
        if r and not ignore_range:
            start = int(r[1])
            end = int(r[2]) if r[2] else end
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(data)}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
        else:
            self.send_response(200)
        body = data[start:end + 1]
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if drop is not None:
            body = body[:drop]
            self.close_connection = True
        if slow_ms:
            for i in range(0, len(body), 1024):
                self.wfile.write(body[i:i + 1024])
                self.wfile.flush()
                time.sleep(slow_ms / 1000)
        else:
            self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
if CERT != "-":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(f"port {srv.server_address[1]}", flush=True)
srv.serve_forever()
