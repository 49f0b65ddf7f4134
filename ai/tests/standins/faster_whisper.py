"""Stand-in for faster-whisper: WhisperModel(...).transcribe(path, language=...)."""

import os
from types import SimpleNamespace

from _record import record


class WhisperModel:
    def __init__(self, name, device=None, compute_type=None):
        record("WhisperModel", name=name, device=device, compute_type=compute_type)

    def transcribe(self, path, language=None):
        record("transcribe", path_is_file=os.path.isfile(path), language=language)
        segments = iter([SimpleNamespace(text=" Hallo"), SimpleNamespace(text=" Welt.")])
        return segments, SimpleNamespace(language=language or "en")
