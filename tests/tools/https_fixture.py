#!/usr/bin/env python3
"""A local HTTPS (or, with --plain, HTTP) server for the HTTP client's tests.

Listens on 127.0.0.1 at a free port and prints "port N" once it accepts. Routes:
  /status/N[?body=TEXT]   answers status N with the body TEXT (default "status N")
  /echo                   answers 200 with JSON {method, path, headers: [[name, value]...], body}
                          (the body as Latin-1 text, so every byte keeps its value)
  /slow?ms=N              waits N ms before sending the head, then answers "slow"
  /redirect               answers 302 to /status/200
  /latin1                 answers "caf\\xe9" as text/plain; charset=ISO-8859-1
  /files/PATH             serves ROOT/PATH with Range (206, 416), or 404
  /drop/N/files/PATH      the same, cut off after N body bytes
  /stall/N/files/PATH     the same, silent after N body bytes with the connection held open
  /trickle/MS/files/PATH  the same, one body byte every MS milliseconds
Any method reaches the routes, lower-case ones included. Each request line is
logged to --log with its Range header, so tests can check a resume offset.
"""
import argparse
import http.server
import json
import os
import re
import ssl
import sys
import time
import urllib.parse


def make_handler(root, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __getattr__(self, name):
            # BaseHTTPRequestHandler looks up do_<METHOD>; answer every method.
            if name.startswith("do_"):
                return self.route
            raise AttributeError(name)

        def log_message(self, fmt, *args):
            pass

        def reply(self, status, body, content_type="text/plain", extra=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def route(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length else b""
            if log:
                with open(log, "a") as f:
                    f.write(f"{self.command} {self.path} range={self.headers.get('Range', '')}\n")
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            path = url.path
            if m := re.fullmatch(r"/status/(\d+)", path):
                status = int(m[1])
                text = query.get("body", [f"status {status}"])[0]
                return self.reply(status, text.encode())
            if path == "/echo":
                answer = {"method": self.command, "path": self.path,
                          "headers": [[k, v] for k, v in self.headers.items()],
                          "body": body.decode("latin-1")}
                return self.reply(200, json.dumps(answer).encode(), "application/json")
            if path == "/slow":
                time.sleep(int(query.get("ms", ["3000"])[0]) / 1000)
                return self.reply(200, b"slow")
            if path == "/redirect":
                return self.reply(302, b"moved", extra=[("Location", "/status/200")])
            if path == "/latin1":
                return self.reply(200, b"caf\xe9", "text/plain; charset=ISO-8859-1")
            drop, stall, trickle = None, False, None
            if m := re.fullmatch(r"/(drop|stall)/(\d+)(/.*)", path):
                drop, stall, path = int(m[2]), m[1] == "stall", m[3]
            elif m := re.fullmatch(r"/trickle/(\d+)(/.*)", path):
                trickle, path = int(m[1]) / 1000, m[2]
            if path.startswith("/files/") and root:
                return self.serve_file(path[len("/files/"):], drop, stall, trickle)
            return self.reply(404, b"not found")

        def serve_file(self, rel, drop, stall=False, trickle=None):
            f = os.path.join(root, os.path.normpath(rel).lstrip("/"))
            if not os.path.realpath(f).startswith(os.path.realpath(root) + os.sep) \
                    or not os.path.isfile(f):
                return self.reply(404, b"not found")
            data = open(f, "rb").read()
            start, end = 0, len(data) - 1
            r = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
            if r:
                start = int(r[1])
                end = int(r[2]) if r[2] else end
                if start >= len(data):
                    return self.reply(416, b"", extra=[("Content-Range", f"bytes */{len(data)}")])
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
            else:
                self.send_response(200)
            body = data[start:end + 1]
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if trickle is not None:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle)
                return
            self.wfile.write(body[:drop] if drop is not None else body)
            if stall:
                self.wfile.flush()
                time.sleep(120)  # the client gives up first
            if drop is not None:
                self.close_connection = True

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that refused the certificate is a test case, not a fault


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--root")
    p.add_argument("--log")
    a = p.parse_args()
    server = Server(("127.0.0.1", 0), make_handler(a.root, a.log))
    if not a.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)
        # The handshake happens in the handler's thread, so one stalled client blocks no other.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(f"port {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
