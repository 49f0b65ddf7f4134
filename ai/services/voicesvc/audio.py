"""Audio helpers: the external tools (ffmpeg, sox), 16-bit PCM, pitch and loudness."""

import array
import io
import math
import operator
import os
import shutil
import subprocess
import sys
import wave


class ToolError(Exception):
    pass


def ffmpeg_binary():
    # The application passes its runtime's ffmpeg; on its own a service uses the search path.
    for var in ("FFMPEG_BINARY", "FFMPEG_PATH"):
        path = os.environ.get(var, "")
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return shutil.which("ffmpeg") or "ffmpeg"


def sox_binary():
    return shutil.which("sox") or "sox"


def run(args, stdin=None, timeout=600):
    try:
        done = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, check=False)
    except FileNotFoundError:
        raise ToolError(f"{os.path.basename(args[0])} is not installed")
    except subprocess.TimeoutExpired:
        raise ToolError(f"{os.path.basename(args[0])} timed out")
    if done.returncode != 0:
        tail = done.stderr.decode("utf-8", "replace").strip().splitlines()[-3:]
        raise ToolError(f"{os.path.basename(args[0])} failed: {' '.join(tail) or done.returncode}")
    return done.stdout


def decode_to_pcm(path, rate):
    """Any file ffmpeg reads, as 16-bit little-endian mono PCM at `rate`."""
    return run([ffmpeg_binary(), "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path,
                "-vn", "-ac", "1", "-ar", str(rate), "-f", "s16le", "-acodec", "pcm_s16le", "pipe:1"])


def samples(pcm):
    a = array.array("h")
    a.frombytes(pcm[: len(pcm) // 2 * 2])
    if sys.byteorder == "big":
        a.byteswap()
    return a


def pcm_bytes(a):
    if sys.byteorder == "big":
        a = array.array("h", a)
        a.byteswap()
    return a.tobytes()


def wav_bytes(pcm, rate):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)
    return out.getvalue()


def read_wav(data):
    """(pcm, rate, channels) of a 16-bit WAV."""
    with wave.open(io.BytesIO(data), "rb") as w:
        return w.readframes(w.getnframes()), w.getframerate(), w.getnchannels()


def normalise_loudness(pcm, target_dbfs=-20.0, peak_dbfs=-1.0):
    """Scales the speech to a common RMS level, never past the peak ceiling."""
    x = samples(pcm)
    if not x:
        return pcm
    rms = math.sqrt(sum(map(operator.mul, x, x)) / len(x))
    peak = max(max(x), -min(x))
    if rms < 1 or peak == 0:
        return pcm
    gain = min(32767 * 10 ** (target_dbfs / 20) / rms, 32767 * 10 ** (peak_dbfs / 20) / peak)
    return pcm_bytes(array.array("h", (max(-32768, min(32767, int(round(v * gain)))) for v in x)))


# Pitch analysis works on 8 kHz audio: plenty for voice pitch and cheap in plain Python.
ANALYSIS_RATE = 8000
_FRAME = 256          # 32 ms
_HOP = 192            # 24 ms
_MIN_LAG = ANALYSIS_RATE // 420
_MAX_LAG = ANALYSIS_RATE // 60


class PitchTrack:
    def __init__(self, f0, active, hop=_HOP):
        self.f0 = f0          # per frame: Hz, or 0 when unvoiced or silent
        self.active = active  # frames loud enough to be speech
        self.hop = hop        # samples between frames

    @property
    def voiced(self):
        return [f for f in self.f0 if f > 0]

    def median(self):
        v = sorted(self.voiced)
        if not v:
            return 0.0
        mid = len(v) // 2
        return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2

    def voiced_rate(self):
        """Voiced stretches per second of speech: a stand-in for the syllable rate."""
        runs, length = 0, 0
        for f in self.f0 + [0]:
            if f > 0:
                length += 1
            else:
                if length >= 3:
                    runs += 1
                length = 0
        seconds = self.active * self.hop / ANALYSIS_RATE
        return runs / seconds if seconds > 0 else 0.0


def pitch_track(pcm8k, max_seconds=20, every=1):
    """Normalised-autocorrelation pitch of 16-bit mono PCM at ANALYSIS_RATE.

    every=n analyses every n-th frame only: fine when only the median is wanted, at 1/n the cost."""
    hop = _HOP * every
    x = samples(pcm8k)[: max_seconds * ANALYSIS_RATE]
    n = len(x)
    if n < _FRAME + _MAX_LAG:
        return PitchTrack([], 0, hop)
    # Prefix sums of squares give every window's energy in O(1).
    sq = [0]
    acc = 0
    for v in x:
        acc += v * v
        sq.append(acc)
    starts = range(0, n - _FRAME - _MAX_LAG, hop)
    energy = [sq[s + _FRAME] - sq[s] for s in starts]
    loudest = max(energy) if energy else 0
    floor = loudest * 10 ** (-35 / 10)  # frames 35 dB under the loudest are silence
    f0, active = [], 0
    for s, e in zip(starts, energy):
        if e <= floor or e == 0:
            f0.append(0.0)
            continue
        active += 1
        frame = x[s:s + _FRAME]
        scores = {}

        def score(lag):
            if lag not in scores:
                el = sq[s + lag + _FRAME] - sq[s + lag]
                scores[lag] = (sum(map(operator.mul, frame, x[s + lag:s + lag + _FRAME]))
                               / math.sqrt(e * el)) if el > 0 else 0.0
            return scores[lag]

        # A coarse pass over every other lag, then the neighbours of the good ones.
        coarse = [(score(lag), lag) for lag in range(_MIN_LAG, _MAX_LAG + 1, 2)]
        top = max(r for r, _ in coarse)
        for r, lag in coarse:
            if r >= 0.8 * top:
                for near in (lag - 1, lag + 1):
                    if _MIN_LAG <= near <= _MAX_LAG:
                        score(near)
        best_r, best_lag = max((r, lag) for lag, r in scores.items())
        if best_r < 0.5:
            f0.append(0.0)
            continue
        # The shortest lag nearly as good as the best avoids choosing a subharmonic.
        for lag in range(_MIN_LAG, best_lag):
            r = scores.get(lag, 0.0)
            if r >= 0.9 * best_r and scores.get(lag - 1, 0.0) <= r >= scores.get(lag + 1, 0.0):
                best_lag, best_r = lag, r
                break
        a = score(best_lag - 1) if best_lag > _MIN_LAG else best_r
        c = score(best_lag + 1) if best_lag < _MAX_LAG else best_r
        b = best_r
        denom = a - 2 * b + c
        shift = 0.5 * (a - c) / denom if denom < 0 else 0.0
        f0.append(ANALYSIS_RATE / (best_lag + max(-0.5, min(0.5, shift))))
    return PitchTrack(f0, active, hop)


def halve_rate(pcm):
    """16-bit mono PCM at half its rate: each pair of samples averaged, which also cuts what
    would fold back. Enough for pitch analysis, and cheaper than decoding the file again."""
    x = samples(pcm)
    pairs = map(operator.add, x[0::2], x[1::2])
    return pcm_bytes(array.array("h", (v >> 1 for v in pairs)))


def analyse_file(path):
    return pitch_track(decode_to_pcm(path, ANALYSIS_RATE))


def semitones(a, b):
    return 12 * math.log2(a / b)
