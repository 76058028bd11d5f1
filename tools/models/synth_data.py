"""Training and test material made on this machine: speech and noise, seeded.

Speech comes from espeak-ng (random sentences, many voices, variants, rates and
pitches), resampled to 48 kHz; noise is synthesised. Every function takes a
numpy Generator, so one seed always gives the same clips.

  rng = np.random.default_rng(7)
  clean = speech(rng, 3.0)
  noisy = mix(clean, noise(rng, "pink", clean.size), snr_db=5.0)
"""
import functools
import io
import subprocess
import wave

import numpy as np

RATE = 48000

STATIONARY = ("white", "pink", "brown", "hum", "fan")
NONSTATIONARY = ("clicks", "babble")
KINDS = STATIONARY + NONSTATIONARY

WORDS = (
    "the a one two three four five six seven eight nine ten morning evening river mountain "
    "window garden yellow purple orange silver market station letter paper coffee water "
    "bright quiet quickly slowly under over between before after because maybe never always "
    "people children teacher doctor driver farmer painter singer build carry follow listen "
    "remember travel answer open close start finish table chair phone music voice signal "
    "number simple little large heavy light early later summer winter autumn spring city "
    "country island forest ocean bridge street corner hello thank please sorry today tomorrow "
    "yesterday seventeen hundred thousand million minute second hour week month year"
).split()

VOICES = ("en", "en-us", "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan", "en-029", "de", "fr",
          "es", "it", "nl", "pt", "pl", "sv")
VARIANTS = ("", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3", "+f4",
            "+f5", "+croak", "+klatt", "+klatt2", "+whisper")


def resample(x, rate_in, rate_out=RATE):
    """Band-limited resampling of a whole clip through its spectrum."""
    n_out = int(round(x.size * rate_out / rate_in))
    spec = np.fft.rfft(x.astype(np.float64))
    out = np.zeros(n_out // 2 + 1, dtype=np.complex128)
    m = min(out.size, spec.size)
    out[:m] = spec[:m]
    return (np.fft.irfft(out, n_out) * (n_out / x.size)).astype(np.float32)


@functools.lru_cache(maxsize=None)
def _espeak(text, voice, rate, pitch):
    wav = subprocess.run(["espeak-ng", "--stdout", "-v", voice, "-s", str(rate), "-p", str(pitch),
                          text], check=True, capture_output=True).stdout
    with wave.open(io.BytesIO(wav)) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
        return resample(pcm, w.getframerate())


def sentence(rng, words=(4, 12)):
    return " ".join(rng.choice(WORDS, size=int(rng.integers(*words))))


def utterance(rng):
    """One spoken sentence at a random voice, rate and pitch, level-normalised."""
    voice = str(rng.choice(VOICES)) + str(rng.choice(VARIANTS))
    x = _espeak(sentence(rng), voice, int(rng.integers(110, 240)), int(rng.integers(15, 90)))
    peak = float(np.max(np.abs(x))) or 1.0
    return x / peak * float(rng.uniform(0.2, 0.9))


def speech(rng, seconds, pauses=True):
    """Sentences with short pauses between them, cut or padded to the length."""
    n = int(seconds * RATE)
    parts, total = [], 0
    while total < n:
        u = utterance(rng)
        parts.append(u)
        total += u.size
        if pauses:
            gap = np.zeros(int(rng.uniform(0.1, 0.6) * RATE), dtype=np.float32)
            parts.append(gap)
            total += gap.size
    return np.concatenate(parts)[:n]


def _shaped(rng, n, slope_db_per_octave):
    """Gaussian noise whose power falls by the slope per octave (0 white, -3 pink, -6 brown)."""
    spec = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    f = np.arange(spec.size, dtype=np.float64)
    f[0] = 1.0
    spec *= f ** (slope_db_per_octave / 20.0 / np.log10(2.0))
    spec[0] = 0.0
    return np.fft.irfft(spec, n)


def _hum(rng, n):
    base = float(rng.choice([50.0, 60.0])) * rng.uniform(0.99, 1.01)
    t = np.arange(n) / RATE
    out = np.zeros(n)
    for k in range(1, int(rng.integers(4, 12))):
        out += rng.uniform(0.1, 1.0) / k * np.sin(2 * np.pi * base * k * t + rng.uniform(0, 6.3))
    return out + 0.05 * _shaped(rng, n, -3.0) / 50.0


def _fan(rng, n):
    """Low-passed broadband noise with a slow amplitude wobble and a blade tone."""
    x = _shaped(rng, n, -4.5)
    t = np.arange(n) / RATE
    blade = rng.uniform(80, 400)
    x = x / (np.std(x) + 1e-12)
    x *= 1.0 + 0.2 * np.sin(2 * np.pi * rng.uniform(0.2, 2.0) * t)
    return x + rng.uniform(0.05, 0.3) * np.sin(2 * np.pi * blade * t)


def _clicks(rng, n):
    out = 0.05 * _shaped(rng, n, -3.0) / 50.0
    out = out / (np.std(out) + 1e-12) * 0.02
    count = int(rng.integers(5, 30) * n / RATE)
    for at in rng.integers(0, max(1, n - 200), size=count):
        length = int(rng.integers(20, 200))
        out[at:at + length] += rng.uniform(-1, 1) * np.exp(-np.arange(length) / (length / 4.0)) \
            * rng.standard_normal(length)
    return out


def _babble(rng, n):
    out = np.zeros(n)
    for _ in range(int(rng.integers(4, 8))):
        s = speech(rng, n / RATE + 0.5, pauses=False)
        start = int(rng.integers(0, RATE // 2))
        out += s[start:start + n] / (np.std(s) + 1e-9)
    return out


def noise(rng, kind, n):
    """n samples of the named noise at unit RMS."""
    if kind == "white":
        x = rng.standard_normal(n)
    elif kind == "pink":
        x = _shaped(rng, n, -3.0)
    elif kind == "brown":
        x = _shaped(rng, n, -6.0)
    elif kind == "hum":
        x = _hum(rng, n)
    elif kind == "fan":
        x = _fan(rng, n)
    elif kind == "clicks":
        x = _clicks(rng, n)
    elif kind == "babble":
        x = _babble(rng, n)
    else:
        raise ValueError(f"unknown noise {kind}")
    x = np.asarray(x, dtype=np.float64)
    return (x / (np.sqrt(np.mean(x * x)) + 1e-12)).astype(np.float32)


def mix(clean, noise_clip, snr_db):
    """clean + noise scaled to the SNR (speech power over its active part)."""
    active = np.abs(clean) > 1e-4
    p_speech = float(np.mean(clean[active] ** 2)) if active.any() else 1e-8
    scale = np.sqrt(p_speech / (10 ** (snr_db / 10.0)))
    return (clean + scale * noise_clip[:clean.size]).astype(np.float32)


def example(rng, seconds, kinds=KINDS, snr_range=(-5.0, 20.0), clean_share=0.1):
    """One (noisy, clean) pair for training: a random noise kind and SNR, sometimes none."""
    clean = speech(rng, seconds)
    if rng.uniform() < clean_share:
        return clean.copy(), clean
    kind = str(rng.choice(kinds))
    noisy = mix(clean, noise(rng, kind, clean.size), float(rng.uniform(*snr_range)))
    gain = float(rng.uniform(0.3, 1.0)) / max(1e-6, float(np.max(np.abs(noisy))))
    return noisy * gain, clean * gain


def si_sdr(estimate, reference):
    """Scale-invariant signal-to-distortion ratio in dB."""
    e = np.asarray(estimate, dtype=np.float64)
    r = np.asarray(reference, dtype=np.float64)
    alpha = np.dot(e, r) / (np.dot(r, r) + 1e-12)
    target = alpha * r
    return 10 * np.log10((np.dot(target, target) + 1e-12) / (np.dot(e - target, e - target) + 1e-12))
