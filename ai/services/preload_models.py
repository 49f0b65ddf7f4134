"""Fetches the speech models ahead of use; run by the application in the "qwen" venv, in the
services folder, with no arguments.

Every output line is one JSON object: {"type": "log", "message": ...} or
{"type": "progress", "progress": percent, "step": ...}. Exit status 0 when everything is in
place, 1 naming what is missing.

With `huggingface_hub` installed it downloads every model a setting or a fallback can name
(voicesvc.catalogue), file by file.
Without it the offline engines are in use: it checks each engine and voice instead.
"""

import glob
import importlib
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from voicesvc import catalogue, offline_tts, stt  # noqa: E402


def emit(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)


def log(message):
    emit({"type": "log", "message": message})


def progress(percent, step):
    emit({"type": "progress", "progress": int(percent), "step": step})


def download(hub):
    repos = catalogue.preload_repos()
    plan = []
    for repo in repos:
        try:
            files = hub.list_repo_files(repo)
        except Exception as e:  # network or hub errors end the run with a clear line
            log(f"cannot list {repo}: {e}")
            return [repo]
        plan.extend((repo, name) for name in files)
    log(f"{len(plan)} files in {len(repos)} models")
    failed = []
    for i, (repo, name) in enumerate(plan):
        try:
            hub.hf_hub_download(repo_id=repo, filename=name)
        except Exception as e:
            log(f"download failed: {repo}/{name}: {e}")
            failed.append(f"{repo}/{name}")
            continue
        progress(100 * (i + 1) // len(plan) if i + 1 < len(plan) else 99, f"{repo}: {name}")
    return failed


def check_offline():
    """What the offline engines need: each program and voice, and the recogniser's model."""
    checks = [("festival", lambda: shutil.which("festival")),
              ("Festival voice cmu_us_slt_arctic_hts",
               lambda: glob.glob("/usr/share/festival/voices/*/cmu_us_slt_arctic_hts")),
              ("flite", lambda: shutil.which("flite")),
              ("espeak-ng", lambda: shutil.which("espeak-ng")),
              ("sox", lambda: shutil.which("sox")),
              ("ffmpeg", lambda: shutil.which("ffmpeg") or os.environ.get("FFMPEG_BINARY")),
              ("pocketsphinx en-us model", lambda: stt.import_pocketsphinx().get_model_path())]
    flite_voices = ["slt", "rms", "awb", "kal16"]
    missing = []
    total = len(checks) + 1
    for i, (name, probe) in enumerate(checks):
        try:
            ok = bool(probe())
        except Exception:
            ok = False
        log(f"{'found' if ok else 'missing'}: {name}")
        if not ok:
            missing.append(name)
        progress(100 * (i + 1) // total, f"checked {name}")
    if shutil.which("flite"):
        import subprocess
        listed = subprocess.run(["flite", "-lv"], capture_output=True, text=True).stdout.split()
        absent = [v for v in flite_voices if v not in listed]
        log(f"flite voices: {', '.join(v for v in flite_voices if v in listed) or 'none'}")
        missing += [f"flite voice {v}" for v in absent]
    log("languages: " + ", ".join(offline_tts.LANGUAGES) + " (English by Festival/flite, others by espeak-ng)")
    return missing


def main():
    try:
        hub = importlib.import_module("huggingface_hub")
    except ImportError:
        hub = None
    if hub is not None:
        log("downloading models with huggingface_hub")
        missing = download(hub)
    else:
        log("huggingface_hub is not installed: the offline engines are in use; checking them")
        missing = check_offline()
    if missing:
        log("missing: " + ", ".join(missing))
        return 1
    progress(100, "all models ready")
    return 0


if __name__ == "__main__":
    sys.exit(main())
