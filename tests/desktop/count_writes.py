#!/usr/bin/python3
"""Counts the times a file in a folder is written or replaced, until SIGTERM; then
prints the count.  count_writes.py FOLDER NAME"""
import ctypes
import os
import signal
import struct
import sys

IN_CLOSE_WRITE, IN_MOVED_TO = 0x08, 0x80


def main(folder, name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
        sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
    count = 0

    def done(*_):
        print(count, flush=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, done)
    print("ready", file=sys.stderr, flush=True)
    while True:
        data = os.read(fd, 65536)
        offset = 0
        while offset < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, offset)
            got = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            if got == name:
                count += 1


if __name__ == "__main__":
    main(*sys.argv[1:3])
