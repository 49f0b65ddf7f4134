"""Speech recognisers: faster-whisper when installed, else pocketsphinx's English model."""

import importlib
import os
import sys

from . import audio

# Debian installs pocketsphinx for its own interpreter; a venv does not see those packages, so
# the folder is added at the end of the search path for this one import only.
_DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
RATE = 16000


def import_pocketsphinx():
    try:
        return importlib.import_module("pocketsphinx")
    except ImportError:
        pass
    if not os.path.isdir(_DEBIAN_PACKAGES) or _DEBIAN_PACKAGES in sys.path:
        raise ImportError("pocketsphinx is not installed (Debian package python3-pocketsphinx)")
    sys.path.append(_DEBIAN_PACKAGES)
    try:
        return importlib.import_module("pocketsphinx")
    finally:
        sys.path.remove(_DEBIAN_PACKAGES)


class UnsupportedLanguage(Exception):
    pass


def english(language):
    v = (language or "").strip().lower()
    return v in ("", "auto", "en", "english") or v.startswith("en-") or v.startswith("en_")


class Pocketsphinx:
    name = "pocketsphinx"

    def __init__(self, log):
        self.log = log
        self.decoder = None

    def load(self):
        ps = import_pocketsphinx()
        # get_model_path() names the en-us folder itself in Debian's build, its parent in others.
        en = ps.get_model_path()
        if not os.path.isfile(os.path.join(en, "en-us.lm.bin")):
            en = os.path.join(en, "en-us")
        config = ps.Decoder.default_config()
        config.set_string("-hmm", os.path.join(en, "en-us"))
        config.set_string("-lm", os.path.join(en, "en-us.lm.bin"))
        config.set_string("-dict", os.path.join(en, "cmudict-en-us.dict"))
        config.set_string("-logfn", os.devnull)
        self.decoder = ps.Decoder(config)

    def transcribe(self, path, language):
        if not english(language):
            raise UnsupportedLanguage(
                f"language {language!r} is not supported: the offline recogniser (pocketsphinx) "
                f"knows English only")
        pcm = audio.decode_to_pcm(path, RATE)
        self.decoder.start_utt()
        self.decoder.process_raw(pcm, False, True)
        self.decoder.end_utt()
        hyp = self.decoder.hyp()
        return hyp.hypstr if hyp is not None else ""


class FasterWhisper:
    name = "faster_whisper"

    def __init__(self, log):
        self.log = log
        self.model_name = os.environ.get("WHISPER_MODEL") or "tiny"
        self.model = None

    @staticmethod
    def available():
        try:
            importlib.import_module("faster_whisper")
            return True
        except ImportError:
            return False

    def load(self):
        fw = importlib.import_module("faster_whisper")
        self.model = fw.WhisperModel(self.model_name, device="cpu", compute_type="int8")

    def transcribe(self, path, language):
        lang = (language or "").strip().lower()
        segments, _info = self.model.transcribe(path, language=None if lang in ("", "auto") else lang)
        return "".join(segment.text for segment in segments).strip()
