"""Speech from the engines a Debian machine has: Festival's HTS voice and flite's voices for
English, espeak-ng for the other languages, sox for pitch, pace, level and sample rate.

The three request modes become one `Style` (base voice, pitch shift, tempo, gain) and the same
synthesis path: one chunk of text at a time, so progress is real and a departed client stops
the work between chunks.
"""

import os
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


# English voices by key; the first is the default.
ENGLISH_VOICES = {
    "slt_hts": Voice("festival", "cmu_us_slt_arctic_hts", "female"),
    "slt": Voice("flite", "slt", "female"),
    "rms": Voice("flite", "rms", "male"),
    "awb": Voice("flite", "awb", "male"),
    "kal": Voice("flite", "kal16", "male"),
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
    style = Style("rms", "male") if male and not female else Style("slt_hts", "female")
    return apply_modifiers(style, instruction)


# ---- custom voice: nine fixed presets -----------------------------------------------------

CUSTOM_SPEAKERS = {
    "vivian": Style("slt_hts", "female", 120, 1.0),
    "serena": Style("slt", "female", -80, 0.95),
    "uncle_fu": Style("rms", "male", -250, 0.9),
    "dylan": Style("awb", "male", 150, 1.05),
    "eric": Style("rms", "male", 100, 1.0),
    "ryan": Style("kal", "male", 0, 1.0),
    "aiden": Style("awb", "male", -150, 1.0),
    "ono_anna": Style("slt_hts", "female", 350, 1.05),
    "sohee": Style("slt", "female", 250, 1.0),
}
CUSTOM_NAMES = ["Vivian", "Serena", "Uncle_Fu", "Dylan", "Eric", "Ryan", "Aiden", "Ono_Anna", "Sohee"]


def custom_style(speaker, instruction):
    key = (speaker or "").strip().lower().replace(" ", "_")
    if not key:
        key = "vivian"
    if key not in CUSTOM_SPEAKERS:
        raise EngineError(f"unknown speaker {speaker!r}; known speakers: {', '.join(CUSTOM_NAMES)}")
    return apply_modifiers(CUSTOM_SPEAKERS[key], instruction)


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
        self._command(f"(voice_{self.voice})")

    def synth(self, text, out_path):
        with self.lock:
            if self.proc is None or self.proc.poll() is not None:
                self.start()
            self._command(f"(utt.save.wave (utt.synth (Utterance Text {scheme_string(text)})) "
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


def flite_synth(voice, text, workdir, out_path):
    src = out_path + ".txt"
    _write_text(src, text)
    try:
        audio.run(["flite", "-voice", voice, "-f", src, "-o", out_path], timeout=120)
    finally:
        os.unlink(src)


def espeak_synth(voice, text, workdir, out_path):
    src = out_path + ".txt"
    _write_text(src, text)
    try:
        audio.run(["espeak-ng", "-v", voice, "-b", "1", "-f", src, "-w", out_path], timeout=120)
    finally:
        os.unlink(src)


CALIBRATION_TEXT = "Please call Stella and ask her to bring these things with her from the store."


@dataclass
class VoiceProfile:
    median_f0: float
    voiced_rate: float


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
                self._synth_chunk(key, "en", CALIBRATION_TEXT, path)
                track = audio.analyse_file(path)
            finally:
                if os.path.exists(path):
                    os.unlink(path)
            self.profiles[key] = VoiceProfile(track.median(), track.voiced_rate())
            self.log(f"voice {key}: median F0 {track.median():.0f} Hz, "
                     f"{track.voiced_rate():.2f} voiced runs/s")

    def close(self):
        self.festival.close()

    def _voice_key(self, style, language):
        return style.voice if language == "en" else f"espeak:{style.gender}"

    def _synth_chunk(self, key, language, text, out_path):
        if key.startswith("espeak:"):
            gender = key.split(":", 1)[1]
            espeak_synth(f"{ESPEAK_LANGUAGES.get(language, 'en')}+{ESPEAK_VARIANTS[gender]}",
                         text, self.workdir, out_path)
            return
        voice = ENGLISH_VOICES[key]
        if voice.engine == "festival":
            self.festival.synth(text, out_path)
        else:
            flite_synth(voice.name, text, self.workdir, out_path)

    @staticmethod
    def _describe(key, language):
        if key.startswith("espeak:"):
            return f"espeak-ng {ESPEAK_LANGUAGES.get(language, 'en')}+{ESPEAK_VARIANTS[key.split(':', 1)[1]]}"
        voice = ENGLISH_VOICES[key]
        return f"{voice.engine} {voice.name}"

    def clone_style(self, tracks, language):
        """Base voice and shift that bring the voice to the references' pitch and pace."""
        voiced = sorted(f for t in tracks for f in t.voiced)
        if not voiced:
            raise EngineError("the reference audio holds no voiced speech")
        ref_f0 = voiced[len(voiced) // 2]
        rates = [t.voiced_rate() for t in tracks if t.active]
        ref_rate = sum(rates) / len(rates) if rates else 0.0
        keys = list(ENGLISH_VOICES) if language == "en" else ["espeak:female", "espeak:male"]
        key = min(keys, key=lambda k: abs(audio.semitones(ref_f0, self.profiles[k].median_f0)))
        profile = self.profiles[key]
        cents = max(-1200.0, min(1200.0, 100 * audio.semitones(ref_f0, profile.median_f0)))
        tempo = 1.0
        if ref_rate > 0 and profile.voiced_rate > 0:
            tempo = max(0.75, min(1.33, ref_rate / profile.voiced_rate))
        gender = ENGLISH_VOICES[key].gender if key in ENGLISH_VOICES else key.split(":", 1)[1]
        voice = key if key in ENGLISH_VOICES else ("slt_hts" if gender == "female" else "rms")
        return Style(voice, gender, cents, tempo), ref_f0, key

    def synthesize(self, text, language, style, sample_rate, enhance, tmp, progress, check):
        """WAV bytes of `text`; progress(percent, message) after each chunk."""
        pieces = chunks(text)
        if not pieces:
            raise EngineError("text is empty")
        key = self._voice_key(style, language)
        self.log(f"voice {self._describe(key, language)}, pitch {style.cents:+.0f} cents, tempo "
                 f"{style.tempo:.2f}, gain {style.gain_db:+.1f} dB, {len(pieces)} chunks")
        paths = []
        for i, piece in enumerate(pieces):
            check()
            path = os.path.join(tmp, f"chunk-{i:05d}.wav")
            self._synth_chunk(key, language, piece, path)
            paths.append(path)
            progress(5 + 85 * (i + 1) // len(pieces), f"synthesised sentence {i + 1} of {len(pieces)}")
        check()
        out = os.path.join(tmp, "out.raw")
        effects = []
        if abs(style.cents) >= 1:
            effects += ["pitch", f"{style.cents:.0f}"]
        if abs(style.tempo - 1) > 0.005:
            effects += ["tempo", "-s", f"{style.tempo:.3f}"]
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
