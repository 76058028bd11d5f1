"""Echo training and test material, made here from a seed: espeak-ng speech for
both ends, synthetic room responses, a mild loudspeaker nonlinearity and the
lag between what the speakers played and what the phone heard."""
import subprocess

import numpy as np

RATE = 48000

WORDS = ("the quick brown fox jumps over a lazy dog while seven bright stars move slowly "
         "across an open sky we call home every morning music plays from the speakers near "
         "my desk and someone answers the phone with a calm voice numbers one two three four "
         "five six seven eight nine ten table window paper river mountain station").split()
VOICES = ["en", "en-us", "en-gb-x-rp", "en-029", "en-gb-scotland", "de", "fr", "es", "it", "nl"]
VARIANTS = ["", "+m1", "+m3", "+f1", "+f2", "+f4"]


def resample(x, src, dst):
    """Band-limited resampling through the spectrum (the signals are short)."""
    n_out = int(round(len(x) * dst / src))
    spec = np.fft.rfft(x)
    bins = n_out // 2 + 1
    out = np.zeros(bins, dtype=complex)
    keep = min(bins, len(spec))
    out[:keep] = spec[:keep]
    return (np.fft.irfft(out, n_out) * (n_out / len(x))).astype(np.float32)


def speech(rng, seconds):
    """espeak-ng speech of random words and voice, at 48 kHz, about `seconds` long."""
    pieces, total = [], 0
    while total < seconds * RATE:
        words = " ".join(rng.choice(WORDS, size=int(rng.integers(4, 10))))
        voice = str(rng.choice(VOICES)) + str(rng.choice(VARIANTS))
        cmd = ["espeak-ng", "--stdout", "-v", voice, "-s", str(int(rng.integers(130, 200))),
               "-p", str(int(rng.integers(25, 75))), words]
        wav = subprocess.run(cmd, capture_output=True, check=True).stdout
        pcm = np.frombuffer(wav[44:], dtype="<i2").astype(np.float32) / 32768.0
        x = resample(pcm, 22050, RATE)
        x = x / (np.sqrt(np.mean(x ** 2)) + 1e-9) * 0.1
        gap = np.zeros(int(rng.uniform(0.05, 0.4) * RATE), dtype=np.float32)
        pieces += [x, gap]
        total += len(x) + len(gap)
    return np.concatenate(pieces)[: int(seconds * RATE)]


def room_response(rng, rt60, seconds=None):
    """A direct path followed by exponentially decaying diffuse noise with the
    given reverberation time (60 dB decay), normalised to unit energy."""
    seconds = seconds or min(rt60, 0.6)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    decay = np.exp(-6.9078 * t / rt60)
    tail = rng.standard_normal(n) * decay
    onset = int(rng.uniform(0.001, 0.004) * RATE)
    tail[:onset] = 0.0
    h = tail * 0.3
    h[0] = 1.0
    # Air and wall absorption: a gentle low-pass on the tail.
    kernel = np.hanning(9)
    h[1:] = np.convolve(h[1:], kernel / kernel.sum(), mode="same")
    return (h / np.sqrt(np.sum(h ** 2))).astype(np.float32)


def loudspeaker(x, drive):
    """A mild saturating nonlinearity (drive 0 leaves the signal linear)."""
    if drive <= 0:
        return x
    return (np.tanh(drive * x) / drive).astype(np.float32)


def echo_of(far, h, lag_s, gain, drive=0.0):
    """What a phone beside the speakers hears of `far`."""
    y = np.convolve(loudspeaker(far, drive), h)[: len(far)] * gain
    lag = int(lag_s * RATE)
    return np.concatenate([np.zeros(lag, np.float32), y[: len(far) - lag]]).astype(np.float32)
