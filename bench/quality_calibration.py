#!/usr/bin/python3.11
"""Calibration of the quality check with the offline pair: the offline TTS service speaks the
sentences of bench/quality_sentences.txt (written for this; no test speaks them) and the offline
transcription service hears them back through the check's own code (bench_jobs_quality_calibration).

    /usr/bin/python3.11 bench/quality_calibration.py [--count N] [--judge PATH]

Every sentence is judged clean and with four kinds of damage:
    dropped    the model left out a word (the sentence spoken without its middle word)
    repeated   the model said its first three words twice
    truncated  the audio stops at 60 % of its length
    noise      3 s of noise (white, -20 dBFS) after the speech

For word error limits from 0.1 to 0.4 it prints the share of clean chunks flagged (false alarms)
and of damaged chunks passed (misses), per kind. A chunk is flagged when its WER is above the
limit or its audio shows a fault (pace, silence, clipping, rambling), as in a job.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ai", "tests"))

import support  # noqa: E402

KINDS = ["clean", "dropped", "repeated", "truncated", "noise"]
LIMITS = [0.1, 0.15, 0.2, 0.25, 0.3, 0.4]
SPEAKERS = ["Vivian", "Ryan", "Serena", "Eric"]


def sentences(count):
    with open(os.path.join(HERE, "quality_sentences.txt")) as f:
        lines = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    return lines[:count]


def speak(tts, text, speaker, path):
    status, body = tts.post_form("/custom", [("text", text), ("speaker", speaker), ("language", "en")])
    if status != 200:
        raise RuntimeError(f"tts {status}: {body[:200]}")
    with open(path, "wb") as f:
        f.write(support.result_wav(support.stream_objects(body)))


def seconds(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout
    return float(out)


def prepare(tts, texts, tmp):
    items = []
    for i, text in enumerate(texts):
        words = text.split()
        speaker = SPEAKERS[i % len(SPEAKERS)]
        clean = os.path.join(tmp, f"{i}-clean.wav")
        speak(tts, text, speaker, clean)
        items.append({"kind": "clean", "text": text, "wav": clean})
        dropped = os.path.join(tmp, f"{i}-dropped.wav")
        speak(tts, " ".join(words[:len(words) // 2] + words[len(words) // 2 + 1:]), speaker, dropped)
        items.append({"kind": "dropped", "text": text, "wav": dropped})
        repeated = os.path.join(tmp, f"{i}-repeated.wav")
        speak(tts, " ".join(words[:3] + words), speaker, repeated)
        items.append({"kind": "repeated", "text": text, "wav": repeated})
        truncated = os.path.join(tmp, f"{i}-truncated.wav")
        support.sox(clean, truncated, "trim", "0", f"{seconds(clean) * 0.6:.3f}")
        items.append({"kind": "truncated", "text": text, "wav": truncated})
        noise = os.path.join(tmp, f"{i}-noise.wav")
        tail = os.path.join(tmp, f"{i}-tail.wav")
        rate = subprocess.run(["soxi", "-r", clean], capture_output=True, text=True, check=True).stdout.strip()
        support.sox("-n", "-r", rate, "-c", "1", "-b", "16", tail, "synth", "3", "whitenoise", "vol", "0.1")
        support.sox(clean, tail, noise)
        items.append({"kind": "noise", "text": text, "wav": noise})
    return items


def table(results):
    by_kind = {k: [r for r in results if r["kind"] == k] for k in KINDS}
    print(f"\n{len(by_kind['clean'])} sentences; flagged share per kind (clean: false alarms; others: 1 - misses)\n")
    print("| WER limit | false alarms | " + " | ".join(f"missed {k}" for k in KINDS[1:]) + " |")
    print("|---|---|" + "---|" * (len(KINDS) - 1))
    for limit in LIMITS:
        def flagged(r):
            audio = [f for f in r["faults"] if f != "words"]
            return bool(r["unheard"]) or r["wer"] > limit + 1e-9 or bool(audio)
        cells = []
        for k in KINDS:
            rows = by_kind[k]
            share = sum(flagged(r) for r in rows) / max(1, len(rows))
            cells.append(f"{100 * (share if k == 'clean' else 1 - share):.1f} %")
        print(f"| {limit:.2f} | " + " | ".join(cells) + " |")
    # The default limit's figures, one line for bench/run.
    cells = []
    for k in KINDS:
        rows = by_kind[k]
        share = sum(r["wer"] > 0.2 + 1e-9 or bool(r["unheard"]) or any(f != "words" for f in r["faults"])
                    for r in rows) / max(1, len(rows))
        cells.append(f"{k} {100 * (share if k == 'clean' else 1 - share):.1f}")
    print("at the default limit 0.2 (%):", " ".join(cells))
    faults = {}
    for r in results:
        for f in r["faults"]:
            if f != "words":
                faults.setdefault(r["kind"], {}).setdefault(f, 0)
                faults[r["kind"]][f] += 1
    print("\naudio faults seen, by kind:", json.dumps(faults))
    clean = sorted(r["wer"] for r in by_kind["clean"])
    if clean:
        print(f"clean WER: median {clean[len(clean) // 2]:.3f}, 90th percentile {clean[int(len(clean) * 0.9)]:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--judge", default=os.path.join(HERE, "..", "build", "bench", "bench_jobs_quality_calibration"))
    args = parser.parse_args()
    texts = sentences(args.count)
    with tempfile.TemporaryDirectory() as tmp:
        tts = support.Service("tts_service.py", tmpdir=tmp)
        stt = support.Service("whisper_service.py", tmpdir=tmp)
        try:
            started = time.monotonic()
            items = prepare(tts, texts, tmp)
            listing = os.path.join(tmp, "items.jsonl")
            with open(listing, "w") as f:
                for item in items:
                    f.write(json.dumps(item) + "\n")
            out = subprocess.run([args.judge, f"http://127.0.0.1:{stt.port}", listing], capture_output=True,
                                 text=True, check=True).stdout
            results = [json.loads(line) for line in out.splitlines() if line.strip()]
            print(f"{len(items)} chunks spoken and heard back in {time.monotonic() - started:.0f} s")
            table(results)
        finally:
            tts.stop()
            stt.stop()


if __name__ == "__main__":
    main()
