#!/usr/bin/python3
"""Talks to the desktop program's test hook (SONVEX_TEST_HOOK socket).

  hook.py windows                      the windows as JSON, one per line
  hook.py eval LABEL BODY              runs an async function body in the page; prints its JSON result
  hook.py wait LABEL EXPR [SECONDS]    until the page expression is truthy (default 60 s)
  hook.py click LABEL TEXT [SECONDS]   waits for the first childless element whose trimmed
                                       text is TEXT and clicks it
  hook.py snapshot LABEL PATH          the window's view as a PNG file
  hook.py raw JSON                     one request as it is; prints the answer
The socket is $SONVEX_TEST_HOOK unless --socket PATH comes first. Exit 1 on an error answer.
"""
import json
import os
import socket
import sys
import time


def request(path, message, timeout=120):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((json.dumps(message) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def evaluate(path, label, body):
    answer = request(path, {"op": "eval", "label": label, "body": body})
    if not answer.get("ok"):
        fail(f"eval in {label} failed: {answer.get('error')}")
    return answer.get("value")


def main(argv):
    path = os.environ.get("SONVEX_TEST_HOOK", "")
    if len(argv) > 2 and argv[0] == "--socket":
        path, argv = argv[1], argv[2:]
    if not argv:
        fail(__doc__)
    op, args = argv[0], argv[1:]
    if op == "windows":
        answer = request(path, {"op": "windows"})
        if not answer.get("ok"):
            fail(answer.get("error"))
        keys = ["label", "visible", "minimized", "width", "height", "x", "y", "url", "ready_ms", "mapped_ms",
                "transient_for", "icon_width", "rgba", "composited"]
        for w in answer["windows"]:
            print(json.dumps({k: w.get(k) for k in keys}))
    elif op == "eval":
        print(json.dumps(evaluate(path, args[0], args[1])))
    elif op == "wait":
        label, expr = args[0], args[1]
        seconds = float(args[2]) if len(args) > 2 else 60
        # The page waits for the expression itself, re-checking on every animation frame.
        body = f"""
          const deadline = performance.now() + {seconds * 1000};
          for (;;) {{
            try {{ if ({expr}) return true; }} catch (e) {{}}
            if (performance.now() > deadline) return false;
            await new Promise((r) => setTimeout(r, 20));
          }}"""
        if not evaluate(path, label, body):
            fail(f"{expr} did not become true in {label} within {seconds} s")
    elif op == "click":
        label, text = args[0], args[1]
        seconds = float(args[2]) if len(args) > 2 else 60
        body = f"""
          const want = {json.dumps(text)};
          const deadline = performance.now() + {seconds * 1000};
          for (;;) {{
            const hit = [...document.querySelectorAll('body *')].find(
              (e) => e.children.length === 0 && e.textContent.trim() === want);
            if (hit) {{ hit.click(); return true; }}
            if (performance.now() > deadline) return false;
            await new Promise((r) => setTimeout(r, 20));
          }}"""
        if not evaluate(path, label, body):
            fail(f"no element with the text {text!r} in {label} within {seconds} s")
    elif op == "snapshot":
        answer = request(path, {"op": "snapshot", "label": args[0], "path": os.path.abspath(args[1])})
        if not answer.get("ok"):
            fail(answer.get("error"))
    elif op == "raw":
        answer = request(path, json.loads(args[0]))
        print(json.dumps(answer))
        if not answer.get("ok"):
            sys.exit(1)
    else:
        fail(f"unknown operation {op}\n{__doc__}")


if __name__ == "__main__":
    main(sys.argv[1:])
