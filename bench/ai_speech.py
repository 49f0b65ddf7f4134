#!/usr/bin/python3.11
"""Speech figures of the offline AI services, measured through their HTTP interfaces.

    /usr/bin/python3.11 bench/ai_speech.py [--rounds N]

Prints, per TTS mode, the real-time factor (wall time of the whole request, HTTP and Base64
included, over the length of the audio), the transcription real-time factor, the word error
rate of speech generated and then transcribed, and the services' resident memory when idle.
"""

import argparse
import base64
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ai", "tests"))

import support  # noqa: E402
from support import audio  # noqa: E402

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "We will meet at the station at seven tomorrow morning.",
    "A large bowl of soup was waiting for them on the kitchen table.",
    "The committee decided to postpone the meeting until next week.",
    "She opened the window to let the fresh air into the room.",
]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def tree_rss_mib(pid):
    """The service and its helper processes (the long-lived Festival)."""
    total = rss_mib(pid)
    for child in os.listdir("/proc"):
        if child.isdigit():
            try:
                with open(f"/proc/{child}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        total += rss_mib(int(child))
            except (OSError, ValueError, IndexError):
                pass
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    tmp = tempfile.TemporaryDirectory()
    ref = os.path.join(tmp.name, "ref.wav")
    support.festival_wav("The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background.", ref)
    with open(ref, "rb") as f:
        ref_bytes = f.read()
    t0 = time.monotonic()
    tts = support.Service("tts_service.py", tmpdir=tmp.name)
    tts_load = time.monotonic() - t0
    t0 = time.monotonic()
    stt = support.Service("whisper_service.py", tmpdir=tmp.name)
    stt_load = time.monotonic() - t0
    time.sleep(1)
    idle_tts, idle_stt = tree_rss_mib(tts.proc.pid), rss_mib(stt.proc.pid)

    modes = {
        "design": ("/design", [("instruct", "a calm female voice")], []),
        "custom": ("/custom", [("speaker", "Ryan")], []),
        "clone": ("/clone", [("ref_text", "The birch canoe slid on the smooth planks.")],
                  [("speaker_wav", "ref_0.wav", ref_bytes)]),
    }
    tts_rtf, stt_rtf, pairs = {}, [], []
    for mode, (route, extra, files) in modes.items():
        ratios = []
        for _ in range(args.rounds):
            for sentence in SENTENCES:
                t = time.monotonic()
                status, body = tts.post_form(route, [("text", sentence), *extra], files)
                elapsed = time.monotonic() - t
                assert status == 200, body[:200]
                wav = support.result_wav(support.stream_objects(body))
                pcm, rate, _ = audio.read_wav(wav)
                seconds = len(pcm) / 2 / rate
                ratios.append(elapsed / seconds)
                t = time.monotonic()
                status, body = stt.post_form("/transcribe", [("language", "en")], [("file", "audio.wav", wav)])
                stt_rtf.append((time.monotonic() - t) / seconds)
                pairs.append((mode, sentence, json.loads(body)["text"]))
        tts_rtf[mode] = ratios
    busy_tts = tree_rss_mib(tts.proc.pid)
    tts.stop()
    stt.stop()

    print(f"TTS load time (voices measured): {tts_load:.1f} s; transcription load time: {stt_load:.1f} s")
    for mode, ratios in tts_rtf.items():
        print(f"TTS real-time factor, {mode}: median {statistics.median(ratios):.3f} "
              f"(min {min(ratios):.3f}, max {max(ratios):.3f}, {len(ratios)} sentences)")
    print(f"STT real-time factor: median {statistics.median(stt_rtf):.3f} (max {max(stt_rtf):.3f})")
    def joined_wer(rows):
        return support.wer(" ".join(r for _, r, _ in rows), " ".join(h for _, _, h in rows))

    print(f"round-trip word error rate: {joined_wer(pairs):.3f} over {len(pairs)} sentences")
    for mode in modes:
        print(f"  {mode}: {joined_wer([p for p in pairs if p[0] == mode]):.3f}")
    print(f"TTS service idle RSS (with its Festival process): {idle_tts:.0f} MiB; after work: {busy_tts:.0f} MiB")
    print(f"transcription service idle RSS: {idle_stt:.0f} MiB")


if __name__ == "__main__":
    main()
