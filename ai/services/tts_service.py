"""Text-to-speech service of the "qwen" plugin: GET /health, POST /clone, /design, /custom.

Answers are newline-separated JSON objects: progress reports, then one result with the WAV in
Base64, or an error object. With the `qwen_tts` package installed the Qwen3-TTS models speak;
otherwise the offline engines of the machine do (Festival, flite, espeak-ng, sox).

Runs on its own too: `python3 tts_service.py [--port N]`.
"""

import base64
import hashlib
import math
import os
import re
import sys
import tempfile
import threading
from http import HTTPStatus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from voicesvc import audio, httpd, model_tts, offline_tts, scratch  # noqa: E402
from voicesvc.httpd import WorkError  # noqa: E402

NAME = "tts"
DEFAULT_PORT = 12804
MAX_UPLOAD = 200 * httpd.MiB
DEFAULT_SAMPLE_RATE = 24000


def log(message):
    httpd.log(NAME, message)


class Service:
    def __init__(self, scratch_dir):
        self.scratch = scratch_dir
        self.engine = None
        self.ready = threading.Event()
        self.failure = None
        self.progress = (0, "starting")
        self.engine_name = None
        self.clone_cache = {}  # references' digest -> (style, reference F0, base voice)

    # ---- loading ----------------------------------------------------------------------------
    def load(self):
        try:
            if model_tts.available():
                engine = model_tts.ModelEngine(log)
                self.engine_info, self.engine_name = engine.describe, engine.name
                log(f"engine: qwen_tts models (clone {engine.names['clone']}, custom "
                    f"{engine.names['custom']}, design {engine.names['design']}) on {engine.device}")
                engine.load(self.report)
            else:
                engine = offline_tts.OfflineEngine(self.scratch, log)
                self.engine_name = engine.name
                log("engine: offline (Festival HTS, flite, espeak-ng); qwen_tts is not installed")
                engine.load()
            self.engine = engine
            self.ready.set()
            log("ready")
        except Exception as e:  # reported through /health; the engine restarts the service
            self.failure = f"{type(e).__name__}: {e}"
            log(f"loading failed: {self.failure}")

    def report(self, percent, text):
        self.progress = (percent, text)

    def engine_info(self):
        return {"device": "cpu", "dtype": "default", "models": [], "loading": None}

    def health(self):
        """The status says whether work is served; the body tells the user what is loaded where and
        how far a download or load has come. Loading answers 202, below the 500s that count as a
        failed probe, because a first download may take far longer than any start grace."""
        info = {"engine": self.engine_name, **self.engine_info()}
        if self.failure:
            return HTTPStatus.INTERNAL_SERVER_ERROR, {"status": "failed", "message": f"failed: {self.failure}", **info}
        if not self.ready.is_set():
            percent, text = self.progress
            return HTTPStatus.ACCEPTED, {"status": "loading", "message": "loading", "progress": percent,
                                         "step": text, **info}
        loading = info.get("loading")
        return HTTPStatus.OK, {"status": "ok", "message": "ok",
                               "progress": loading["progress"] if loading else 100, **info}

    # ---- the common request fields ----------------------------------------------------------
    @staticmethod
    def common(form):
        text = form.text("text").strip()
        if not text:
            raise WorkError("text is empty")
        try:
            # The offline engines speak English when asked for auto; the models detect the language.
            language = offline_tts.language_code(form.text("language"))
            auto = form.text("language").strip().lower() in ("", "auto")
        except offline_tts.EngineError as e:
            raise WorkError(str(e))
        rate_text = form.text("sample_rate").strip()
        try:
            rate = DEFAULT_SAMPLE_RATE if rate_text in ("", "<nil>") else float(rate_text)
        except ValueError:
            raise WorkError(f"sample_rate is not a number: {rate_text!r}")
        if not math.isfinite(rate) or rate != int(rate) or not 8000 <= rate <= 48000:
            raise WorkError(f"sample_rate must be a whole number of Hz from 8000 to 48000, not {rate_text}")
        enhance = form.text("enhance_audio_flag").strip().lower() in ("true", "1", "yes")
        sampling = {}
        for key, kind in (("temperature", float), ("top_p", float), ("top_k", int)):
            raw = form.text(key).strip()
            if raw and raw != "<nil>":
                try:
                    sampling[key] = kind(float(raw)) if kind is int else kind(raw)
                except ValueError:
                    raise WorkError(f"{key} is not a number: {raw!r}")
        # Another attempt at the same text asks for another reading by a new seed.
        raw = form.text("seed").strip()
        if raw and raw != "<nil>":
            if not re.fullmatch(r"\d{1,10}", raw) or int(raw) > 2**31 - 1:
                raise WorkError(f"seed must be a whole number from 0 to {2**31 - 1}, not {raw!r}")
            sampling["seed"] = int(raw)
        return text, language, auto, int(rate), enhance, sampling

    def run(self, req, mode, style_for_offline, model_params):
        text, language, auto, rate, enhance, sampling = self.common(req.form)
        log(f"{mode}: {len(text)} chars, language {'auto' if auto else language}, sample_rate {rate}, "
            f"enhance {enhance}, sampling {sampling or 'defaults'}")
        with tempfile.TemporaryDirectory(dir=self.scratch) as tmp:
            if isinstance(self.engine, model_tts.ModelEngine):
                params = model_params(tmp)
                params.update(sampling)
                wav = self.engine.synthesize(mode, text, None if auto else language, params, rate, enhance,
                                             tmp, req.progress, req.check)
            else:
                style = style_for_offline(tmp, language)
                if "seed" in sampling:
                    style = offline_tts.vary_style(style, sampling["seed"])
                wav = self.engine.synthesize(text, language, style, rate, enhance, tmp,
                                             req.progress, req.check)
        req.check()
        req.send({"type": "result", "audio_base64": base64.b64encode(wav).decode("ascii"),
                  "sample_rate": rate, "engine": self.engine.name})

    # ---- routes -----------------------------------------------------------------------------
    def design(self, req):
        instruction = req.form.text("instruct")

        def style(tmp, language):
            s = offline_tts.design_style(instruction)
            speaking = self.engine.render(s, language).key
            req.progress(2, f"voice: {s.gender} ({speaking}), pitch {s.cents:+.0f} cents, tempo {s.tempo:.2f}")
            return s

        self.run(req, "design", style, lambda tmp: {"instruct": instruction})

    def custom(self, req):
        speaker = req.form.text("speaker")
        instruction = req.form.text("instruct")
        try:
            preset = offline_tts.custom_style(speaker, instruction)
        except offline_tts.EngineError as e:
            raise WorkError(str(e))

        def style(tmp, language):
            req.progress(2, f"speaker {speaker or 'Vivian'}")
            return preset

        def params(tmp):
            p = {"speaker": speaker or "Vivian"}
            if instruction:
                p["instruct"] = instruction
                if "0.6B" in self.engine.names["custom"]:
                    req.progress(2, f"{self.engine.names['custom']} takes no style instruction: "
                                    f"\"{instruction}\" is not applied (the 1.7B model follows it)")
            return p

        self.run(req, "custom", style, params)

    def clone(self, req):
        refs = req.form.files_named("speaker_wav")
        ref_text = req.form.text("ref_text")
        if not refs:
            raise WorkError("no reference audio (speaker_wav) was sent")

        def decoded(tmp):
            paths = []
            for i, data in enumerate(refs):
                path = os.path.join(tmp, f"ref-{i}.bin")
                with open(path, "wb") as f:
                    f.write(data)
                paths.append(path)
            return paths

        def style(tmp, language):
            # The same references come back request after request: analyse them once.
            key = hashlib.sha256(language.encode() + b"".join(
                hashlib.sha256(r).digest() for r in refs)).hexdigest()
            cached = self.clone_cache.get(key)
            if cached is None:
                cached = analyse(tmp, language)
                self.clone_cache[key] = cached
                while len(self.clone_cache) > 32:
                    self.clone_cache.pop(next(iter(self.clone_cache)))
            s, ref_f0, base = cached
            note = (f"approximate clone: the offline engine matches only pitch and pace "
                    f"(reference {ref_f0:.0f} Hz; voice {base} shifted {s.cents / 100:+.1f} semitones, "
                    f"tempo {s.tempo:.2f})")
            log(note)
            req.progress(3, note)
            return s

        def analyse(tmp, language):
            tracks = []
            for i, path in enumerate(decoded(tmp)):
                req.check()
                try:
                    tracks.append(audio.analyse_file(path))
                except audio.ToolError:
                    raise WorkError(f"reference {i} is not audio that ffmpeg can read")
            try:
                return self.engine.clone_style(tracks, language)
            except offline_tts.EngineError as e:
                raise WorkError(str(e))

        def reference(tmp):
            # The model takes one reference: the recordings joined end to end.
            pcm = b""
            for i, path in enumerate(decoded(tmp)):
                try:
                    pcm += audio.decode_to_pcm(path, model_tts.MODEL_RATE)
                except audio.ToolError:
                    raise WorkError(f"reference {i} is not audio that ffmpeg can read")
            joined = os.path.join(tmp, "reference.wav")
            with open(joined, "wb") as f:
                f.write(audio.wav_bytes(pcm, model_tts.MODEL_RATE))
            if ref_text.strip():
                return {"ref_audio": joined, "ref_text": ref_text}
            return {"ref_audio": joined, "x_vector_only_mode": True}

        def params(tmp):
            # The references are decoded and encoded only when no prompt of them is kept.
            key = hashlib.sha256(b"".join(hashlib.sha256(r).digest() for r in refs)
                                 + ref_text.encode()).hexdigest()
            return {"reference": lambda: reference(tmp), "reference_key": key}

        self.run(req, "clone", style, params)


def main(argv):
    port = httpd.parse_port(argv, httpd.installed_port(HERE, "qwen", DEFAULT_PORT))
    scratch_dir = scratch.make("orvane-tts")
    service = Service(scratch_dir)
    server = httpd.ServiceServer(NAME, port, {"/clone": service.clone, "/design": service.design,
                                              "/custom": service.custom},
                                 MAX_UPLOAD, service.health)
    threading.Thread(target=service.load, daemon=True).start()
    try:
        httpd.serve(server)
    finally:
        if service.engine:
            service.engine.close()
        scratch.remove(scratch_dir)


if __name__ == "__main__":
    main(sys.argv[1:])
