"""Transcription service of the "whisper" plugin: GET /health, POST /transcribe.

The form's "file" is any recording ffmpeg reads; the answer is {"text": ...}. faster-whisper
answers when installed, else pocketsphinx (English only).

Runs on its own too: `python3 whisper_service.py [--port N]`.
"""

import os
import sys
import tempfile
import threading
from http import HTTPStatus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from voicesvc import audio, httpd, scratch, stt  # noqa: E402
from voicesvc.httpd import HTTPError  # noqa: E402

NAME = "whisper"
DEFAULT_PORT = 12805
MAX_UPLOAD = 200 * httpd.MiB


def log(message):
    httpd.log(NAME, message)


class Service:
    def __init__(self, scratch_dir):
        self.scratch = scratch_dir
        self.engine = None
        self.ready = threading.Event()
        self.failure = None
        self.progress = (0, "starting")
        self.candidate = None

    def report(self, percent, text):
        self.progress = (percent, text)

    def load(self):
        try:
            if stt.FasterWhisper.available():
                engine = stt.FasterWhisper(log)
                self.candidate = engine
                log(f"engine: faster-whisper, model {engine.model_name}")
                engine.load(self.report)
                log(f"faster-whisper runs on {engine.device} ({engine.compute_type})")
            else:
                engine = stt.Pocketsphinx(log)
                self.candidate = engine
                log("engine: pocketsphinx en-us (offline, English only); faster_whisper is not installed")
                engine.load()
            self.engine = engine
            self.ready.set()
            log("ready")
        except Exception as e:
            self.failure = f"{type(e).__name__}: {e}"
            log(f"loading failed: {self.failure}")

    def health(self):
        """As the TTS service's: 202 while loading (a first download may be long), the model, its
        device and compute type in the body."""
        engine = self.candidate
        info = {"engine": engine.name if engine else None,
                **(engine.describe() if hasattr(engine, "describe") else {"device": "cpu", "models": []})}
        if self.failure:
            return HTTPStatus.INTERNAL_SERVER_ERROR, {"status": "failed", "message": f"failed: {self.failure}", **info}
        if not self.ready.is_set():
            percent, text = self.progress
            return HTTPStatus.ACCEPTED, {"status": "loading", "message": "loading", "progress": percent,
                                         "step": text, **info}
        return HTTPStatus.OK, {"status": "ok", "message": "ok", "progress": 100, **info}

    def transcribe(self, req):
        files = req.form.files_named("file")
        if not files:
            raise HTTPError(HTTPStatus.BAD_REQUEST, "no audio file (form field \"file\") was sent")
        language = req.form.text("language")
        with tempfile.TemporaryDirectory(dir=self.scratch) as tmp:
            path = os.path.join(tmp, "input.bin")
            with open(path, "wb") as f:
                f.write(files[0])
            try:
                text = self.engine.transcribe(path, language)
            except stt.UnknownLanguage as e:
                raise HTTPError(HTTPStatus.BAD_REQUEST, str(e))
            except stt.UnsupportedLanguage as e:
                raise HTTPError(HTTPStatus.UNPROCESSABLE_ENTITY, str(e))
            except audio.ToolError:
                raise HTTPError(HTTPStatus.BAD_REQUEST, "the uploaded file is not audio that ffmpeg can read")
        req.check()
        log(f"transcribed {len(files[0])} bytes, language {language or 'auto'}: {len(text)} chars")
        req.reply_json({"text": text})


def main(argv):
    port = httpd.parse_port(argv, httpd.installed_port(HERE, "whisper", DEFAULT_PORT))
    scratch_dir = scratch.make("orvane-stt")
    service = Service(scratch_dir)
    server = httpd.ServiceServer(NAME, port, {"/transcribe": service.transcribe},
                                 MAX_UPLOAD, service.health)
    threading.Thread(target=service.load, daemon=True).start()
    try:
        httpd.serve(server)
    finally:
        scratch.remove(scratch_dir)


if __name__ == "__main__":
    main(sys.argv[1:])
