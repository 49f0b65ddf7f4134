"""The Qwen3-TTS path, used when the `qwen_tts` package imports in the service's environment."""

import importlib
import os

from . import audio
from .textsplit import chunks

DESIGN_MODEL = "Qwen3-TTS-12Hz-1.7B-VoiceDesign"
DEFAULT_CLONE_MODEL = "Qwen3-TTS-12Hz-0.6B-Base"
DEFAULT_CUSTOM_MODEL = "Qwen3-TTS-12Hz-0.6B-CustomVoice"
MODEL_RATE = 24000

QWEN_LANGUAGES = {"en": "English", "zh": "Chinese", "ja": "Japanese", "ko": "Korean",
                  "de": "German", "fr": "French", "ru": "Russian", "pt": "Portuguese",
                  "es": "Spanish", "it": "Italian"}


def repo_id(name):
    """Model names without an owner live under "Qwen/"."""
    return name if "/" in name else f"Qwen/{name}"


def available():
    try:
        importlib.import_module("qwen_tts")
        return True
    except ImportError:
        return False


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


class ModelEngine:
    name = "qwen_tts"

    def __init__(self, log):
        self.log = log
        self.models = {}
        self.names = {
            "clone": repo_id(os.environ.get("QWEN_MODEL") or DEFAULT_CLONE_MODEL),
            "custom": repo_id(os.environ.get("QWEN_CUSTOM_MODEL") or DEFAULT_CUSTOM_MODEL),
            "design": repo_id(DESIGN_MODEL),
        }
        self.qwen_tts = importlib.import_module("qwen_tts")

    def _options(self):
        try:
            torch = importlib.import_module("torch")
        except ImportError:
            return {}
        if torch.cuda.is_available():
            return {"device_map": "cuda:0", "dtype": torch.bfloat16}
        return {"device_map": "cpu", "dtype": torch.float32}

    def model(self, mode):
        # The clone model loads at start; the others on first use, so memory holds only what
        # is asked for.
        if mode not in self.models:
            self.log(f"loading {self.names[mode]} for {mode}")
            self.models[mode] = self.qwen_tts.Qwen3TTSModel.from_pretrained(self.names[mode],
                                                                            **self._options())
        return self.models[mode]

    def load(self):
        self.model("clone")

    def close(self):
        pass

    def synthesize(self, mode, text, language, params, sample_rate, enhance, tmp, progress, check):
        pieces = chunks(text, limit=400)
        if not pieces:
            raise ValueError("text is empty")
        model = self.model(mode)
        lang = QWEN_LANGUAGES[language]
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
