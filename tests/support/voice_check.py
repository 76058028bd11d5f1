#!/usr/bin/python3
"""Test speech for the live-audio tests, and a verdict on what the microphone carried.

  voice_check.py make SPEECH.wav CLEAN.f32 [SECONDS]
  voice_check.py check CLEAN.f32 RECORDING.raw

make: espeak-ng sentences at changing levels with pauses between them (fixed seed),
starting at the first sample, as a 16-bit 48 kHz WAV for the phone and as float32.
check: the recording (s16le mono 48 kHz, the virtual microphone's monitor) is lined
up with the speech by cross-correlation, a tenth of a second at a time; in the 20 ms windows
where the speech is voiced, the recording must hold it from the first window on, with
no hole, at the level sent and closely correlated. Prints what it measured, then one
"FAIL: ..." line per failed check; exits 1 when one failed.
"""
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "models"))
import synth_data  # noqa: E402

RATE = synth_data.RATE
WINDOW = RATE // 50
PART = RATE // 10


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.round(np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())


def make(wav_path, clean_path, seconds=6.0):
    clean = synth_data.speech(np.random.default_rng(5858), seconds)
    # The phone sends 16-bit samples: the reference is what it sends.
    clean = np.round(np.clip(clean, -1, 1) * 32767) / 32767
    write_wav(wav_path, clean)
    clean.astype("<f4").tofile(clean_path)


def aligned(recording, clean, slip_ms=2):
    """The part of the recording that lines up with the clean speech, and the lag. Each
    tenth of a second lines up on its own within slip_ms of the whole: the output's drift
    control adds or drops a sample frame now and then, and a sound server's glitch of a
    period shifts what follows, which should cost one short part, not half a second."""
    slip = RATE * slip_ms // 1000
    n = 1 << int(np.ceil(np.log2(recording.size + clean.size)))
    xc = np.fft.irfft(np.fft.rfft(recording, n) * np.conj(np.fft.rfft(clean, n)), n)
    lag = int(np.argmax(xc[:recording.size]))
    out = np.pad(recording[lag:lag + clean.size], (0, clean.size))[:clean.size].copy()
    padded = np.pad(recording, (slip, clean.size + slip))
    for start in range(0, clean.size, PART):
        part = clean[start:start + PART]
        if not part.any():
            continue
        around = padded[lag + start:lag + start + part.size + 2 * slip]
        shift = int(np.argmax(np.correlate(around, part, "valid"))) - slip
        out[start:start + part.size] = padded[lag + start + slip + shift:][:part.size]
    return out, lag


def window_rms(x):
    frames = x[:x.size // WINDOW * WINDOW].reshape(-1, WINDOW)
    return np.sqrt(np.mean(frames ** 2, axis=1))


def check(clean_path, recording_path):
    clean = np.fromfile(clean_path, dtype="<f4").astype(np.float64)
    rec = np.fromfile(recording_path, dtype="<i2").astype(np.float64) / 32768
    if rec.size < clean.size // 2:
        print(f"recording of {rec.size / RATE:.2f} s for {clean.size / RATE:.2f} s of speech")
        print("FAIL: the recording is too short")
        return 1
    out, lag = aligned(rec, clean, slip_ms=20)
    sent, got = window_rms(clean), window_rms(out)
    voiced = sent > 0.02
    # A window is heard when it carries at least a quarter of the level sent.
    heard = got >= 0.25 * sent
    lost = voiced & ~heard
    longest = run = 0
    for miss in lost:
        run = run + 1 if miss else 0
        longest = max(longest, run)
    first_voiced = int(np.argmax(voiced))
    first_heard = int(np.argmax(heard & voiced))
    level_db = 10 * np.log10(np.sum(got[voiced] ** 2) / np.sum(sent[voiced] ** 2) + 1e-20)
    corr = float(np.dot(out, clean) / (np.linalg.norm(out) * np.linalg.norm(clean) + 1e-12))
    heard_share = float(np.mean(heard[voiced]))
    print(f"voice heard {100 * heard_share:.1f} % of {voiced.sum() * 20} ms, first at "
          f"{(first_heard - first_voiced) * 20} ms, longest hole {longest * 20} ms, level "
          f"{level_db:+.1f} dB, correlation {corr:.3f}, lag {1000 * lag / RATE:.0f} ms")
    failures = []
    if heard_share < 0.98:
        failures.append(f"only {100 * heard_share:.1f} % of the voiced windows arrived")
    if first_heard != first_voiced:
        failures.append(f"the first {(first_heard - first_voiced) * 20} ms of the voice are lost")
    if longest > 2:
        failures.append(f"a hole of {longest * 20} ms inside the voice")
    if abs(level_db) > 3:
        failures.append(f"level {level_db:+.1f} dB against what the phone sent")
    if corr < 0.9:
        failures.append(f"correlation {corr:.3f} with what the phone sent")
    for f in failures:
        print(f"FAIL: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], *(float(a) for a in sys.argv[4:]))
        sys.exit(0)
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
