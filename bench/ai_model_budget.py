#!/usr/bin/python3.11
"""Figures of the real-model path of the TTS service, run against the stand-in modules of
ai/tests/standins (their model sizes are nominal parameters times the dtype's width).

    /usr/bin/python3.11 bench/ai_model_budget.py

Prints
- the memory the loaded models take while every mode is used in turn, under the budget (one
  model on a CPU; what fits on a GPU), beside what keeping every model would take;
- the clone prompts built for a long text of many chunks and for a second job with the same
  references, beside the one-per-chunk the library does when it is handed the references, and
  the wall time of the first and the second request (the second also skips decoding the
  references with ffmpeg).
"""

import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ai", "tests"))

import support  # noqa: E402

STANDINS = os.path.join(HERE, "..", "ai", "tests", "standins")
GB = 1e9


def calls(path, name):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [r for r in map(json.loads, f) if r["call"] == name]


def start(tmp, **env):
    log = os.path.join(tmp, f"calls-{time.monotonic_ns()}.jsonl")
    base = {"PYTHONPATH": STANDINS, "STANDIN_LOG": log, "STANDIN_CUDA": "", "QWEN_MODEL": "", "QWEN_CUSTOM_MODEL": ""}
    return support.Service("tts_service.py", env={**base, **env}, tmpdir=tmp), log


def health(svc):
    status, body = svc.request("GET", "/health")
    return json.loads(body)


def post(svc, route, fields, files=()):
    status, body = svc.post_form(route, fields, files)
    objects = support.stream_objects(body)
    if status != 200 or support.errors(objects):
        raise RuntimeError(f"{route}: {status} {objects!r:.300}")


def memory(tmp, ref, label, **env):
    svc, log = start(tmp, **env)
    try:
        routes = {"clone": ("/clone", [("text", "Hi."), ("ref_text", "hello")], [("speaker_wav", "r.wav", ref)]),
                  "design": ("/design", [("text", "Hi."), ("instruct", "calm")], []),
                  "custom": ("/custom", [("text", "Hi.")], [])}
        peak, sizes = 0, {}
        for mode in ["clone", "design", "custom"] * 2:
            post(svc, *routes[mode])
            h = health(svc)
            peak = max(peak, sum(m["bytes"] for m in h["models"]))
            for m in h["models"]:
                sizes[m["mode"]] = m["bytes"]
        everything = sum(sizes.values())
        loads = len(calls(log, "from_pretrained"))
        released = len(calls(log, "released"))
        print(f"{label:<44} {h['device']:<7} {h['dtype']:<9} peak {peak / GB:5.1f} GB   all three kept {everything / GB:5.1f} GB"
              f"   loads {loads}, released {released}")
    finally:
        svc.stop()


def prompts(tmp, refs, chunks):
    svc, log = start(tmp)
    try:
        text = " ".join(f"Sentence number {i} of the long text goes here." for i in range(chunks))
        files = [("speaker_wav", f"ref_{i}.wav", r) for i, r in enumerate(refs)]
        times = []
        for _ in range(2):
            t = time.monotonic()
            post(svc, "/clone", [("text", text), ("ref_text", "hello there")], files)
            times.append(time.monotonic() - t)
        built = len(calls(log, "create_voice_clone_prompt"))
        generated = len(calls(log, "generate_voice_clone"))
        print(f"clone prompts for 2 jobs of {chunks} chunks ({len(refs)} references of "
              f"{len(refs[0]) // 32000} s): built {built}, one per chunk would be {generated}: "
              f"{generated - built} reference encodings and speaker embeddings saved "
              f"({(generated - built) / generated:.0%} of chunks)")
        print(f"wall time of the first job {times[0]:.2f} s, of the second (prompt kept) {times[1]:.2f} s")
    finally:
        svc.stop()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ref.wav")
        support.sox("-n", "-r", "16000", "-b", "16", path, "synth", "10", "sine", "150")
        with open(path, "rb") as f:
            ref = f.read()
        print("memory of the loaded models while clone, design and custom take turns (twice):")
        memory(tmp, ref, "CPU, fallback models (0.6B, 1.7B, 0.6B)")
        memory(tmp, ref, "CPU, seeded settings (1.7B each)", QWEN_MODEL="Qwen3-TTS-12Hz-1.7B-Base",
               QWEN_CUSTOM_MODEL="Qwen3-TTS-12Hz-1.7B-CustomVoice")
        memory(tmp, ref, "GPU of 8 GiB with bfloat16, seeded settings", STANDIN_CUDA="bf16:8192",
               QWEN_MODEL="Qwen3-TTS-12Hz-1.7B-Base", QWEN_CUSTOM_MODEL="Qwen3-TTS-12Hz-1.7B-CustomVoice")
        memory(tmp, ref, "GPU of 16 GiB with float16, seeded settings", STANDIN_CUDA="fp16:16384",
               QWEN_MODEL="Qwen3-TTS-12Hz-1.7B-Base", QWEN_CUSTOM_MODEL="Qwen3-TTS-12Hz-1.7B-CustomVoice")
        print()
        prompts(tmp, [ref] * 3, 12)


if __name__ == "__main__":
    main()
