"""Stand-in for faster-whisper 1.2: WhisperModel(...) and its lazy transcribe(...).

It fails where the library fails: an unknown model size, a compute type the device cannot run,
CUDA without a usable device, and a language that is not one of Whisper's codes ("english" and
"en-US" are refused). STANDIN_CUDA_LIBS=missing makes CUDA work fail at the first transcription,
as a venv without the cuBLAS/cuDNN libraries does."""

import os
from types import SimpleNamespace

import ctranslate2
import numpy

from _record import record

_SIZES = ("tiny.en", "tiny", "base.en", "base", "small.en", "small", "medium.en", "medium",
          "large-v1", "large-v2", "large-v3", "large", "distil-large-v2", "distil-medium.en",
          "distil-small.en", "distil-large-v3", "large-v3-turbo", "turbo")

_LANGUAGE_CODES = (
    "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da",
    "de", "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw", "he", "hi",
    "hr", "ht", "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn", "ko", "la", "lb",
    "ln", "lo", "lt", "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn",
    "no", "oc", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq",
    "sr", "su", "sv", "sw", "ta", "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi",
    "yi", "yo", "zh", "yue")


class WhisperModel:
    def __init__(self, model_size_or_path, device="auto", device_index=0, compute_type="default",
                 cpu_threads=0, num_workers=1, download_root=None, local_files_only=False, files=None,
                 revision=None, use_auth_token=None, **model_kwargs):
        record("WhisperModel", name=model_size_or_path, device=device, compute_type=compute_type)
        if (model_size_or_path not in _SIZES and "/" not in model_size_or_path
                and not os.path.isdir(model_size_or_path)):
            raise ValueError(f"Invalid model size '{model_size_or_path}', expected one of: {', '.join(_SIZES)}")
        if device == "cuda":
            types = ctranslate2.get_supported_compute_types("cuda")
        elif device == "cpu":
            types = ctranslate2.get_supported_compute_types("cpu")
        else:
            types = ctranslate2.get_supported_compute_types("cuda" if ctranslate2.get_cuda_device_count() else "cpu")
        if compute_type not in ("default", "auto") and compute_type not in types:
            raise ValueError(f"Requested {compute_type} compute type, but the target device or backend do not "
                             f"support efficient {compute_type} computation.")
        self.device = device
        self.model = SimpleNamespace(is_multilingual=not model_size_or_path.endswith(".en"))

    @property
    def supported_languages(self):
        return list(_LANGUAGE_CODES) if self.model.is_multilingual else ["en"]

    def transcribe(self, audio, language=None, task="transcribe", beam_size=5, vad_filter=False, **options):
        if isinstance(audio, str):
            described = {"path_is_file": os.path.isfile(audio)}
            if not os.path.isfile(audio):
                raise FileNotFoundError(audio)
        elif isinstance(audio, numpy.ndarray):
            described = {"array": str(audio.dtype), "samples": int(audio.size)}
        else:
            raise TypeError(f"unsupported audio input {type(audio).__name__}")
        record("transcribe", language=language, **described)
        if language is not None and language not in _LANGUAGE_CODES:
            raise ValueError("'%s' is not a valid language code (accepted language codes: %s)"
                             % (language, ", ".join(_LANGUAGE_CODES)))
        if self.device == "cuda" and os.environ.get("STANDIN_CUDA_LIBS") == "missing":
            raise RuntimeError("Library libcublas.so.12 is not found or cannot be loaded")

        def segments():
            yield SimpleNamespace(text=" Hallo", start=0.0, end=0.5)
            yield SimpleNamespace(text=" Welt.", start=0.5, end=1.0)

        return segments(), SimpleNamespace(language=language or "en", language_probability=1.0, duration=1.0)
