"""Starting the real services on free ports, talking to them over loopback, and making
speech fixtures with the machine's own engines."""

import base64
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

AI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICES = os.path.join(AI, "services")
# The one list of preset speakers, which the front-end ships; the services must know each of them.
PRESET_SPEAKERS = os.path.join(os.path.dirname(AI), "frontend", "src", "lib", "presetSpeakers.json")
PYTHON = "/usr/bin/python3.11"
sys.path.insert(0, SERVICES)

from voicesvc import audio  # noqa: E402


def preset_speakers():
    """The preset speakers as the views offer them: dicts of name, description and gender."""
    with open(PRESET_SPEAKERS, encoding="utf-8") as f:
        return json.load(f)["speakers"]


class Service:
    """A service process on a free port; its output lines are kept for the tests."""

    def __init__(self, script, python=PYTHON, env=None, wait_ready=True, tmpdir=None, args=("--port", "0")):
        full_env = dict(os.environ)
        full_env.update(env or {})
        if tmpdir:
            full_env["TMPDIR"] = tmpdir
        self.proc = subprocess.Popen([python, os.path.join(SERVICES, script), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=full_env, text=True, bufsize=1)
        self.lines = []
        self._port = threading.Event()
        self.port = None
        threading.Thread(target=self._read, daemon=True).start()
        if not self._port.wait(30):
            self.stop()
            raise RuntimeError("service did not start: " + "\n".join(self.lines))
        if wait_ready:
            try:
                self.wait_ready()
            except BaseException:
                self.stop()
                raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                self._port.set()

    def log(self):
        return "\n".join(self.lines)

    def wait_line(self, ending, start=0, timeout=10):
        """Whether a line from index `start` on ends with `ending`; output is read by a thread,
        so a line written before an answer may arrive after it."""
        deadline = time.monotonic() + timeout
        while True:
            if any(line.endswith(ending) for line in self.lines[start:]):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)

    def health(self):
        status, _ = self.request("GET", "/health")
        return status

    def wait_ready(self, timeout=180):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.health()
            if status == 200:
                return
            if status >= 500 and status != 503:
                raise RuntimeError("service failed to load:\n" + self.log())
            time.sleep(0.2)
        raise RuntimeError("service not ready:\n" + self.log())

    def connection(self, timeout=600):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def post_form(self, path, fields=(), files=()):
        body, ctype = multipart(fields, files)
        return self.request("POST", path, body, {"Content-Type": ctype})

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def multipart(fields=(), files=()):
    """fields: (name, text) pairs; files: (name, file name, bytes) triples."""
    boundary = uuid.uuid4().hex
    out = []
    for name, value in fields:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
                   + str(value).encode("utf-8") + b"\r\n")
    for name, filename, data in files:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                   f'filename="{filename}"\r\nContent-Type: application/octet-stream\r\n\r\n'.encode()
                   + data + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), f"multipart/form-data; boundary={boundary}"


def stream_objects(body):
    return [json.loads(line) for line in body.decode("utf-8").splitlines() if line.strip()]


def result_wav(objects):
    results = [o for o in objects if o.get("type") == "result"]
    if len(results) != 1:
        raise AssertionError(f"expected one result, got {objects!r:.500}")
    return base64.b64decode(results[0]["audio_base64"])


def errors(objects):
    return [o["message"] for o in objects if o.get("type") == "error"]


def analyse_wav(data):
    """(median F0 in Hz, duration in seconds) of WAV bytes."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as f:
        f.write(data)
        f.flush()
        track = audio.analyse_file(f.name)
    pcm, rate, channels = audio.read_wav(data)
    return track.median(), len(pcm) / 2 / channels / rate


def festival_wav(text, path):
    """English speech from Festival's HTS voice, as a test fixture."""
    src = path + ".txt"
    with open(src, "w") as f:
        f.write(text)
    subprocess.run(["text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", "-o", path, src],
                   check=True, capture_output=True)
    os.unlink(src)


def flite_wav(voice, text, path):
    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", path], check=True, capture_output=True)


def sox(*args):
    subprocess.run(["sox", *args], check=True, capture_output=True)


def wer(reference, hypothesis):
    r = re.findall(r"[a-z']+", reference.lower())
    h = re.findall(r"[a-z']+", hypothesis.lower())
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
    return d[len(h)] / max(1, len(r))


# A fixed set of plain English sentences for the round trips (short: the suite stays fast).
SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Please call Stella and ask her to bring these things.",
    "We will meet at the station at seven tomorrow morning.",
]


def have(*programs):
    return all(shutil.which(p) for p in programs)
