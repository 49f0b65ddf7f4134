#!/usr/bin/python3.11
"""A spoken script through the real executable with the offline TTS service as the qwen plugin.

    /usr/bin/python3.11 bench/script_generation.py [path to orvane] [--lines 200]

Prints:
  - the anchor: the same lines sent one after another straight to the service (what the service
    itself takes), and the whole script through the application, from GenerateScript to the
    last clip on the storyline; the overhead is their ratio minus one;
  - the time from the last job's "job_completed" event (read from the application's event
    stream) to the finished storyline (the last line reads "completed", its clip placed), as seen
    by a client polling every 20 ms.
The view's longest task with 10,000 lines is measured by bench/script_view.mjs.
"""

import argparse
import io
import json
import os
import re
import sqlite3
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request
import uuid
import zipfile
import socket
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3.11"

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Please call Stella and ask her to bring these things with her.",
    "We will meet at the station at seven tomorrow morning.",
    "A large bowl of soup was waiting for them on the kitchen table.",
    "The committee decided to postpone the meeting until next week.",
    "She opened the window to let the fresh air into the room.",
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tar_with(path, name, text):
    with tarfile.open(path, "w:gz") as t:
        data = text.encode()
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(data), 0o755
        t.addfile(info, io.BytesIO(data))


def layout(d, port):
    """A development folder: the runtime recipe (Python handing over to Debian's), and the offline
    TTS service of this repository as the installed qwen plugin's service."""
    for sub in ("ai/installer/manifest", "ai/runtime/bundles", "ai/services/qwen", "workspace/runtime/services/qwen"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    tar_with(os.path.join(d, "ai/runtime/bundles/python311.tar.gz"), "bin/python3",
             f"#!/bin/sh\nexec {PYTHON} \"$@\"\n")
    with zipfile.ZipFile(os.path.join(d, "ai/runtime/bundles/ffmpeg.zip"), "w") as z:
        info = zipfile.ZipInfo("ffmpeg")
        info.external_attr = 0o755 << 16
        z.writestr(info, "#!/bin/sh\n")
    tar_with(os.path.join(d, "ai/runtime/bundles/sox.tar.gz"), "sox", "#!/bin/sh\n")
    server = (f"import runpy, sys\nsys.argv = ['tts_service.py', '--port', '{port}']\n"
              f"runpy.run_path('{ROOT}/ai/services/tts_service.py', run_name='__main__')\n")
    for p in ("ai/services/qwen/server.py", "workspace/runtime/services/qwen/server.py"):
        with open(os.path.join(d, p), "w") as f:
            f.write(server)
    qwen = {"python": "3.11", "venv_path": "venv_qwen",
            "requirements": {"cpu": [], "gpu": []}, "service": {"entry": "qwen/server.py", "port": port}}
    manifest = {
        "runtime_version": "1.0.0", "ffmpeg_required": True,
        "platforms": {"linux-amd64": {"ffmpeg_bundle": "ffmpeg.zip", "sox_bundle": "sox.tar.gz"}},
        "python_bundles": {"3.11": {"linux-amd64": "python311.tar.gz"}},
        "plugins": {"qwen": qwen}, "pip": {"upgrade": False, "flags": []},
        "base_install_steps": ["detect_platform", "prepare_directories", "install_python", "install_ffmpeg",
                               "install_sox", "install_services", "write_runtime_manifest"],
        "plugin_install_steps": ["create_venv", "install_services", "write_runtime_manifest"],
    }
    with open(os.path.join(d, "ai/installer/manifest/runtime.json"), "w") as f:
        json.dump(manifest, f)
    installed = {"runtime_version": "1.0.0", "platform": "linux-amd64", "torch_profile": "cpu",
                 "install_root": os.path.join(d, "workspace/runtime"),
                 "plugins": {"qwen": {"python": PYTHON, "entry": "qwen/server.py", "port": port}}}
    with open(os.path.join(d, "workspace/runtime/runtime_manifest.json"), "w") as f:
        json.dump(installed, f)


class App:
    def __init__(self, binary, d, port):
        env = dict(os.environ, XDG_CONFIG_HOME=d, VS_DEV="1", DISPLAY="", WAYLAND_DISPLAY="",
                   ORVANE_QWEN_URL=f"http://127.0.0.1:{port}")
        self.proc = subprocess.Popen([binary, "--browser", "--no-open"], cwd=d, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.proc.stdout:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})", line)
            if m:
                self.origin, self.token = f"http://127.0.0.1:{m.group(1)}", m.group(2)
                break
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def call(self, op, *args):
        req = urllib.request.Request(f"{self.origin}/bridge/call/{op}", data=json.dumps(args).encode(),
                                     headers={"X-Orvane-Token": self.token, "Origin": self.origin,
                                              "Content-Type": "application/json"})
        body = json.load(urllib.request.urlopen(req, timeout=120))
        if "error" in body:
            raise RuntimeError(f"{op}: {body['error']}")
        return body.get("result")

    def follow_events(self, into):
        """Records the arrival time of every job_completed event, by job id, in a thread."""
        def run():
            req = urllib.request.Request(f"{self.origin}/bridge/events",
                                         headers={"X-Orvane-Token": self.token, "Accept": "text/event-stream"})
            try:
                with urllib.request.urlopen(req, timeout=600) as res:
                    for raw in res:
                        line = raw.decode(errors="replace")
                        if line.startswith("data:") and '"job_completed"' in line:
                            e = json.loads(line[5:])
                            into[e.get("job_id")] = time.monotonic()
            except Exception:
                pass
        threading.Thread(target=run, daemon=True).start()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.drain.wait(timeout=10)


def healthy(port):
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2).status == 200
    except Exception:
        return False


def direct(port, text):
    """One custom-voice request straight to the service, as the application's client sends it."""
    boundary = uuid.uuid4().hex
    parts = {"text": text, "speaker": "Ryan", "language": "en", "temperature": "0.7", "top_p": "0.85",
             "top_k": "40", "sample_rate": "24000"}
    body = b"".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n".encode()
                    for k, v in parts.items()) + f"--{boundary}--\r\n".encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/custom", data=body,
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    with urllib.request.urlopen(req, timeout=300) as res:
        for line in res:
            if b'"result"' in line:
                return


class ThreadSampler(threading.Thread):
    """The application's thread count (from the kernel) every 50 ms while the script is spoken."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.samples.append(int(line.split()[1]))
            except OSError:
                return
            self.stopping.wait(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build/release/orvane"))
    ap.add_argument("--lines", type=int, default=200)
    ap.add_argument("--no-anchor", action="store_true", help="skip the service-alone anchor")
    args = ap.parse_args()
    texts = [SENTENCES[i % len(SENTENCES)] for i in range(args.lines)]
    script = "\n".join(f"{'Anna' if i % 2 else 'Ben'}: {t}" for i, t in enumerate(texts))

    with tempfile.TemporaryDirectory(prefix="orvane-bench-script-") as d:
        port = free_port()
        layout(d, port)
        # The first start creates the database; the plugin row is then marked installed.
        App(args.binary, d, port).stop()
        db = sqlite3.connect(os.path.join(d, "workspace/voice_cloner.db"))
        db.execute("UPDATE plugins SET installed = 1, enabled = 1, install_status = 'installed', venv_path = ? "
                   "WHERE name = 'qwen'", (os.path.join(d, "workspace/runtime/venv_qwen"),))
        db.commit()
        db.close()

        app = App(args.binary, d, port)
        try:
            t0 = time.monotonic()
            while not healthy(port):
                if time.monotonic() - t0 > 300:
                    sys.exit("the TTS service did not become healthy")
                time.sleep(0.5)
            direct(port, "Warm up.")
            t0 = time.monotonic()
            for t in ([] if args.no_anchor else texts):
                direct(port, t)
            anchor = time.monotonic() - t0

            completed_at = {}
            app.follow_events(completed_at)
            project = app.call("CreateProject", "Bench", "")["id"]
            created = app.call("CreateScript", project, "Bench", script, "")
            for speaker in ("Anna", "Ben"):
                app.call("SetScriptVoice", created["id"], speaker, {"mode": "custom", "speaker": "Ryan"})
            sampler = ThreadSampler(app.proc.pid)
            sampler.start()
            t0 = time.monotonic()
            app.call("GenerateScript", created["id"])
            # Slow polls while the jobs run (a fast poll of a long script costs the application
            # CPU that the service would otherwise have), fast ones once the last job has ended.
            last_job = None
            while True:
                s = app.call("GetScript", created["id"])
                if all(l["status"] in ("completed", "failed") for l in s["lines"]):
                    break
                last_job = s["lines"][-1]["job_id"]
                for _ in range(1 if last_job in completed_at else 50):
                    time.sleep(0.02)
                    if last_job in completed_at:
                        break
            finished = time.monotonic()
            sampler.stopping.set()
            sampler.join()
            total = finished - t0
            failed = sum(1 for l in s["lines"] if l["status"] == "failed")
            last_job = s["lines"][-1]["job_id"]
            last_completed = completed_at.get(last_job)
        finally:
            app.stop()

    print(f"lines: {args.lines} ({failed} failed)")
    print(f"service alone, one request after another: {anchor:.2f} s")
    print(f"GenerateScript to the finished storyline: {total:.2f} s (polled once a second until the last "
          f"job ended)")
    if not args.no_anchor:
        print(f"overhead: {100 * (total / anchor - 1):.1f} %")
    if sampler.samples:
        ordered = sorted(sampler.samples)
        print(f"application threads while the script is spoken: at most {ordered[-1]}, "
              f"median {ordered[len(ordered) // 2]}")
    if last_completed is not None:
        print(f"last job's job_completed event to the finished storyline (polled every 20 ms): "
              f"{1000 * (finished - last_completed):.0f} ms")


if __name__ == "__main__":
    main()
