"""Speech from the engines a Debian machine has: Festival's HTS voice and flite's voices for
English, espeak-ng for the other languages, sox for pitch, pace, level and sample rate.

The three request modes become one `Style` (base voice, pitch shift, tempo, gain) and the same
synthesis path: one chunk of text at a time, so progress is real and a departed client stops
the work between chunks.

Pitch and pace are changed inside the engines wherever they allow it (flite's F0 target and
duration stretch, the HTS engine's speed), because the recogniser at the other end of a round
trip hears sox's time-domain pitch shifting as garbled speech: a Festival sentence raised by one
semitone that way lost a third of its words. Where an engine has no pitch control the voice is
resampled (pitch and formants move together, cleanly) and the engine stretches its duration to
compensate.
"""

import math
import os
import random
import re
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass, replace

from . import audio
from .textsplit import chunks


class EngineError(Exception):
    pass


@dataclass(frozen=True)
class Voice:
    engine: str   # "festival", "flite" or "espeak"
    name: str
    gender: str
    # flite honours an F0 target for these voices; the others are resampled to change pitch.
    native_pitch: bool = False


# English voices by key; the first is the default.
ENGLISH_VOICES = {
    "slt_hts": Voice("festival", "cmu_us_slt_arctic_hts", "female"),
    "slt": Voice("flite", "slt", "female", native_pitch=True),
    "rms": Voice("flite", "rms", "male"),
    "awb": Voice("flite", "awb", "male", native_pitch=True),
    "kal": Voice("flite", "kal16", "male", native_pitch=True),
}
ESPEAK_VARIANTS = {"female": "f3", "male": "m3"}

# The front-end's languages; English is spoken by Festival/flite, the others by espeak-ng.
ESPEAK_LANGUAGES = {"de": "de", "fr": "fr", "es": "es", "it": "it", "pt": "pt", "ru": "ru",
                    "zh": "cmn", "ja": "ja", "ko": "ko"}
LANGUAGES = ["en"] + list(ESPEAK_LANGUAGES)
_LANGUAGE_NAMES = {"english": "en", "german": "de", "french": "fr", "spanish": "es",
                   "italian": "it", "portuguese": "pt", "russian": "ru", "chinese": "zh",
                   "japanese": "ja", "korean": "ko"}


def language_code(value):
    """The language code of a request's "language" field; empty and "auto" mean English."""
    v = (value or "").strip().lower().replace("_", "-")
    if v in ("", "auto"):
        return "en"
    v = _LANGUAGE_NAMES.get(v, v.split("-", 1)[0])
    if v not in LANGUAGES:
        raise EngineError(f"unsupported language {value!r}; supported: {', '.join(LANGUAGES)}")
    return v


@dataclass(frozen=True)
class Style:
    voice: str = "slt_hts"   # key of ENGLISH_VOICES
    gender: str = "female"
    cents: float = 0.0       # pitch shift
    tempo: float = 1.0       # >1 is faster
    gain_db: float = 0.0

    def then(self, cents=0.0, tempo=1.0, gain_db=0.0):
        return replace(self, cents=self.cents + cents, tempo=self.tempo * tempo,
                       gain_db=self.gain_db + gain_db)


# ---- voice design: the instruction's words ------------------------------------------------

_FEMALE = {"female", "woman", "women", "girl", "lady", "feminine", "she", "her", "mother", "grandmother"}
_MALE = {"male", "man", "men", "boy", "gentleman", "masculine", "he", "his", "guy", "father",
         "grandfather"}
_MODIFIERS = [
    # (words, cents, tempo, gain dB)
    ({"deep", "low", "bass", "baritone", "gravelly"}, -250, 1.0, 0),
    ({"high", "squeaky", "bright", "soprano", "shrill"}, 250, 1.0, 0),
    ({"slow", "slowly", "leisurely", "measured", "unhurried"}, 0, 0.8, 0),
    ({"fast", "quick", "quickly", "rapid", "rapidly", "brisk", "hurried"}, 0, 1.25, 0),
    ({"loud", "loudly", "shouting", "booming", "powerful"}, 0, 1.0, 4),
    ({"quiet", "quietly", "soft", "softly", "whisper", "whispering", "hushed"}, 0, 1.0, -6),
    ({"child", "kid", "young", "teen", "teenager", "boy", "girl"}, 300, 1.05, 0),
    ({"old", "elderly", "aged", "grandfather", "grandmother"}, -100, 0.92, 0),
    ({"happy", "cheerful", "excited", "joyful", "energetic", "enthusiastic"}, 120, 1.06, 0),
    ({"sad", "melancholy", "tired", "gloomy", "sorrowful", "depressed"}, -120, 0.9, 0),
    ({"angry", "furious", "annoyed", "irritated"}, 60, 1.08, 2),
    ({"calm", "serene", "relaxed", "soothing", "gentle"}, -40, 0.95, 0),
    ({"nervous", "anxious", "fearful", "scared", "afraid"}, 150, 1.1, 0),
]


def vary_style(style, seed):
    """The style read another way for a seed: the pitch within a third of a semitone and the pace
    within 6 %, so that asking again gives different prosody while the voice stays recognisable.
    The same seed always gives the same reading."""
    rng = random.Random(seed)
    return style.then(cents=rng.uniform(-35, 35), tempo=rng.uniform(0.94, 1.06))


def _words(text):
    return set(re.findall(r"[a-z]+", (text or "").lower()))


def apply_modifiers(style, instruction):
    words = _words(instruction)
    intensity = 1.5 if words & {"very", "extremely", "really"} else 1.0
    for vocabulary, cents, tempo, gain in _MODIFIERS:
        if words & vocabulary:
            style = style.then(cents * intensity, tempo ** intensity, gain)
    return style


def design_style(instruction):
    words = _words(instruction)
    female, male = bool(words & _FEMALE), bool(words & _MALE)
    # awb rather than rms for men: its pitch can be moved inside flite, so "deep" stays clear.
    style = Style("awb", "male") if male and not female else Style("slt_hts", "female")
    return apply_modifiers(style, instruction)


# ---- custom voice: nine fixed presets -----------------------------------------------------

# The female presets stay at or below the HTS voice's own pitch or use flite's F0 target:
# the recogniser's errors grow quickly once a female voice is raised any other way.
# The names, their order and their genders are the front-end's list
# (frontend/src/lib/presetSpeakers.json); ai/tests/test_preset_speakers.py holds them together.
CUSTOM_SPEAKERS = {
    "Vivian": Style("slt_hts", "female", 0, 1.0),
    "Serena": Style("slt_hts", "female", -150, 0.95),
    "Uncle_Fu": Style("kal", "male", 0, 0.9),
    "Dylan": Style("awb", "male", 150, 1.05),
    "Eric": Style("rms", "male", 0, 1.0),
    "Ryan": Style("kal", "male", 300, 1.0),
    "Aiden": Style("awb", "male", -150, 1.0),
    "Ono_Anna": Style("slt", "female", 300, 1.05),
    "Sohee": Style("slt", "female", 100, 1.0),
}
CUSTOM_NAMES = list(CUSTOM_SPEAKERS)
_CUSTOM_BY_KEY = {name.lower(): style for name, style in CUSTOM_SPEAKERS.items()}


def custom_style(speaker, instruction):
    key = (speaker or "").strip().lower().replace(" ", "_")
    if not key:
        key = "vivian"
    if key not in _CUSTOM_BY_KEY:
        raise EngineError(f"unknown speaker {speaker!r}; known speakers: {', '.join(CUSTOM_NAMES)}")
    return apply_modifiers(_CUSTOM_BY_KEY[key], instruction)


# ---- the engines ----------------------------------------------------------------------------

def scheme_string(text):
    """Text as a Scheme string literal that can only ever be a string to Festival."""
    text = re.sub(r"[\x00-\x1f\x7f]", " ", text)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Festival:
    """One long-lived Festival process with the HTS voice loaded: loading the voice costs far
    more than a sentence. Festival does not flush its output in pipe mode, so each command is
    followed by one that creates a marker file, and the caller waits for that file."""

    def __init__(self, workdir, voice):
        self.workdir = workdir
        self.voice = voice
        self.proc = None
        self.counter = 0
        self.lock = threading.Lock()

    def _command(self, expr, timeout=120):
        self.counter += 1
        marker = os.path.join(self.workdir, f"festival-{self.counter}.done")
        self.proc.stdin.write(f'{expr}\n(fclose (fopen {scheme_string(marker)} "w"))\n'.encode("utf-8"))
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while not os.path.exists(marker):
            if self.proc.poll() is not None:
                raise EngineError("festival stopped unexpectedly")
            if time.monotonic() > deadline:
                self.close()
                raise EngineError("festival did not answer")
            time.sleep(0.003)
        os.unlink(marker)

    def start(self):
        exe = shutil.which("festival")
        if not exe:
            raise EngineError("festival is not installed")
        self.proc = subprocess.Popen([exe, "--pipe"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     cwd=self.workdir)
        # The voice's own engine parameters are kept so that each sentence can add its speed.
        self._command(f"(voice_{self.voice})\n(set! orvane-hts-params hts_engine_params)")

    def synth(self, text, out_path, speed=1.0):
        """`speed` is the HTS engine's own rate: above 1 the speech is shorter."""
        if not (math.isfinite(speed) and 0.2 <= speed <= 5.0):
            raise EngineError(f"speech rate {speed} is out of range")
        with self.lock:
            if self.proc is None or self.proc.poll() is not None:
                self.start()
            self._command(f'(set! hts_engine_params (append orvane-hts-params (list (list "-r" {speed:.4f}))))\n'
                          f"(utt.save.wave (utt.synth (Utterance Text {scheme_string(text)})) "
                          f"{scheme_string(out_path)} 'riff)")
        if not os.path.exists(out_path):
            raise EngineError("festival produced no audio")

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


def _write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def flite_synth(voice, text, workdir, out_path, f0_mean=None, stretch=1.0):
    src = out_path + ".txt"
    _write_text(src, text)
    options = []
    if f0_mean is not None:
        options += ["--setf", f"int_f0_target_mean={f0_mean:.1f}"]
    if abs(stretch - 1) > 0.001:
        options += ["--setf", f"duration_stretch={stretch:.4f}"]
    try:
        audio.run(["flite", "-voice", voice, *options, "-f", src, "-o", out_path], timeout=120)
    finally:
        os.unlink(src)


def espeak_synth(voice, text, workdir, out_path):
    src = out_path + ".txt"
    _write_text(src, text)
    try:
        audio.run(["espeak-ng", "-v", voice, "-b", "1", "-f", src, "-w", out_path], timeout=120)
    finally:
        os.unlink(src)


# Semitones of extra distance charged to the less intelligible voices when cloning.
CLONE_PENALTY = {"slt": 3.0, "kal": 1.5, "awb": 1.0}

CALIBRATION_TEXT = "Please call Stella and ask her to bring these things with her from the store."

# Above this shift the HTS voice would have to be resampled upwards, which the recogniser hears
# badly; flite's female voice is raised at its source instead.
HTS_RAISE_LIMIT_CENTS = 50


@dataclass
class VoiceProfile:
    median_f0: float
    voiced_rate: float


@dataclass(frozen=True)
class Rendering:
    """How one engine realises a style: the voice, what the engine itself changes, and what sox
    does afterwards."""
    key: str
    f0_mean: float = None        # flite's F0 target, Hz
    stretch: float = 1.0         # engine's duration factor
    resample: float = 1.0        # sox speed factor: pitch and formants up, duration down
    sox_cents: float = 0.0       # time-domain pitch shift (espeak-ng only)
    sox_tempo: float = 1.0


class OfflineEngine:
    name = "offline"

    def __init__(self, workdir, log):
        self.workdir = workdir
        self.log = log
        self.festival = Festival(workdir, ENGLISH_VOICES["slt_hts"].name)
        self.profiles = {}

    # Loading: start Festival and measure every base voice once, for the clone mode.
    def load(self):
        for tool in ("flite", "espeak-ng"):
            if not shutil.which(tool):
                raise EngineError(f"{tool} is not installed")
        self.festival.start()
        for key in list(ENGLISH_VOICES) + ["espeak:female", "espeak:male"]:
            path = os.path.join(self.workdir, f"calibrate-{key.replace(':', '-')}.wav")
            try:
                self._synth_chunk(Rendering(key), "en", CALIBRATION_TEXT, path)
                track = audio.analyse_file(path)
            finally:
                if os.path.exists(path):
                    os.unlink(path)
            self.profiles[key] = VoiceProfile(track.median(), track.voiced_rate())
            self.log(f"voice {key}: median F0 {track.median():.0f} Hz, "
                     f"{track.voiced_rate():.2f} voiced runs/s")

    def close(self):
        self.festival.close()

    def render(self, style, language):
        if language != "en":
            return Rendering(f"espeak:{style.gender}", sox_cents=style.cents, sox_tempo=style.tempo)
        ratio = 2 ** (style.cents / 1200)
        key = style.voice
        if key == "slt_hts" and style.cents > HTS_RAISE_LIMIT_CENTS:
            key = "slt"
        voice = ENGLISH_VOICES[key]
        if voice.native_pitch:
            # The pitch is meant relative to the style's own voice, whichever voice speaks.
            base = self.profiles.get(style.voice) or self.profiles.get(key)
            f0 = base.median_f0 * ratio if base and (abs(style.cents) >= 1 or key != style.voice) else None
            return Rendering(key, f0_mean=f0, stretch=1 / style.tempo)
        # Resampled by `ratio` afterwards, so the engine makes the speech that much longer first.
        return Rendering(key, stretch=ratio / style.tempo, resample=ratio)

    def _synth_chunk(self, rendering, language, text, out_path):
        key = rendering.key
        if key.startswith("espeak:"):
            gender = key.split(":", 1)[1]
            espeak_synth(f"{ESPEAK_LANGUAGES.get(language, 'en')}+{ESPEAK_VARIANTS[gender]}",
                         text, self.workdir, out_path)
            return
        voice = ENGLISH_VOICES[key]
        if voice.engine == "festival":
            self.festival.synth(text, out_path, speed=1 / rendering.stretch)
        else:
            flite_synth(voice.name, text, self.workdir, out_path, rendering.f0_mean, rendering.stretch)

    @staticmethod
    def _describe(key, language):
        if key.startswith("espeak:"):
            return f"espeak-ng {ESPEAK_LANGUAGES.get(language, 'en')}+{ESPEAK_VARIANTS[key.split(':', 1)[1]]}"
        voice = ENGLISH_VOICES[key]
        return f"{voice.engine} {voice.name}"

    @staticmethod
    def _shift_cost(key, semitones):
        """Clarity lost per semitone of shift, by how the voice's pitch is moved."""
        voice = ENGLISH_VOICES.get(key)
        if voice is None or voice.native_pitch:
            # Clean, but a voice moved far from its own range stops sounding like a person.
            return 0.5 * abs(semitones)
        if semitones > 0 and voice.gender == "female":
            return 2.0 * semitones
        return 0.5 * abs(semitones)

    def clone_style(self, tracks, language):
        """Base voice and shift that bring the voice to the references' pitch and pace."""
        voiced = sorted(f for t in tracks for f in t.voiced)
        if not voiced:
            raise EngineError("the reference audio holds no voiced speech")
        ref_f0 = voiced[len(voiced) // 2]
        rates = [t.voiced_rate() for t in tracks if t.active]
        ref_rate = sum(rates) / len(rates) if rates else 0.0
        keys = list(ENGLISH_VOICES) if language == "en" else ["espeak:female", "espeak:male"]
        # The nearest pitch wins, but a clearer voice is worth a shift of a few semitones.
        key = min(keys, key=lambda k: self._shift_cost(k, audio.semitones(ref_f0, self.profiles[k].median_f0))
                  + CLONE_PENALTY.get(k, 0.0))
        profile = self.profiles[key]
        cents = max(-1200.0, min(1200.0, 100 * audio.semitones(ref_f0, profile.median_f0)))
        tempo = 1.0
        if ref_rate > 0 and profile.voiced_rate > 0:
            # The voiced-run rate depends on the words as well as the speaker: follow it halfway.
            tempo = max(0.8, min(1.25, (ref_rate / profile.voiced_rate) ** 0.5))
        # Small corrections cost more clarity than they gain likeness.
        if abs(cents) < 50:
            cents = 0.0
        if abs(tempo - 1) < 0.08:
            tempo = 1.0
        gender = ENGLISH_VOICES[key].gender if key in ENGLISH_VOICES else key.split(":", 1)[1]
        voice = key if key in ENGLISH_VOICES else ("slt_hts" if gender == "female" else "rms")
        return Style(voice, gender, cents, tempo), ref_f0, key

    def synthesize(self, text, language, style, sample_rate, enhance, tmp, progress, check):
        """WAV bytes of `text`; progress(percent, message) after each chunk."""
        pieces = chunks(text)
        if not pieces:
            raise EngineError("text is empty")
        r = self.render(style, language)
        self.log(f"voice {self._describe(r.key, language)}, pitch {style.cents:+.0f} cents, tempo "
                 f"{style.tempo:.2f}, gain {style.gain_db:+.1f} dB, {len(pieces)} chunks")
        paths = []
        for i, piece in enumerate(pieces):
            check()
            path = os.path.join(tmp, f"chunk-{i:05d}.wav")
            self._synth_chunk(r, language, piece, path)
            paths.append(path)
            progress(5 + 85 * (i + 1) // len(pieces), f"synthesised sentence {i + 1} of {len(pieces)}")
        check()
        out = os.path.join(tmp, "out.raw")
        effects = []
        if abs(r.resample - 1) > 0.0005:
            effects += ["speed", f"{r.resample:.5f}"]
        if abs(r.sox_cents) >= 1:
            effects += ["pitch", f"{r.sox_cents:.0f}"]
        if abs(r.sox_tempo - 1) > 0.005:
            effects += ["tempo", "-s", f"{r.sox_tempo:.3f}"]
        if abs(style.gain_db) > 0.01:
            effects += ["gain", f"{style.gain_db:.1f}"]
        if enhance:
            effects += ["highpass", "70"]
        effects += ["rate", "-v", str(sample_rate), "channels", "1"]
        audio.run([audio.sox_binary(), "-D", "-q", *paths, "-t", "raw", "-e", "signed-integer",
                   "-b", "16", "-L", out, *effects], timeout=600)
        with open(out, "rb") as f:
            pcm = f.read()
        if enhance:
            pcm = audio.normalise_loudness(pcm)
        progress(95, "audio assembled")
        return audio.wav_bytes(pcm, sample_rate)
