"""The Qwen3-TTS path, used when the `qwen_tts` package imports in the service's environment.

Models load on demand and stay while they fit a memory budget: one on the CPU (a 1.7B model
takes about 7 GB in float32), on a GPU as many as its free memory holds; the least recently used
one goes first. Downloads and loading report how far they are, for the health answer."""

import gc
import hashlib
import importlib
import os
import re
import threading
from collections import OrderedDict

from . import audio, catalogue
from .textsplit import chunks

MODEL_RATE = 24000
CPU_MODELS = 1
# Room a model needs on a GPU beyond its weights: activations, the codec and the KV cache.
GPU_HEADROOM = 1.25
CLONE_PROMPTS = 8

QWEN_LANGUAGES = {"en": "English", "zh": "Chinese", "ja": "Japanese", "ko": "Korean",
                  "de": "German", "fr": "French", "ru": "Russian", "pt": "Portuguese",
                  "es": "Spanish", "it": "Italian"}

repo_id = catalogue.repo_id


def model_language(code):
    """The model's name for a language code; None (the request asked for auto or nothing) lets
    the model detect the language itself."""
    return "Auto" if code is None else QWEN_LANGUAGES[code]


def available():
    try:
        importlib.import_module("qwen_tts")
        return True
    except ImportError:
        return False


def device_choice(torch):
    """(device, dtype): a CUDA device in bfloat16 where it computes in it, else float16; the CPU
    in float32, since half precision on a CPU is slow or unsupported."""
    if torch is None:
        return "cpu", None
    if torch.cuda.is_available():
        return "cuda:0", torch.bfloat16 if torch.cuda.is_bf16_supported() else torch.float16
    return "cpu", torch.float32


def nominal_bytes(name, dtype):
    """A model's weights from the size in its name (0.6B, 1.7B) and the dtype's width."""
    m = re.search(r"(\d+(?:\.\d+)?)B", name)
    params = float(m.group(1)) * 1e9 if m else 1.7e9
    return int(params * getattr(dtype, "itemsize", 4))


def _as_int16(wave):
    """The model's float samples (a tensor, an array or a list) as 16-bit PCM bytes."""
    if hasattr(wave, "detach"):
        wave = wave.detach().cpu().float().numpy()
    if hasattr(wave, "astype"):
        import numpy
        return (numpy.clip(wave.reshape(-1), -1.0, 1.0) * 32767).astype("<i2").tobytes()
    values = [max(-32768, min(32767, int(round(float(v) * 32767)))) for v in wave]
    import array
    return audio.pcm_bytes(array.array("h", values))


class Loaded:
    def __init__(self, name, model, size):
        self.name = name
        self.model = model
        self.bytes = size


class ModelEngine:
    name = "qwen_tts"

    def __init__(self, log):
        self.log = log
        self.names = catalogue.tts_models()
        self.qwen_tts = importlib.import_module("qwen_tts")
        try:
            self.torch = importlib.import_module("torch")
        except ImportError:
            self.torch = None
        try:
            self.hub = importlib.import_module("huggingface_hub")
        except ImportError:
            self.hub = None
        self.device, self.dtype = device_choice(self.torch)
        self.models = OrderedDict()  # mode -> Loaded, least recently used first
        self.prompts = OrderedDict()  # reference digest -> clone prompt of the loaded clone model
        self.loading = None  # {"model", "mode", "progress"} while a download or load runs
        self.lock = threading.Lock()

    # ---- what the health answer shows ----------------------------------------------------------
    def describe(self):
        loading = self.loading
        return {"device": self.device, "dtype": str(self.dtype).replace("torch.", "") if self.dtype else "default",
                "models": [{"mode": mode, "name": m.name, "bytes": m.bytes} for mode, m in list(self.models.items())],
                "loading": dict(loading) if loading else None}

    # ---- loading under the budget --------------------------------------------------------------
    def _fits(self, name):
        if not self.models:
            return True
        if not self.device.startswith("cuda"):
            return len(self.models) < CPU_MODELS
        free, _ = self.torch.cuda.mem_get_info()
        return free >= nominal_bytes(name, self.dtype) * GPU_HEADROOM

    def _unload_oldest(self):
        mode, gone = self.models.popitem(last=False)
        if mode == "clone":
            self.prompts.clear()
        size, name = gone.bytes, gone.name
        del gone
        gc.collect()
        if self.device.startswith("cuda"):
            self.torch.cuda.empty_cache()
        self.log(f"unloaded {name} ({size / 1e9:.1f} GB) to make room")

    def _options(self):
        if self.torch is None:
            return {}
        return {"device_map": self.device, "dtype": self.dtype}

    def fetch(self, mode, report):
        """Downloads a mode's model if the cache lacks it, reporting 0-90 percent."""
        name = self.names[mode]
        self.loading = {"model": name, "mode": mode, "progress": 0}

        def step(fraction, text):
            self.loading = {"model": name, "mode": mode, "progress": int(90 * fraction)}
            report(int(90 * fraction), text)

        try:
            catalogue.fetch(self.hub, name, step, self.log)
        finally:
            self.loading = None

    def model(self, mode, report=lambda percent, text: None, fetch=True):
        with self.lock:
            if mode in self.models:
                self.models.move_to_end(mode)
                return self.models[mode].model
            name = self.names[mode]
            while not self._fits(name):
                self._unload_oldest()
            if fetch:
                self.fetch(mode, report)
            self.loading = {"model": name, "mode": mode, "progress": 90}
            report(90, f"loading {name} on {self.device}")
            self.log(f"loading {name} for {mode} on {self.device} ({self.describe()['dtype']})")
            try:
                model = self.qwen_tts.Qwen3TTSModel.from_pretrained(name, **self._options())
            finally:
                self.loading = None
            footprint = getattr(getattr(model, "model", None), "get_memory_footprint", None)
            size = int(footprint()) if callable(footprint) else nominal_bytes(name, self.dtype)
            self.models[mode] = Loaded(name, model, size)
            return model

    def load(self, report=lambda percent, text: None):
        """At start: every model this service may use is downloaded (so that no request has to
        wait for a download), then the clone model is loaded."""
        modes = ["clone", "custom", "design"]
        for i, mode in enumerate(modes):
            self.fetch(mode, lambda p, text, i=i: report((i * 90 + p) // len(modes), text))
        self.model("clone", report, fetch=False)

    def close(self):
        pass

    # ---- clone prompts -------------------------------------------------------------------------
    def clone_prompt(self, model, key, reference):
        """The clone prompt of a reference set: the reference's speech codes and speaker embedding,
        built once and reused by every chunk and every request with the same references."""
        key = hashlib.sha256(f"{self.names['clone']}\0{key}".encode()).hexdigest()
        prompt = self.prompts.get(key)
        if prompt is None:
            prompt = model.create_voice_clone_prompt(**reference())
            self.prompts[key] = prompt
            while len(self.prompts) > CLONE_PROMPTS:
                self.prompts.popitem(last=False)
        else:
            self.prompts.move_to_end(key)
        return prompt

    # ---- synthesis -----------------------------------------------------------------------------
    def synthesize(self, mode, text, language, params, sample_rate, enhance, tmp, progress, check):
        pieces = chunks(text, limit=400)
        if not pieces:
            raise ValueError("text is empty")
        model = self.model(mode, lambda p, message: progress(min(p, 4), message))
        lang = model_language(language)
        params = dict(params)
        # The models sample: a seed makes a reading repeatable, and a new one gives another.
        seed = params.pop("seed", None)
        if seed is not None and self.torch is not None:
            self.torch.manual_seed(seed)
        if mode == "clone":
            reference = params.pop("reference")
            key = params.pop("reference_key")
            params["voice_clone_prompt"] = self.clone_prompt(model, key, reference)
        pcm = []
        for i, piece in enumerate(pieces):
            check()
            if mode == "clone":
                wavs, rate = model.generate_voice_clone(text=piece, language=lang, **params)
            elif mode == "design":
                wavs, rate = model.generate_voice_design(text=piece, language=lang, **params)
            else:
                wavs, rate = model.generate_custom_voice(text=piece, language=lang, **params)
            pcm.append(_as_int16(wavs[0]))
            progress(5 + 85 * (i + 1) // len(pieces), f"generated sentence {i + 1} of {len(pieces)}")
        check()
        raw = b"".join(pcm)
        if rate != sample_rate:
            raw = audio.run([audio.sox_binary(), "-D", "-q", "-t", "raw", "-e", "signed-integer",
                             "-b", "16", "-L", "-c", "1", "-r", str(rate), "-", "-t", "raw",
                             "-e", "signed-integer", "-b", "16", "-L", "-",
                             *(["highpass", "70"] if enhance else []), "rate", "-v", str(sample_rate)],
                            stdin=raw)
        elif enhance:
            raw = audio.run([audio.sox_binary(), "-D", "-q", "-t", "raw", "-e", "signed-integer",
                             "-b", "16", "-L", "-c", "1", "-r", str(rate), "-", "-t", "raw",
                             "-e", "signed-integer", "-b", "16", "-L", "-", "highpass", "70"],
                            stdin=raw)
        if enhance:
            raw = audio.normalise_loudness(raw)
        progress(95, "audio assembled")
        return audio.wav_bytes(raw, sample_rate)
