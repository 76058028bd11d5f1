#!/usr/bin/env python3
"""Helpers of drift_run.sh: record the virtual microphone with arrival times, and
measure the delay of phone-sim's clicks and the gaps in the recording.

  parecord --raw ... | drift_measure.py record OUT.raw OUT.stamps
  drift_measure.py analyze OUT.raw OUT.stamps PHONE_SIM_OUTPUT [--late-report FILE]

The recording is raw signed 16-bit little-endian mono at 48 kHz. `record` keeps, for
every piece that arrives, the CLOCK_MONOTONIC time and the bytes received so far; the
earliest (time - bytes / rate) over all pieces is when the first sample played. The
null sink plays on the same clock, so sample n played at that start + n / 48000 s.
phone-sim prints when its schedule started and how long a packet lasts on its
(skewed) clock, so click k, at the start of the phone's second k, left at
start + k * click_every / (1 + ppm / 1e6). The delay of a click is the difference.

A gap is excused when phone-sim's --late-report explains it, its lateness being no
shorter than the gap less an allowance: the sender's, when a packet near the gap's
place in the signal went out late; the machine's, when phone-sim (which runs beside
the program) was held up around the time the gap played, as a loaded machine does to
every process.

The delay moves by the drift (less than 2 ms per second, whatever corrects it) and
jumps: up where the output ran dry and played a gap, down where audio was thrown
away. The drift alone is the sum of the small moves between neighbouring clicks.
"""
import array
import os
import re
import sys
import time

RATE_HZ = 48000
BYTES_PER_S = 2 * RATE_HZ
CLICK_LEVEL = 0.5 * 32768  # phone-sim's clicks are 0.8, the quiet tone far below
QUIET = 0.02 * 32768  # below this a sample belongs to a gap
MIN_GAP_FRAMES = RATE_HZ // 1000  # 1 ms
CLICK_EVERY_S = 1.0  # drift_run.sh's --click-every
GAP_ALLOWANCE_MS = 20.0  # what the output's cushion may fail to cover of a late send
NEAR_PACKETS = 10  # how far from a gap's place a late send may be to explain it


def record(raw_path, stamps_path):
    total = 0
    stamps = []
    with open(raw_path, "wb") as raw:
        while True:
            piece = os.read(0, 65536)
            if not piece:
                break
            now = time.monotonic_ns()
            raw.write(piece)
            total += len(piece)
            stamps.append((now, total))
    with open(stamps_path, "w") as out:
        for now, total in stamps:
            out.write(f"{now} {total}\n")


def first_sample_ns(stamps_path):
    best = None
    with open(stamps_path) as f:
        for line in f:
            now, total = (int(x) for x in line.split())
            start = now - total * 1e9 / BYTES_PER_S
            best = start if best is None else min(best, start)
    return best


def schedule(phone_output):
    with open(phone_output) as f:
        for line in f:
            m = re.search(r"schedule: start (\d+) ns monotonic, packet ([0-9.]+) s, clock (\S+) ppm",
                          line)
            if m:
                return int(m.group(1)), float(m.group(2)), float(m.group(3))
    raise SystemExit("no schedule line in " + phone_output)


def click_onsets(samples, click_every_s):
    onsets = []
    hold = int(click_every_s * RATE_HZ / 2)
    last = -hold
    for i, x in enumerate(samples):
        if (x >= CLICK_LEVEL or x <= -CLICK_LEVEL) and i - last >= hold:
            onsets.append(i)
            last = i
    return onsets


def gaps(samples, begin, end):
    found = []
    run = 0
    for i in range(begin, end):
        x = samples[i]
        if -QUIET < x < QUIET:
            run += 1
        else:
            if run >= MIN_GAP_FRAMES:
                found.append((i - run, run))
            run = 0
    if run >= MIN_GAP_FRAMES:
        found.append((end - run, run))
    return found


def late_sends(path):
    sends = []
    if path:
        with open(path) as f:
            for line in f:
                index, late_ms = line.split()
                sends.append((int(index), float(late_ms)))
    return sends


def excuse(gap_ms, packet, played_s, sends, start_s, packet_s):
    """'sender late', 'machine stall' or None."""
    for i, late_ms in sends:
        if gap_ms > late_ms + GAP_ALLOWANCE_MS:
            continue
        if abs(i - packet) <= NEAR_PACKETS:
            return "sender late"
        held_from = start_s + i * packet_s
        if held_from - 0.15 <= played_s <= held_from + late_ms / 1000.0 + 0.05:
            return "machine stall"
    return None


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if v else float("nan")


def analyze(raw_path, stamps_path, phone_output, late_path):
    click_every_s = CLICK_EVERY_S
    samples = array.array("h")
    with open(raw_path, "rb") as f:
        samples.frombytes(f.read())
    if sys.byteorder != "little":
        samples.byteswap()
    rec0_ns = first_sample_ns(stamps_path)
    start_ns, packet_s, ppm = schedule(phone_output)
    click_s = click_every_s / (1.0 + ppm * 1e-6)

    onsets = click_onsets(samples, click_every_s)
    if len(onsets) < 10:
        raise SystemExit(f"only {len(onsets)} clicks heard")
    delays = []  # (click number, delay in ms)
    for r in onsets:
        heard_s = (rec0_ns + r * 1e9 / RATE_HZ - start_ns) / 1e9
        k = int(heard_s // click_s)  # the delay is below one click period
        delays.append((k, 1000.0 * (heard_s - k * click_s), r))
    start_ms = median([d for k, d, _ in delays[1:6]])
    end_ms = median([d for k, d, _ in delays[-5:]])
    lowest = min(d for _, d, _ in delays[1:])
    highest = max(d for _, d, _ in delays[1:])
    # A drop between neighbouring clicks beyond what the drift step's one-frame nudges
    # can do (under 2 ms per second) is audio thrown away.
    thrown_ms = raised_ms = drift_ms = 0.0
    for (k0, d0, _), (k1, d1, _) in zip(delays[1:], delays[2:]):
        move = d1 - d0
        if move < -5.0 * (k1 - k0):
            thrown_ms -= move
        elif move > 5.0 * (k1 - k0):
            raised_ms += move
        else:
            drift_ms += move

    begin = onsets[0]
    end = min(len(samples), onsets[-1] + int(0.9 * click_every_s * RATE_HZ))
    found = gaps(samples, begin, end)
    sends = late_sends(late_path)
    listed = []  # (recording position, ms, excused)
    for p, n in found:
        # Where the gap sits in what the phone sent: its time less the delay of the last
        # click before it.
        delay_ms = next((d for _, d, r in reversed(delays) if r <= p), delays[0][1])
        phone_s = (rec0_ns + p * 1e9 / RATE_HZ - start_ns) / 1e9 - delay_ms / 1000.0
        gap_ms = 1000.0 * n / RATE_HZ
        played_s = (rec0_ns + p * 1e9 / RATE_HZ) / 1e9
        listed.append((p, gap_ms, excuse(gap_ms, int(phone_s / packet_s), played_s, sends,
                                         start_ns / 1e9, packet_s)))
    longest = max((g for _, g, _ in listed), default=0.0)
    longest_own = max((g for _, g, e in listed if not e), default=0.0)
    span_s = (onsets[-1] - onsets[0]) / RATE_HZ
    print(f"clicks heard: {len(onsets)} over {span_s:.0f} s; phone clock {ppm:+g} ppm")
    print(f"delay at start: {start_ms:.1f} ms; after {span_s:.0f} s: {end_ms:.1f} ms "
          f"(lowest {lowest:.1f}, highest {highest:.1f})")
    ranked = sorted(d for _, d, _ in delays[1:])
    print(f"delay over the call: median {median(ranked):.1f} ms, 95th percentile "
          f"{ranked[min(len(ranked) - 1, int(0.95 * len(ranked)))]:.1f} ms")
    print(f"delay moved by the drift: {drift_ms:+.1f} ms; raised by gaps: {raised_ms:+.1f} ms; "
          f"lowered by audio thrown away: {-thrown_ms:+.1f} ms")
    print(f"longest gap: {longest:.1f} ms, not explained by a late send: {longest_own:.1f} ms; "
          f"gaps of 1 ms or more: {len(listed)} ({sum(1 for g in listed if g[2])} excused)")
    worst = sorted(listed, key=lambda g: -g[1])[:6]
    if worst:
        print("longest gaps: " + "; ".join(
            f"{g:.1f} ms at {(p - begin) / RATE_HZ:.1f} s{f' ({e})' if e else ''}"
            for p, g, e in worst))


def main(argv):
    if len(argv) >= 3 and argv[0] == "record":
        record(argv[1], argv[2])
        return 0
    if len(argv) >= 4 and argv[0] == "analyze":
        late_path = None
        if "--late-report" in argv:
            late_path = argv[argv.index("--late-report") + 1]
        analyze(argv[1], argv[2], argv[3], late_path)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
