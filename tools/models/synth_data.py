"""Training and test material made on this machine: speech and noise, seeded.

Speech comes from espeak-ng (random sentences, many voices, variants, rates and
pitches) and, where festival and its voices are installed, from festival too
(each voice at a random speaking rate and vocal-tract length); it is resampled to
48 kHz. Noise is synthesised. Every function takes a numpy Generator, so one seed
always gives the same clips on machines with the same voices (material_tag() names
that set, for caches).

  rng = np.random.default_rng(7)
  clean = speech(rng, 3.0)
  noisy = mix(clean, noise(rng, "pink", clean.size), snr_db=5.0)

Training draws from KINDS; HELD_OUT are noises no training run sees, for measuring
how the models carry over to noise they were not taught. Likewise the talkers of
held_out_speaker() (languages and voice variants of espeak-ng that speaker() never
picks) and the rooms of held_out_room() are for measuring only: a gate judged on them
cannot be passed by fitting the material it is judged on.
"""
import atexit
import functools
import io
import os
import subprocess
import tempfile
import wave

import numpy as np

RATE = 48000

STATIONARY = ("white", "pink", "brown", "hum", "fan")
NONSTATIONARY = ("clicks", "babble", "keyboard", "moving-fan", "street")
KINDS = STATIONARY + NONSTATIONARY
HELD_OUT = ("rain", "cafe", "vacuum")
# Street noise of another make than "street"'s, for measuring only: fast narrow-band
# events (motorbikes, horn blips, a siren).
HELD_OUT_STREET = ("traffic",)

# Share of training speakers taken from festival when it is installed.
FESTIVAL_SHARE = 0.4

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
# Festival voices that read the English word list (the Indic diphone voices need their own
# scripts and stop on Latin text).
FESTIVAL_VOICES = ("kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts", "pc_diphone",
                   "lp_diphone", "upc_ca_ona_hts", "czech_dita", "czech_krb", "czech_machac",
                   "czech_ph", "msu_ru_nsh_clunits", "suo_fi_lj_diphone", "hy_fi_mv_diphone")
FESTIVAL_VOICE_DIR = "/usr/share/festival/voices"

# The held-out voice family: every espeak-ng variant that VARIANTS leaves out, in
# languages and accents that VOICES leaves out. No training or fitting run draws
# from it.
HELD_OUT_LANGUAGES = ("en-us-nyc", "en-gb-x-gbcwmd", "cs", "fi", "hu", "ro", "da", "nb", "sk",
                      "hr", "ca", "et", "af", "id", "sw", "eo")
HELD_OUT_VARIANTS = (
    "adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "antonio", "aunty", "belinda",
    "benjamin", "boris", "caleb", "david", "Demonic", "Denis", "Diogo", "ed", "edward",
    "edward2", "Gene", "Gene2", "gustave", "announcer", "Henrique", "Hugo", "iven", "iven2",
    "iven3", "iven4", "Jacky", "john", "kaukovalta", "Lee", "linda", "marcelo", "Marco", "Mario",
    "max", "Michael", "michel", "miguel", "Mike", "Mr", "Nguyen", "pablo", "paul", "pedro",
    "quincy", "RicishayMax", "RicishayMax2", "RicishayMax3", "rob", "robert", "robosoft",
    "robosoft2", "robosoft3", "robosoft4", "robosoft5", "robosoft6", "robosoft7", "robosoft8",
    "steph", "steph2", "steph3", "Storm", "Tweaky", "UniRobot", "zac", "anika", "anikaRobot",
    "AnxiousAndy", "fast", "whisperf", "grandpa", "klatt3", "klatt4", "klatt5", "klatt6", "m8",
    "norbert", "sandro", "shelby", "travis", "victor", "grandma")
# Active speech levels of the held-out talkers, dB below full scale (RMS).
HELD_OUT_LEVELS = (-35.0, -10.0)
assert not set(HELD_OUT_LANGUAGES) & set(VOICES)
assert not {"+" + v for v in HELD_OUT_VARIANTS} & set(VARIANTS)


def resample(x, rate_in, rate_out=RATE):
    """Band-limited resampling of a whole clip through its spectrum."""
    n_out = int(round(x.size * rate_out / rate_in))
    spec = np.fft.rfft(x.astype(np.float64))
    out = np.zeros(n_out // 2 + 1, dtype=np.complex128)
    m = min(out.size, spec.size)
    out[:m] = spec[:m]
    return (np.fft.irfft(out, n_out) * (n_out / x.size)).astype(np.float32)


def _read_wav(data):
    with wave.open(io.BytesIO(data)) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
        if w.getnchannels() > 1:
            pcm = pcm.reshape(-1, w.getnchannels()).mean(axis=1)
        return pcm, w.getframerate()


@functools.lru_cache(maxsize=None)
def _espeak(text, voice, rate, pitch):
    wav = subprocess.run(["espeak-ng", "--stdout", "-v", voice, "-s", str(rate), "-p", str(pitch),
                          text], check=True, capture_output=True).stdout
    pcm, rate_in = _read_wav(wav)
    return resample(pcm, rate_in)


@functools.lru_cache(maxsize=None)
def festival_voices():
    """The festival voices installed here, in FESTIVAL_VOICES' order (none without festival)."""
    if not os.path.exists("/usr/bin/festival") or not os.path.isdir(FESTIVAL_VOICE_DIR):
        return ()
    present = set()
    for language in os.listdir(FESTIVAL_VOICE_DIR):
        present.update(os.listdir(os.path.join(FESTIVAL_VOICE_DIR, language)))
    return tuple(v for v in FESTIVAL_VOICES if v in present)


def material_tag():
    """Names the material this machine makes: the generator's version and the festival
    voices it has (a cache made with other voices holds other clips)."""
    return f"m2f{len(festival_voices())}"


class _Festival:
    """Festival processes fed commands on their standard input, one per voice and worker
    process: starting festival costs about a second, a sentence a few milliseconds, and a
    voice switched to after another one can speak differently (or not at all), so each
    process keeps to its voice and a clip is the same whatever came before it. A shell
    echo after each sentence marks it done (festival's own output is buffered). A worker
    that ends closes the pipes, and festival ends with them."""

    def __init__(self):
        self.procs = {}
        self.pid = None
        self.count = 0

    def _proc(self, voice):
        if self.pid != os.getpid():
            if self.pid is None:
                atexit.register(self.close)
            self.procs, self.pid = {}, os.getpid()
        proc = self.procs.get(voice)
        if proc is None or proc.poll() is not None:
            proc = subprocess.Popen(["festival", "--pipe"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            proc.stdin.write(f"(voice_{voice})\n")
            if voice.startswith("czech"):
                # The Czech voices vary their prosody at random unless told not to.
                proc.stdin.write("(set! czech-randomize nil)\n")
            self.procs[voice] = proc
        return proc

    def say(self, text, voice, stretch):
        proc = self._proc(voice)
        self.count += 1
        path = os.path.join(tempfile.gettempdir(),
                            f"sonvex-festival-{self.pid}-{self.count}.wav")
        proc.stdin.write(f"(Parameter.set 'Duration_Stretch {stretch:.4f})\n"
                         f"(utt.save.wave (utt.synth (Utterance Text \"{text}\")) \"{path}\" 'riff)\n"
                         f"(system \"echo sonvex-said\")\n")
        proc.stdin.flush()
        while True:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError(f"festival stopped on voice {voice}")
            if "sonvex-said" in line:
                break
        if not os.path.exists(path):
            raise RuntimeError(f"festival's voice {voice} did not speak {text!r}")
        try:
            with open(path, "rb") as f:
                return _read_wav(f.read())
        finally:
            os.remove(path)

    def close(self):
        if self.pid != os.getpid():
            return
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.stdin.close()
                proc.wait(timeout=30)
        self.procs = {}


_FESTIVAL = _Festival()


@functools.lru_cache(maxsize=None)
def _festival(text, voice, stretch, tract):
    """tract > 1 plays the voice faster by that factor: higher pitch and formants, as a
    shorter vocal tract."""
    pcm, rate_in = _FESTIVAL.say(text, voice, stretch)
    return resample(pcm, rate_in * tract)


def sentence(rng, words=(4, 12)):
    return " ".join(rng.choice(WORDS, size=int(rng.integers(*words))))


def speaker(rng, festival_share=0.0):
    """One talker: (engine, voice, rate, pitch). festival_share of them come from festival
    when it is installed; its rate is a duration stretch, its pitch a vocal-tract factor."""
    if festival_share > 0 and festival_voices() and rng.uniform() < festival_share:
        return ("festival", str(rng.choice(festival_voices())), float(rng.uniform(0.75, 1.35)),
                float(rng.uniform(0.88, 1.14)))
    voice = str(rng.choice(VOICES)) + str(rng.choice(VARIANTS))
    assert not is_held_out(voice)
    return ("espeak", voice, int(rng.integers(110, 240)), int(rng.integers(15, 90)))


def held_out_speaker(rng):
    """One talker of the held-out family: (engine, voice, rate, pitch), at speaking rates
    and pitches wider than training's."""
    voice = str(rng.choice(HELD_OUT_LANGUAGES)) + "+" + str(rng.choice(HELD_OUT_VARIANTS))
    return ("espeak", voice, int(rng.integers(90, 300)), int(rng.integers(0, 100)))


def is_held_out(voice):
    """Whether an espeak-ng voice name belongs to the held-out family."""
    language, _, variant = voice.partition("+")
    return language in HELD_OUT_LANGUAGES or variant in HELD_OUT_VARIANTS


def active_rms(x):
    """RMS over the samples within 50 dB of the peak (the speech, not its pauses)."""
    x = np.asarray(x, dtype=np.float64)
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    active = np.abs(x) > peak * 10 ** (-50 / 20)
    return float(np.sqrt(np.mean(x[active] ** 2))) if active.any() else 0.0


def held_out_speech(rng, seconds, who=None, levels=HELD_OUT_LEVELS, pauses=True):
    """Sentences of held-out talkers (one talker who, else each sentence a new one), each
    sentence at its own active level drawn from levels (dBFS RMS): the level moves
    within the clip as a talker turns and leans back."""
    n = int(seconds * RATE)
    parts, total = [], 0
    while total < n:
        talker = who or held_out_speaker(rng)
        _, voice, rate, pitch = talker
        u = _espeak(sentence(rng), voice, int(rate * rng.uniform(0.9, 1.1)),
                    int(np.clip(pitch + rng.integers(-5, 6), 0, 99)))
        level = 10 ** (float(rng.uniform(*levels)) / 20)
        parts.append(u * (level / max(active_rms(u), 1e-9)))
        total += u.size
        if pauses:
            gap = np.zeros(int(rng.uniform(0.1, 0.6) * RATE), dtype=np.float32)
            parts.append(gap)
            total += gap.size
    return np.clip(np.concatenate(parts)[:n], -1.0, 1.0).astype(np.float32)


def _level(x, rng):
    peak = float(np.max(np.abs(x))) or 1.0
    return x / peak * float(rng.uniform(0.2, 0.9))


def utterance(rng, who=None):
    """One spoken sentence, level-normalised: by the talker who (from speaker(), with a
    little variation of rate and pitch per sentence) or at a random voice, rate and pitch."""
    if who is None:
        voice = str(rng.choice(VOICES)) + str(rng.choice(VARIANTS))
        x = _espeak(sentence(rng), voice, int(rng.integers(110, 240)), int(rng.integers(15, 90)))
        return _level(x, rng)
    engine, voice, rate, pitch = who
    text = sentence(rng)
    if engine == "festival":
        x = _festival(text, voice, round(rate * float(rng.uniform(0.92, 1.08)), 2),
                      round(pitch * float(rng.uniform(0.98, 1.02)), 3))
    else:
        x = _espeak(text, voice, int(rate * rng.uniform(0.9, 1.1)),
                    int(np.clip(pitch + rng.integers(-5, 6), 0, 99)))
    return _level(x, rng)


def speech(rng, seconds, pauses=True, who=None):
    """Sentences with short pauses between them, cut or padded to the length; by one
    talker (who) or each sentence by a random one."""
    n = int(seconds * RATE)
    parts, total = [], 0
    while total < n:
        u = utterance(rng, who)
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


def _unit(x):
    return x / (np.std(x) + 1e-12)


def _band(x, lo, hi):
    """x band-passed between lo and hi Hz (through its spectrum, soft edges)."""
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(x.size, 1.0 / RATE)
    gain = 1.0 / (1.0 + (lo / np.maximum(f, 1.0)) ** 4) / (1.0 + (f / hi) ** 4)
    return np.fft.irfft(spec * gain, x.size)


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


def _path(rng, n, low, high, hold=(0.3, 1.5)):
    """A value that moves between random levels in [low, high], ramping from one to the
    next over random spans of hold seconds."""
    times, at = [], -float(rng.uniform(0, hold[1]))
    while at < n / RATE + hold[1]:
        times.append(at)
        at += float(rng.uniform(*hold))
    levels = rng.uniform(low, high, size=len(times))
    return np.interp(np.arange(n) / RATE, times, levels)


def _moving_fan(rng, n):
    """A fan whose speed keeps changing: the blade tone and its harmonics follow the speed,
    the broadband part grows louder and brighter with it."""
    speed = _path(rng, n, 0.4, 1.6)
    blade = rng.uniform(60, 260) * speed
    phase = 2 * np.pi * np.cumsum(blade) / RATE
    tone = sum(rng.uniform(0.2, 1.0) / k * np.sin(k * phase + rng.uniform(0, 6.3))
               for k in range(1, int(rng.integers(2, 6))))
    bright = np.clip((speed - 0.4) / 1.2, 0.0, 1.0)
    broad = (1 - bright) * _unit(_shaped(rng, n, -5.0)) + bright * _unit(_shaped(rng, n, -2.0))
    wobble = 1.0 + rng.uniform(0.0, 0.25) * np.sin(phase / int(rng.integers(3, 8)))
    return speed ** 1.5 * (broad * wobble + rng.uniform(0.05, 0.4) * tone)


def _clicks(rng, n):
    out = 0.05 * _shaped(rng, n, -3.0) / 50.0
    out = out / (np.std(out) + 1e-12) * 0.02
    count = int(rng.integers(5, 30) * n / RATE)
    for at in rng.integers(0, max(1, n - 200), size=count):
        length = int(rng.integers(20, 200))
        out[at:at + length] += rng.uniform(-1, 1) * np.exp(-np.arange(length) / (length / 4.0)) \
            * rng.standard_normal(length)
    return out


def _click(rng, modes, tau, length):
    """A key's click: a noise burst and the keyboard's resonances, both decaying."""
    t = np.arange(length) / RATE
    burst = rng.standard_normal(length) * np.exp(-t / (tau * rng.uniform(0.5, 1.5)))
    ring = sum(rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * f * rng.uniform(0.93, 1.07) * t
                                               + rng.uniform(0, 6.3))
               * np.exp(-t / rng.uniform(0.002, 0.008)) for f in modes)
    return burst + rng.uniform(0.3, 1.5) * ring


def _keyboard(rng, n):
    """Typing: words of keys at a typist's pace, pauses between words, each key a press
    and a softer release, the space bar lower and louder; one keyboard per clip."""
    modes = rng.uniform(900, 7000, size=int(rng.integers(2, 5)))
    tau = rng.uniform(0.0005, 0.003)
    pace = rng.uniform(0.07, 0.25)
    length = int(0.03 * RATE)
    out = np.zeros(n + 2 * length)
    out[:n] = rng.uniform(0.003, 0.02) * _unit(_shaped(rng, n, -3.0))
    t = -float(rng.uniform(0, 0.5))
    while t < n / RATE:
        keys = int(rng.integers(2, 10))
        for k in range(keys + 1):
            space = k == keys
            loud = rng.uniform(0.4, 1.0) * (1.5 if space else 1.0)
            press = int(t * RATE)
            release = press + int(rng.uniform(0.04, 0.14) * RATE)
            for at, level in ((press, loud), (release, loud * rng.uniform(0.2, 0.6))):
                if 0 <= at < n:
                    out[at:at + length] += level * _click(rng, modes * (0.5 if space else 1.0),
                                                          tau, length)
            t += pace * rng.uniform(0.5, 1.8)
        t += float(rng.uniform(0.1, 1.0))
    return out[:n]


def _street(rng, n):
    """Traffic: a rumble that swells and fades, cars passing (engine tone with its
    Doppler shift, tyre noise, louder as they come near) and now and then a horn."""
    t = np.arange(n) / RATE
    out = rng.uniform(0.3, 1.0) * _unit(_band(_shaped(rng, n, -6.0), 20, 600)) \
        * _path(rng, n, 0.6, 1.4, hold=(0.5, 2.0))
    for _ in range(int(rng.integers(1, 3 + int(n / RATE)))):
        centre = rng.uniform(-2.5, n / RATE + 2.5)
        v, d = rng.uniform(6, 22), rng.uniform(3, 20)
        x = v * (t - centre)
        r = np.sqrt(x * x + d * d)
        doppler = 343.0 / (343.0 + v * x / r)
        engine = rng.uniform(25, 70) * doppler
        phase = 2 * np.pi * np.cumsum(engine) / RATE
        tone = sum(np.sin(k * phase + rng.uniform(0, 6.3)) / k for k in range(1, 7))
        tyres = _unit(_band(_shaped(rng, n, -2.0), 200, rng.uniform(2000, 5000)))
        out += rng.uniform(1.0, 4.0) * (d / r) * (rng.uniform(0.2, 0.8) * tone + tyres)
    if rng.uniform() < 0.5:
        start, dur = rng.uniform(-0.3, n / RATE), rng.uniform(0.15, 0.9)
        gate = np.clip(np.minimum(t - start, start + dur - t) / 0.01, 0.0, 1.0)
        pitch = rng.uniform(300, 520)
        horn = sum(np.sin(2 * np.pi * f * k * t) / k for f in (pitch, pitch * rng.uniform(1.2, 1.3))
                   for k in range(1, 9))
        out += rng.uniform(1.0, 5.0) * gate * horn
    return out


def _babble(rng, n, festival_share=0.0, exclude=None):
    """4 to 7 talkers at once. With festival_share or a talker to leave out (exclude), each
    is one talker other than that one, at its own distance."""
    out = np.zeros(n)
    for _ in range(int(rng.integers(4, 8))):
        if festival_share or exclude:
            who = speaker(rng, festival_share)
            while exclude is not None and who[:2] == exclude[:2]:
                who = speaker(rng, festival_share)
            s = speech(rng, n / RATE + 0.5, pauses=False, who=who)
            level = 10 ** (rng.uniform(-8, 0) / 20)
        else:
            s, level = speech(rng, n / RATE + 0.5, pauses=False), 1.0
        start = int(rng.integers(0, RATE // 2))
        out += level * s[start:start + n] / (np.std(s) + 1e-9)
    return out


def _drops(rng, n, per_second, make):
    """Events at random times: make(rng) -> a short waveform, added at each."""
    out = np.zeros(n + RATE)
    for at in rng.integers(0, n, size=int(per_second * n / RATE)):
        x = make(rng)
        out[at:at + x.size] += x
    return out[:n]


def _rain(rng, n):
    """Rain: a bright hiss and many drops, each a short rising ping and a tap."""
    def drop(rng):
        length = int(rng.uniform(0.003, 0.012) * RATE)
        t = np.arange(length) / RATE
        f = rng.uniform(1000, 5000) * (1 + t * rng.uniform(20, 120))
        ping = np.sin(2 * np.pi * np.cumsum(f) / RATE) * np.exp(-t / rng.uniform(0.001, 0.004))
        return rng.lognormal(0.0, 0.7) * (ping + 0.5 * rng.standard_normal(length)
                                          * np.exp(-t / 0.0005))
    hiss = rng.uniform(0.1, 0.5) * _unit(_band(_shaped(rng, n, -1.0), 400, 12000))
    return hiss + 0.3 * _drops(rng, n, rng.uniform(80, 400), drop)


def _cafe(rng, n, festival_share=0.0):
    """A cafe: far, muffled talk of many talkers in a reverberant room, cups and
    cutlery clinking, a low room noise."""
    talk = np.zeros(n)
    for _ in range(int(rng.integers(6, 12))):
        who = speaker(rng, festival_share)
        s = speech(rng, n / RATE + 0.5, pauses=True, who=who)
        start = int(rng.integers(0, RATE // 2))
        talk += 10 ** (rng.uniform(-10, 0) / 20) * s[start:start + n] / (np.std(s) + 1e-9)
    tail = rng.standard_normal(int(0.4 * RATE)) * np.exp(-np.arange(int(0.4 * RATE))
                                                         / (rng.uniform(0.05, 0.15) * RATE))
    talk = np.fft.irfft(np.fft.rfft(talk, 2 * n) * np.fft.rfft(tail, 2 * n), 2 * n)[:n]
    talk = _unit(_band(talk, 100, rng.uniform(2000, 4000)))

    def clink(rng):
        length = int(0.15 * RATE)
        t = np.arange(length) / RATE
        return rng.uniform(0.5, 3.0) * sum(
            np.sin(2 * np.pi * rng.uniform(2000, 9000) * t) * np.exp(-t / rng.uniform(0.01, 0.05))
            for _ in range(3))
    room = 0.3 * _unit(_shaped(rng, n, -5.0))
    return talk + room + 0.5 * _drops(rng, n, rng.uniform(0.5, 3.0), clink)


def _tonal_events(rng, n):
    """Fast narrow-band events for training: engine-like harmonic tones whose pitch
    sweeps up or down within a fraction of a second to two, swelling and fading, and
    short beeps, over a low rumble."""
    t = np.arange(n) / RATE
    out = rng.uniform(0.1, 0.5) * _unit(_band(_shaped(rng, n, -6.0), 25, 500))
    for _ in range(int(rng.integers(1, 4 + 2 * int(n / RATE)))):
        start, dur = rng.uniform(-0.5, n / RATE), rng.uniform(0.1, 2.0)
        f0, f1 = rng.uniform(50, 600), rng.uniform(50, 600)
        span = np.clip((t - start) / dur, 0.0, 1.0)
        f = f0 * (f1 / f0) ** span
        phase = 2 * np.pi * np.cumsum(f) / RATE
        swell = np.sin(np.pi * span) ** rng.uniform(0.5, 3.0)
        tone = sum(rng.uniform(0.1, 1.0) / k ** rng.uniform(0.3, 1.2) * np.sin(k * phase)
                   for k in range(1, int(rng.integers(3, 14))))
        out += rng.uniform(0.5, 4.0) * swell * tone
    for _ in range(int(rng.integers(0, 4))):
        start, dur = rng.uniform(0, n / RATE), rng.uniform(0.03, 0.3)
        gate = np.clip(np.minimum(t - start, start + dur - t) / 0.004, 0.0, 1.0)
        out += rng.uniform(0.5, 3.0) * gate * np.sin(2 * np.pi * rng.uniform(300, 3000) * t)
    return out


def _traffic(rng, n):
    """Street noise of another make than _street's: motorbikes and scooters passing
    (an engine's harmonics sweeping fast with the throttle and the gears, Doppler
    shifted), short horn blips, a siren's two tones far off, over a far rumble:
    fast, narrow-band events."""
    t = np.arange(n) / RATE
    out = 0.3 * _unit(_band(_shaped(rng, n, -5.0), 30, 400))
    for _ in range(int(rng.integers(1, 2 + int(n / RATE)))):
        centre = rng.uniform(-1.0, n / RATE + 1.0)
        v, d = rng.uniform(8, 25), rng.uniform(2, 12)
        x = v * (t - centre)
        r = np.sqrt(x * x + d * d)
        doppler = 343.0 / (343.0 + v * x / r)
        gear = np.mod((t - centre) * rng.uniform(0.8, 2.5), 1.0)
        rpm = rng.uniform(40, 90) * (1.0 + rng.uniform(0.5, 1.5) * gear) * doppler
        phase = 2 * np.pi * np.cumsum(rpm) / RATE
        tone = sum(rng.uniform(0.3, 1.0) / np.sqrt(k) * np.sin(k * phase + rng.uniform(0, 6.3))
                   for k in range(1, 12))
        out += rng.uniform(1.5, 4.0) * (d / r) ** 1.5 * tone
    for _ in range(int(rng.integers(0, 3))):
        start, dur = rng.uniform(0, n / RATE), rng.uniform(0.06, 0.25)
        gate = np.clip(np.minimum(t - start, start + dur - t) / 0.005, 0.0, 1.0)
        pitch = rng.uniform(350, 700)
        out += rng.uniform(1.0, 4.0) * gate * sum(np.sin(2 * np.pi * pitch * k * t) / k
                                                  for k in range(1, 7))
    if rng.uniform() < 0.5:
        f = np.where(np.mod(t * rng.uniform(0.8, 1.6), 1.0) < 0.5, rng.uniform(600, 800),
                     rng.uniform(900, 1100))
        out += rng.uniform(0.3, 1.0) * np.sin(2 * np.pi * np.cumsum(f) / RATE)
    return out


def _vacuum(rng, n):
    """A vacuum cleaner: a motor whine with many harmonics drifting a little in pitch, a
    loud broadband rush with a resonance."""
    whine = rng.uniform(150, 450) * _path(rng, n, 0.97, 1.03, hold=(0.5, 2.0))
    phase = 2 * np.pi * np.cumsum(whine) / RATE
    tone = sum(rng.uniform(0.0, 1.0) / np.sqrt(k) * np.sin(k * phase) for k in range(1, 11))
    rush = _shaped(rng, n, -1.5)
    centre = rng.uniform(800, 3000)
    rush = _unit(rush) + 2.0 * _unit(_band(rush, centre / 1.3, centre * 1.3))
    return rush + rng.uniform(0.1, 0.6) * _unit(tone)


def noise(rng, kind, n, festival_share=0.0, exclude=None):
    """n samples of the named noise at unit RMS. festival_share and exclude (a talker
    from speaker()) choose the talkers of the noises made of speech."""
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
        x = _babble(rng, n, festival_share, exclude)
    elif kind == "keyboard":
        x = _keyboard(rng, n)
    elif kind == "moving-fan":
        x = _moving_fan(rng, n)
    elif kind == "street":
        x = _street(rng, n)
    elif kind == "rain":
        x = _rain(rng, n)
    elif kind == "cafe":
        x = _cafe(rng, n, festival_share)
    elif kind == "vacuum":
        x = _vacuum(rng, n)
    elif kind == "traffic":
        x = _traffic(rng, n)
    elif kind == "tonal-events":
        x = _tonal_events(rng, n)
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


def example(rng, seconds, kinds=KINDS, snr_range=(-5.0, 20.0), clean_share=0.1,
            festival_share=FESTIVAL_SHARE):
    """One (noisy, clean) pair for training: one talker, a random noise kind and SNR,
    sometimes none; babble is of other talkers than this one."""
    who = speaker(rng, festival_share)
    clean = speech(rng, seconds, who=who)
    if rng.uniform() < clean_share:
        return clean.copy(), clean
    kind = str(rng.choice(kinds))
    noisy = mix(clean, noise(rng, kind, clean.size, festival_share, exclude=who),
                float(rng.uniform(*snr_range)))
    gain = float(rng.uniform(0.3, 1.0)) / max(1e-6, float(np.max(np.abs(noisy))))
    return noisy * gain, clean * gain


def si_sdr(estimate, reference):
    """Scale-invariant signal-to-distortion ratio in dB."""
    e = np.asarray(estimate, dtype=np.float64)
    r = np.asarray(reference, dtype=np.float64)
    alpha = np.dot(e, r) / (np.dot(r, r) + 1e-12)
    target = alpha * r
    return 10 * np.log10((np.dot(target, target) + 1e-12) / (np.dot(e - target, e - target) + 1e-12))
