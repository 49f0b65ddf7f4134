"""Speech recognisers: faster-whisper when installed, else pocketsphinx's English model."""

import ctypes
import importlib
import os
import sys
import threading

from . import audio, catalogue
from .whisper_languages import UnknownLanguage, whisper_code  # noqa: F401 (callers catch it from here)

# Debian installs pocketsphinx for its own interpreter; a venv does not see those packages, so
# the folder is added at the end of the search path for this one import only.
_DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
RATE = 16000
assert RATE == 2 * audio.ANALYSIS_RATE, "the pitch analysis halves the recogniser's rate"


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


# The en-us acoustic model hears low voices best. Higher voices come from shorter vocal tracts
# with higher formants; compressing the frequency axis of their features by a factor that follows
# the speaker's pitch (vocal tract length normalisation) brings them back into the model's range.
# Measured on Festival and flite voices: a female voice's word errors fell by a third at 1.3.
WARP_REFERENCE_F0 = 130.0
WARP_STEPS = (1.0, 1.3)


def warp_for(median_f0):
    """The frequency warp for a speaker of this median pitch (0 when unknown)."""
    if median_f0 <= 0:
        return 1.0
    wanted = median_f0 / WARP_REFERENCE_F0
    return min(WARP_STEPS, key=lambda w: abs(w - wanted))


class Pocketsphinx:
    name = "pocketsphinx"

    def __init__(self, log):
        self.log = log
        self.ps = None
        self.model = None
        self.decoders = {}  # warp -> Decoder; the warped ones are made when first needed
        self.lock = threading.Lock()

    def load(self):
        self.ps = import_pocketsphinx()
        # get_model_path() names the en-us folder itself in Debian's build, its parent in others.
        en = self.ps.get_model_path()
        if not os.path.isfile(os.path.join(en, "en-us.lm.bin")):
            en = os.path.join(en, "en-us")
        self.model = en
        self.decoder(1.0)

    def decoder(self, warp):
        with self.lock:
            if warp not in self.decoders:
                config = self.ps.Decoder.default_config()
                config.set_string("-hmm", os.path.join(self.model, "en-us"))
                config.set_string("-lm", os.path.join(self.model, "en-us.lm.bin"))
                config.set_string("-dict", os.path.join(self.model, "cmudict-en-us.dict"))
                config.set_string("-logfn", os.devnull)
                # A narrower search: on read speech it saves a third of the time and keeps the same words.
                config.set_int("-maxhmmpf", 3000)
                if warp != 1.0:
                    config.set_string("-warp_type", "inverse_linear")
                    config.set_string("-warp_params", f"{warp:g}")
                self.decoders[warp] = self.ps.Decoder(config)
            return self.decoders[warp]

    def transcribe(self, path, language):
        if not english(language):
            raise UnsupportedLanguage(
                f"language {language!r} is not supported: the offline recogniser (pocketsphinx) "
                f"knows English only")
        pcm = audio.decode_to_pcm(path, RATE)
        # Only the median pitch matters here, so every third frame is enough.
        f0 = audio.pitch_track(audio.halve_rate(pcm), every=3).median()
        warp = warp_for(f0)
        self.log(f"median pitch {f0:.0f} Hz: frequency warp {warp:g}")
        decoder = self.decoder(warp)
        decoder.start_utt()
        decoder.process_raw(pcm, False, True)
        decoder.end_utt()
        hyp = decoder.hyp()
        return hyp.hypstr if hyp is not None else ""


def expose_cuda_libraries():
    """The cuBLAS and cuDNN wheels put their libraries inside the venv, where ctranslate2 does not
    look for them: add their folders to the DLL search (Windows) or load them up front (elsewhere;
    a library loaded once is found by name afterwards). Best effort: the warm-up decides."""
    try:
        roots = list(importlib.import_module("nvidia").__path__)
    except ImportError:
        return
    folders = [os.path.join(r, lib, "bin" if os.name == "nt" else "lib") for r in roots for lib in ("cublas", "cudnn")]
    pending = []
    for folder in filter(os.path.isdir, folders):
        if os.name == "nt":
            os.add_dll_directory(folder)
            os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "")
        else:
            pending += [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if ".so" in n]
    for _ in range(3):  # a library whose dependency is not loaded yet gets another turn
        left = []
        for path in pending:
            try:
                ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
            except OSError:
                left.append(path)
        pending = left


class FasterWhisper:
    name = "faster_whisper"

    def __init__(self, log):
        self.log = log
        self.model_name = os.environ.get("WHISPER_MODEL") or catalogue.WHISPER_MODELS[0]
        self.model = None
        self.device, self.compute_type = "cpu", "int8"
        self.device_note = ""

    @staticmethod
    def available():
        try:
            importlib.import_module("faster_whisper")
            return True
        except ImportError:
            return False

    def describe(self):
        return {"device": self.device, "dtype": self.compute_type, "device_note": self.device_note,
                "models": [{"mode": "transcribe", "name": self.model_name}] if self.model else []}

    def load(self, report=lambda percent, text: None):
        repo = catalogue.whisper_repo(self.model_name)
        if repo:
            try:
                hub = importlib.import_module("huggingface_hub")
            except ImportError:
                hub = None
            catalogue.fetch(hub, repo, lambda f, text: report(int(90 * f), text), self.log)
        report(90, f"loading {self.model_name}")
        fw = importlib.import_module("faster_whisper")
        if self._cuda_usable():
            try:
                expose_cuda_libraries()
                model = fw.WhisperModel(self.model_name, device="cuda", compute_type="float16")
                # Missing cuBLAS or cuDNN libraries show only when the first audio is encoded.
                import numpy
                segments, _ = model.transcribe(numpy.zeros(RATE, dtype=numpy.float32), language="en")
                for _ in segments:
                    pass
                self.model, self.device, self.compute_type = model, "cuda", "float16"
                return
            except Exception as e:
                self.device_note = f"the GPU cannot run faster-whisper here ({type(e).__name__}: {e}); using the CPU"
                self.log(self.device_note)
        self.model = fw.WhisperModel(self.model_name, device="cpu", compute_type="int8")

    def _cuda_usable(self):
        try:
            return importlib.import_module("ctranslate2").get_cuda_device_count() > 0
        except Exception:
            return False

    def transcribe(self, path, language):
        code = whisper_code(language)  # UnknownLanguage for what is no language at all
        if code is not None and code not in getattr(self.model, "supported_languages", [code]):
            raise UnsupportedLanguage(f"language {language!r} is not supported by the model {self.model_name} "
                                      f"(English only)")
        segments, _info = self.model.transcribe(path, language=code)
        return "".join(segment.text for segment in segments).strip()
