#!/usr/bin/env python3
"""Helpers of latency_run.sh: the click train, a real-time feeder for a plain client,
and the delay of every burst from sender to the virtual microphone's monitor.

  latency_measure.py train OUT.wav SECONDS        # a 10 ms burst every 500 ms
  latency_measure.py pace IN.wav SCHEDULE_FILE FILL_MS  # to stdout in real time
  latency_measure.py delays RAW STAMPS SCHEDULE SECONDS >>DELAYS  # one line per burst
  latency_measure.py summary NAME=DELAYS...      # median and 95th percentile of each

The recording (raw s16le mono, 48 kHz) and its stamps come from drift_measure.py's
`record`, which tells when its first sample played. A schedule line, as phone-sim
prints it (`schedule: start N ns monotonic, packet S s, ...`), tells when the
train's first sample left; `pace` writes one for the plain client, 10 ms at a time on
the same clock. Burst k left at start + k * 0.5 s, so its delay is when its onset
played less that. `delays` prints `DELAY_MS` per burst heard, and `lost N` for the
bursts of the train that never played.
"""
import array
import math
import os
import re
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drift_measure  # noqa: E402

RATE_HZ = 48000
EVERY_S = 0.5
BURST_S = 0.010
BURST_HZ = 1000.0
# Speech-like: loud and soft syllables, up to 18 dB apart.
LEVELS = (0.7, 0.35, 0.5, 0.18, 0.6, 0.25, 0.09, 0.45)
ONSET = 0.03 * 32768  # below the softest burst (0.09), far above the codec's hiss
PACE_S = 0.010


def train(path, seconds):
    frames = int(seconds * RATE_HZ)
    samples = array.array("h", bytes(2 * frames))
    burst = int(BURST_S * RATE_HZ)
    period = int(EVERY_S * RATE_HZ)
    for k, begin in enumerate(range(0, frames, period)):
        level = LEVELS[k % len(LEVELS)]
        for i in range(min(burst, frames - begin)):
            samples[begin + i] = int(32767 * level * math.sin(2 * math.pi * BURST_HZ * i / RATE_HZ))
    if sys.byteorder != "little":
        samples.byteswap()
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE_HZ, 2 * RATE_HZ, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def pace(path, schedule_path, fill_ms):
    with open(path, "rb") as f:
        data = f.read()[44:]
    chunk = 2 * int(PACE_S * RATE_HZ)
    os.write(1, bytes(2 * int(fill_ms * RATE_HZ / 1000)))
    start = time.monotonic_ns()
    with open(schedule_path, "w") as out:
        out.write(f"schedule: start {start} ns monotonic, packet {PACE_S} s, clock 0 ppm\n")
    for i, at in enumerate(range(0, len(data), chunk)):
        due = start + i * int(PACE_S * 1e9)
        wait = due - time.monotonic_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        os.write(1, data[at:at + chunk])


def onsets(samples):
    found, last = [], None
    hold = int(EVERY_S * RATE_HZ / 2)
    for i, x in enumerate(samples):
        if (x >= ONSET or x <= -ONSET) and (last is None or i - last >= hold):
            found.append(i)
            last = i
    return found


def delays(raw_path, stamps_path, schedule_path, seconds):
    samples = array.array("h")
    with open(raw_path, "rb") as f:
        samples.frombytes(f.read())
    if sys.byteorder != "little":
        samples.byteswap()
    rec0_ns = drift_measure.first_sample_ns(stamps_path)
    start_ns, _, _ = drift_measure.schedule(schedule_path)
    sent = int(round(seconds / EVERY_S))
    heard = set()
    for r in onsets(samples):
        heard_s = (rec0_ns + r * 1e9 / RATE_HZ - start_ns) / 1e9
        k = int(heard_s // EVERY_S)  # the delay is below one period
        if 0 <= k < sent and k not in heard:
            heard.add(k)
            print(f"{1000.0 * (heard_s - k * EVERY_S):.2f}")
    print(f"lost {sent - len(heard)}")


def read_delays(path):
    values, lost = [], 0
    with open(path) as f:
        for line in f:
            if line.startswith("lost"):
                lost += int(line.split()[1])
            elif line.strip():
                values.append(float(line))
    return values, lost


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))] if v else float("nan")


def summary(pairs):
    rows = []
    for pair in pairs:
        name, path = pair.split("=", 1)
        values, lost = read_delays(path)
        rows.append((name, values, lost))
    direct = statistics.median(rows[0][1]) if rows[0][1] else float("nan")
    print(f"{'path':<12} {'bursts':>6} {'lost':>4} {'median':>8} {'p95':>8}   "
          f"{'share median':>12} {'share p95':>9}")
    for name, values, lost in rows:
        med = statistics.median(values) if values else float("nan")
        p95 = percentile(values, 0.95)
        share = "" if name == rows[0][0] else f"{med - direct:12.1f} {p95 - direct:9.1f}"
        print(f"{name:<12} {len(values):>6} {lost:>4} {med:8.1f} {p95:8.1f}   {share}")
    print(f"(ms; the share is the delay less {rows[0][0]}'s median, {direct:.1f} ms)")


def main(argv):
    if len(argv) == 4 and argv[1] == "train":
        train(argv[2], float(argv[3]))
    elif len(argv) == 5 and argv[1] == "pace":
        pace(argv[2], argv[3], float(argv[4]))
    elif len(argv) == 6 and argv[1] == "delays":
        delays(argv[2], argv[3], argv[4], float(argv[5]))
    elif len(argv) >= 3 and argv[1] == "summary":
        summary(argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
