#!/usr/bin/python3
"""Test speech for denoise_test.sh, and its verdict on the recordings.

  denoise_check.py make NOISY.wav CLEAN.f32
  denoise_check.py check CLEAN.f32 OFF.raw ENGINE.raw

make: espeak-ng sentences with pauses (fixed seed), pink noise at 5 dB SNR, as a
16-bit 48 kHz WAV, and the clean speech as float32. check: each recording (s16le
mono 48 kHz) is aligned with the clean speech by cross-correlation, each tenth of a
second within 20 ms of the whole (the output's drift control edits a frame now and then,
and a sound server's glitch of a period or two shifts what follows); the noise in
the pauses (20 ms windows where the clean speech is silent) must be at least
10 dB lower with the engine, and the engine's correlation with the clean speech
at least that of the run without it.
"""
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "models"))
import synth_data  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from voice_check import aligned  # noqa: E402

RATE = synth_data.RATE
WINDOW = RATE // 50


def make(noisy_path, clean_path):
    rng = np.random.default_rng(4242)
    clean = np.concatenate([np.zeros(RATE // 2, np.float32), synth_data.speech(rng, 5.5)])
    clean *= 0.4 / float(np.max(np.abs(clean)))
    noisy = synth_data.mix(clean, synth_data.noise(rng, "pink", clean.size), 5.0)
    scale = min(1.0, 0.9 / float(np.max(np.abs(noisy))))
    noisy, clean = noisy * scale, clean * scale
    with wave.open(noisy_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.round(np.clip(noisy, -1, 1) * 32767).astype("<i2").tobytes())
    clean.astype("<f4").tofile(clean_path)


def pauses(clean):
    frames = clean[:clean.size // WINDOW * WINDOW].reshape(-1, WINDOW)
    rms = np.sqrt(np.mean(frames ** 2, axis=1))
    quiet = rms < 1e-4
    # Only the inside of a pause: a window whose neighbours are silent too.
    return quiet & np.roll(quiet, 1) & np.roll(quiet, -1)


def pause_noise_db(signal, mask):
    frames = signal[:mask.size * WINDOW].reshape(-1, WINDOW)[mask]
    return 10 * np.log10(np.mean(frames ** 2) + 1e-20)


def check(clean_path, off_path, engine_path):
    clean = np.fromfile(clean_path, dtype="<f4").astype(np.float64)
    mask = pauses(clean)
    if mask.sum() < 20:
        print("too few pauses in the test speech")
        return 1
    results = {}
    for name, path in (("off", off_path), ("engine", engine_path)):
        rec = np.fromfile(path, dtype="<i2").astype(np.float64) / 32768
        if rec.size < clean.size:
            print(f"{name}: recording too short ({rec.size} samples)")
            return 1
        out, lag = aligned(rec, clean, slip_ms=20)
        corr = float(np.dot(out, clean) / (np.linalg.norm(out) * np.linalg.norm(clean) + 1e-12))
        results[name] = (pause_noise_db(out, mask), corr, lag)
    (off_noise, off_corr, _), (noise, corr, lag) = results["off"], results["engine"]
    print(f"pause noise {off_noise:.1f} dB -> {noise:.1f} dB; correlation {off_corr:.3f} -> "
          f"{corr:.3f}; lag {lag}")
    ok = noise <= off_noise - 10.0 and corr >= off_corr
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if len(sys.argv) == 5 and sys.argv[1] == "check":
        sys.exit(check(*sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
