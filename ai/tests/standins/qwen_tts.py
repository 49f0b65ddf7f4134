"""Stand-in for qwen-tts 0.1.1: Qwen3TTSModel with the same methods and the same refusals.

A model's type follows its name (Base, CustomVoice, VoiceDesign) and each generate method runs
only on its own type; languages and speakers are checked as the library checks them (a
ValueError naming the bad ones); the audio comes back as a list of float32 numpy arrays and the
rate. from_pretrained records the values of its options, and a model reports its size through
`model.get_memory_footprint()` (nominal parameters times the dtype's width) and records its
release when the last reference to it goes."""

import os
import re
import wave
from dataclasses import dataclass
from typing import Any, Optional

import numpy

from _record import record

RATE = 24000
LANGUAGES = ["auto", "chinese", "english", "french", "german", "italian", "japanese", "korean",
             "portuguese", "russian", "spanish"]
SPEAKERS = ["aiden", "dylan", "eric", "ono_anna", "ryan", "serena", "sohee", "uncle_fu", "vivian"]
_GENERATE_OPTIONS = {"do_sample", "top_k", "top_p", "temperature", "repetition_penalty", "subtalker_dosample",
                     "subtalker_top_k", "subtalker_top_p", "subtalker_temperature", "max_new_tokens"}
_TYPES = {"Base": "base", "CustomVoice": "custom_voice", "VoiceDesign": "voice_design"}


def _tone(seconds=0.5, hz=220.0):
    t = numpy.arange(int(seconds * RATE), dtype=numpy.float32) / RATE
    return (0.3 * numpy.sin(2 * numpy.pi * hz * t)).astype(numpy.float32)


@dataclass
class VoiceClonePromptItem:
    ref_code: Optional[Any]
    ref_spk_embedding: Any
    x_vector_only_mode: bool
    icl_mode: bool
    ref_text: Optional[str] = None


class _Inner:
    """What `Qwen3TTSModel.model` is in the library: the transformers model."""

    def __init__(self, name, dtype, device):
        m = re.search(r"-(\d+(?:\.\d+)?)B-(Base|CustomVoice|VoiceDesign)$", name)
        if not m:
            raise OSError(f"{name} is not a local folder and is not a valid model identifier")
        self.name = name
        self.tts_model_type = _TYPES[m.group(2)]
        self.tts_model_size = m.group(1).replace(".", "b")  # "0b6", "1b7"
        self.tokenizer_type = "qwen3_tts_tokenizer_12hz"
        self.dtype = dtype
        self.device = device
        width = getattr(dtype, "itemsize", 4)
        self._bytes = int(float(m.group(1)) * 1e9) * width
        if str(device).startswith("cuda"):
            import torch
            free, _ = torch.cuda.mem_get_info()
            if self._bytes > free:
                raise RuntimeError(f"CUDA out of memory. Tried to allocate {self._bytes} bytes")
            torch.cuda.allocated += self._bytes
        self._on_cuda = str(device).startswith("cuda")

    def get_memory_footprint(self):
        return self._bytes

    def get_supported_languages(self):
        return list(LANGUAGES)

    def get_supported_speakers(self):
        return list(SPEAKERS) if self.tts_model_type == "custom_voice" else None

    def __del__(self):
        if self._on_cuda:
            import torch
            torch.cuda.allocated -= self._bytes
        try:
            record("released", name=self.name)
        except Exception:  # the interpreter is shutting down
            pass


class Qwen3TTSModel:
    def __init__(self, model):
        self.model = model
        self.device = model.device

    @classmethod
    def from_pretrained(cls, pretrained_model_name_or_path, **kwargs):
        record("from_pretrained", name=pretrained_model_name_or_path,
               options={k: str(v) for k, v in sorted(kwargs.items())})
        device = kwargs.get("device_map") or "cpu"
        import torch
        dtype = kwargs.get("dtype") or kwargs.get("torch_dtype") or torch.float32
        return cls(_Inner(pretrained_model_name_or_path, dtype, device))

    # ---- the library's checks --------------------------------------------------------------
    def _require(self, kind, method):
        if self.model.tts_model_type != kind:
            raise ValueError(f"model with \ntokenizer_type: {self.model.tokenizer_type}\n"
                             f"tts_model_size: {self.model.tts_model_size}\n"
                             f"tts_model_type: {self.model.tts_model_type}\n"
                             f"does not support {method}, Please check Model Card or Readme for more details.")

    @staticmethod
    def _languages(language):
        languages = [language if language is not None else "Auto"]
        bad = [lang for lang in languages if lang is None or str(lang).lower() not in LANGUAGES]
        if bad:
            raise ValueError(f"Unsupported languages: {bad}. Supported: {sorted(LANGUAGES)}")
        return languages[0]

    @staticmethod
    def _options(kwargs):
        unknown = set(kwargs) - _GENERATE_OPTIONS
        if unknown:
            raise TypeError(f"generate() got unexpected keyword arguments {sorted(unknown)}")
        return kwargs

    @staticmethod
    def _audio(ref_audio):
        if isinstance(ref_audio, str):
            with wave.open(ref_audio, "rb") as w:  # librosa would fail on a missing file too
                return w.getnframes() / w.getframerate()
        if isinstance(ref_audio, tuple) and len(ref_audio) == 2 and isinstance(ref_audio[0], numpy.ndarray):
            return len(ref_audio[0]) / int(ref_audio[1])
        if isinstance(ref_audio, numpy.ndarray):
            raise ValueError("For numpy waveform input, pass a tuple (audio, sr).")
        raise TypeError(f"Unsupported audio input type: {type(ref_audio)}")

    # ---- the three modes -------------------------------------------------------------------
    def create_voice_clone_prompt(self, ref_audio, ref_text=None, x_vector_only_mode=False):
        self._require("base", "create_voice_clone_prompt")
        if isinstance(ref_audio, list):
            raise TypeError("the stand-in takes one reference")
        seconds = self._audio(ref_audio)
        if not x_vector_only_mode and not ref_text:
            raise ValueError("ref_text is required when x_vector_only_mode=False (ICL mode). Bad index=0")
        # The costly part in the library: the speech tokenizer's encoding and the speaker embedding.
        record("create_voice_clone_prompt", model=self.model.name, seconds=round(seconds, 3), ref_text=ref_text,
               x_vector_only_mode=x_vector_only_mode)
        return [VoiceClonePromptItem(ref_code=None if x_vector_only_mode else numpy.zeros((12, 16)),
                                     ref_spk_embedding=numpy.zeros(1024, dtype=numpy.float32),
                                     x_vector_only_mode=bool(x_vector_only_mode), icl_mode=not x_vector_only_mode,
                                     ref_text=ref_text)]

    def generate_voice_clone(self, text, language=None, ref_audio=None, ref_text=None, x_vector_only_mode=False,
                             voice_clone_prompt=None, non_streaming_mode=False, **kwargs):
        self._require("base", "generate_voice_clone")
        lang = self._languages(language)
        kw = self._options(kwargs)
        if voice_clone_prompt is None:
            if ref_audio is None:
                raise ValueError("Either `voice_clone_prompt` or `ref_audio` must be provided.")
            voice_clone_prompt = self.create_voice_clone_prompt(ref_audio, ref_text, x_vector_only_mode)
            prompt_given = False
        else:
            if not (isinstance(voice_clone_prompt, list) and all(
                    isinstance(i, VoiceClonePromptItem) for i in voice_clone_prompt)):
                raise TypeError("voice_clone_prompt must be the list create_voice_clone_prompt returned")
            prompt_given = True
        item = voice_clone_prompt[0]
        record("generate_voice_clone", model=self.model.name, text=text, language=lang, ref_text=item.ref_text,
               x_vector_only_mode=item.x_vector_only_mode, prompt_given=prompt_given, kw=kw)
        return [_tone()], RATE

    def generate_voice_design(self, text, instruct, language=None, non_streaming_mode=True, **kwargs):
        self._require("voice_design", "generate_voice_design")
        lang = self._languages(language)
        kw = self._options(kwargs)
        record("generate_voice_design", model=self.model.name, text=text, language=lang, instruct=instruct, kw=kw)
        return [_tone()], RATE

    def generate_custom_voice(self, text, speaker, language=None, instruct=None, non_streaming_mode=True, **kwargs):
        self._require("custom_voice", "generate_custom_voice")
        lang = self._languages(language)
        kw = self._options(kwargs)
        if speaker and str(speaker).lower() not in SPEAKERS:
            raise ValueError(f"Unsupported speakers: {[speaker]}. Supported: {sorted(SPEAKERS)}")
        if self.model.tts_model_size in "0b6":  # the small model takes no instruction
            instruct = None
        record("generate_custom_voice", model=self.model.name, text=text, language=lang, speaker=speaker,
               instruct=instruct, kw=kw)
        return [_tone()], RATE

    def get_supported_speakers(self):
        s = self.model.get_supported_speakers()
        return sorted(s) if s is not None else None

    def get_supported_languages(self):
        return sorted(self.model.get_supported_languages())
