"""Stand-in for the qwen-tts package: the same class and methods, half a second of a tone."""

import math
import os

from _record import record

RATE = 24000


def _tone(seconds=0.5, hz=220.0):
    return [0.3 * math.sin(2 * math.pi * hz * i / RATE) for i in range(int(seconds * RATE))]


class Qwen3TTSModel:
    def __init__(self, name):
        self.name = name

    @classmethod
    def from_pretrained(cls, name, **options):
        record("from_pretrained", name=name, options=sorted(options))
        return cls(name)

    def generate_voice_clone(self, text, language, ref_audio=None, ref_text=None, **kw):
        record("generate_voice_clone", model=self.name, text=text, language=language, ref_text=ref_text,
               ref_audio_is_file=os.path.isfile(ref_audio), kw=kw)
        return [_tone()], RATE

    def generate_voice_design(self, text, language, instruct=None, **kw):
        record("generate_voice_design", model=self.name, text=text, language=language, instruct=instruct, kw=kw)
        return [_tone()], RATE

    def generate_custom_voice(self, text, language, speaker=None, instruct=None, **kw):
        record("generate_custom_voice", model=self.name, text=text, language=language, speaker=speaker,
               instruct=instruct, kw=kw)
        return [_tone()], RATE
